#include "tevo/shell/fs_plugin.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/oracle.hpp"

namespace tevo::shell {
namespace {

using app::Json;

class FsPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::scratch_dir("shell_fs_plugin");
        std::ofstream(dir_ + "/lines.txt", std::ios::binary) << "one\r\ntwo\n\nthree";
        std::ofstream(dir_ + "/bytes.bin", std::ios::binary).write("\x00\xff\n", 3);
    }
    app::CommandResult call(std::string_view command, const Json& args) { return fs_command(command, args, table_); }
    Json path_args(const std::string& name) { return Json{{"path", dir_ + "/" + name}}; }

    std::string dir_;
    ResourceTable table_;
};

TEST_F(FsPlugin, ReadsFilesAndFolders) {
    EXPECT_EQ(*call("exists", path_args("lines.txt")), true);
    EXPECT_EQ(*call("exists", path_args("nothing")), false);
    EXPECT_EQ(*call("read_file", path_args("bytes.bin")), Json::parse("[0,255,10]"));
    EXPECT_EQ(*call("read_text_file", path_args("lines.txt")), "one\r\ntwo\n\nthree");

    ASSERT_TRUE(call("mkdir", path_args("sub")));
    auto listing = call("read_dir", Json{{"path", dir_}});
    ASSERT_TRUE(listing);
    EXPECT_EQ(*listing, Json::parse(R"([
        {"name":"bytes.bin","isDirectory":false,"isFile":true,"isSymlink":false},
        {"name":"lines.txt","isDirectory":false,"isFile":true,"isSymlink":false},
        {"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false}])"));
}

TEST_F(FsPlugin, MkdirMakesParentsOnlyWhenAskedTo) {
    auto flat = call("mkdir", path_args("a/b/c"));
    ASSERT_FALSE(flat);
    EXPECT_EQ(flat.error(), "failed to create directory " + dir_ + "/a/b/c: No such file or directory (os error 2)");
    Json args = path_args("a/b/c");
    args["options"] = Json{{"recursive", true}};
    ASSERT_TRUE(call("mkdir", args));
    EXPECT_EQ(*call("exists", path_args("a/b/c")), true);
}

TEST_F(FsPlugin, ReadsLinesUntilTheEndThenReleasesTheReader) {
    auto rid = call("read_text_file_lines", path_args("lines.txt"));
    ASSERT_TRUE(rid);
    std::vector<Json> answers;
    for (int i = 0; i < 5; ++i) {
        auto next = call("read_text_file_lines_next", Json{{"rid", *rid}});
        ASSERT_TRUE(next) << next.error();
        answers.push_back(*next);
    }
    EXPECT_EQ(Json(answers), Json::parse(R"([
        {"line":"one","done":false}, {"line":"two","done":false}, {"line":"","done":false},
        {"line":"three","done":false}, {"line":null,"done":true}])"));
    auto after = call("read_text_file_lines_next", Json{{"rid", *rid}});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), invalid_resource_text(rid->get<std::uint32_t>()));
}

TEST_F(FsPlugin, ResourcesCloseOnce) {
    auto rid = call("read_text_file_lines", path_args("lines.txt"));
    ASSERT_TRUE(rid);
    EXPECT_TRUE(resources_close(Json{{"rid", *rid}}, table_));
    auto again = resources_close(Json{{"rid", *rid}}, table_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "resource id " + rid->dump() + " is invalid");
}

TEST_F(FsPlugin, Errors) {
    auto missing = call("read_file", path_args("nothing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "failed to open " + dir_ + "/nothing: No such file or directory (os error 2)");
    auto not_dir = call("read_dir", path_args("lines.txt"));
    ASSERT_FALSE(not_dir);
    EXPECT_NE(not_dir.error().find("(os error 20)"), std::string::npos) << not_dir.error();
    auto no_path = call("exists", Json::object());
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error(), "invalid args `path` for command `exists`: command exists missing required key path");
    auto bad_rid = call("read_text_file_lines_next", Json{{"rid", "x"}});
    ASSERT_FALSE(bad_rid);
    EXPECT_EQ(bad_rid.error(),
              "invalid args `rid` for command `read_text_file_lines_next`: invalid type: string \"x\", expected u32");
}

}  // namespace
}  // namespace tevo::shell
