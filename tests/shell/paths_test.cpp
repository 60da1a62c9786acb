/*
 * Checks the path arithmetic (normalize, join, resolve, basename, dirname, extname) against tables
 * of inputs. It then checks path_command, which reads its arguments from JSON and names the bad
 * key and command when one is missing or of the wrong type. resolve_directory maps a named folder
 * through GLib's user folders, with the app id as the AppData subfolder.
 */
#include "tevo/shell/paths.hpp"

#include <glib.h>
#include <gtest/gtest.h>

namespace tevo::shell {
namespace {

TEST(PathArithmetic, Normalize) {
    // An empty path becomes "."; ".." above the root of an absolute path is dropped but kept for a
    // relative one; a trailing slash survives.
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},
        {"/a//b/../c/.", "/a/c"},
        {"a/../../b", "../b"},
        {"/../a", "/a"},
        {"a/b/", "a/b/"},
        {"./", "./"},
        {"/", "/"},
        {"a/..", "."},
        {"../../x", "../../x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(path_normalize(in), out) << in;
}

TEST(PathArithmetic, JoinAndResolve) {
    // Join concatenates every part and then normalizes, so a later absolute part ("/b") does not
    // restart the path.
    EXPECT_EQ(path_join({"/a", "b", "../c"}), "/a/c");
    EXPECT_EQ(path_join({"a", "/b"}), "a/b");
    EXPECT_EQ(path_join({"", ""}), ".");
    // Resolve restarts at each absolute part and bases a relative result on the given folder; its
    // result loses a trailing slash, and no parts give the folder itself.
    EXPECT_EQ(path_resolve({"/a", "b", "../c"}, "/w"), "/a/c");
    EXPECT_EQ(path_resolve({"a/"}, "/w"), "/w/a");
    EXPECT_EQ(path_resolve({"/a", "/b", "c"}, "/w"), "/b/c");
    EXPECT_EQ(path_resolve({}, "/w"), "/w");
}

TEST(PathArithmetic, NameParts) {
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
        const char* ext;
    };
    // The extension comes from the last dot of the base name only: a leading dot (".bashrc") gives
    // none, a final dot gives ".", and a dot in a folder name is ignored.
    const Case cases[] = {
        {"/a/b.txt", "b.txt", "/a", ".txt"},
        {"/a/b/", "b", "/a", ""},
        {"/a", "a", "/", ""},
        {"/", "", "/", ""},
        {"a", "a", ".", ""},
        {"x.tar.gz", "x.tar.gz", ".", ".gz"},
        {"/home/u/.bashrc", ".bashrc", "/home/u", ""},
        {"a.", "a.", ".", "."},
        {"a.b/c", "c", "a.b", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_basename(c.path), c.base) << c.path;
        EXPECT_EQ(path_dirname(c.path), c.dir) << c.path;
        EXPECT_EQ(path_extname(c.path), c.ext) << c.path;
    }
    EXPECT_EQ(path_basename("/a/b.txt", ".txt"), "b");
    // The suffix is not stripped when removing it would leave an empty name.
    EXPECT_EQ(path_basename("/a/.txt", ".txt"), ".txt");  // never the whole name
}

TEST(PathCommand, ArgumentsAndAnswers) {
    // Only AppData uses the id, as its folder name under the user data folder.
    const std::string id = "com.zk.tevo-desktop";
    auto join = path_command("join", app::Json::parse(R"({"paths":["/a","b"]})"), id);
    ASSERT_TRUE(join);
    EXPECT_EQ(*join, "/a/b");
    auto abs = path_command("is_absolute", app::Json::parse(R"({"path":"rel/x"})"), id);
    ASSERT_TRUE(abs);
    EXPECT_EQ(*abs, false);

    auto missing = path_command("join", app::Json::object(), id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "invalid args `paths` for command `join`: command join missing required key paths");
    auto wrong = path_command("basename", app::Json::parse(R"({"path":5})"), id);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              "invalid args `path` for command `basename`: invalid type: integer `5`, expected a string");
}

TEST(PathCommand, StandardFolders) {
    const std::string id = "com.zk.tevo-desktop";
    auto home = path_command("resolve_directory", app::Json::parse(R"({"directory":"Home","path":"x/y"})"), id);
    ASSERT_TRUE(home);
    EXPECT_EQ(*home, std::string(g_get_home_dir()) + "/x/y");
    auto app_data = path_command("resolve_directory", app::Json::parse(R"({"directory":"AppData"})"), id);
    ASSERT_TRUE(app_data);
    EXPECT_EQ(*app_data, std::string(g_get_user_data_dir()) + "/" + id);
    auto unknown = path_command("resolve_directory", app::Json::parse(R"({"directory":"Nowhere"})"), id);
    ASSERT_FALSE(unknown);
    // Only the start is compared; the list of accepted names that follows is not checked.
    EXPECT_TRUE(unknown.error().starts_with(
        "invalid args `directory` for command `resolve_directory`: unknown variant `Nowhere`, expected one of"))
        << unknown.error();
}

}  // namespace
}  // namespace tevo::shell
