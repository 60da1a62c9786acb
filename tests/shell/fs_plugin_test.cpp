/*
 * Exercises the file system commands through fs_command, which takes a command name, JSON
 * arguments and a ResourceTable and answers with either a JSON value or an error text. Before each
 * test the fixture makes a scratch folder holding two files. Its shared table_ lets a resource id
 * from read_text_file_lines be passed to later read_text_file_lines_next and resources_close
 * calls. A separate test checks how bytes_answer and answer_text write bytes, and the last test
 * measures the resident-memory peak of a large read_file served through serve_fs_command.
 */
#include "tevo/shell/fs_plugin.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tevo/shell/answer.hpp"

#include "support/oracle.hpp"

namespace tevo::shell {
namespace {

using app::Json;

class FsPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::scratch_dir("shell_fs_plugin");
        // Mixes a CRLF ending, an LF ending, an empty line and a last line with no newline, so the
        // line reader must drop the CR, keep the empty line and still return "three".
        std::ofstream(dir_ + "/lines.txt", std::ios::binary) << "one\r\ntwo\n\nthree";
        // Written with an explicit count of 3 because the leading NUL would end the literal for
        // operator<<; the 0xff byte is not valid UTF-8 text.
        std::ofstream(dir_ + "/bytes.bin", std::ios::binary).write("\x00\xff\n", 3);
    }
    // Every call shares table_, so a resource id stays valid across the calls of one test until it
    // is released.
    app::CommandResult call(std::string_view command, const Json& args) { return fs_command(command, args, table_); }
    Json path_args(const std::string& name) { return Json{{"path", dir_ + "/" + name}}; }

    std::string dir_;
    ResourceTable table_;
};

TEST_F(FsPlugin, ReadsFilesAndFolders) {
    EXPECT_EQ(*call("exists", path_args("lines.txt")), true);
    EXPECT_EQ(*call("exists", path_args("nothing")), false);
    // The bytes come back as a JSON list of their numbers: NUL as 0, 0xff as 255, newline as 10.
    EXPECT_EQ(answer_text(*call("read_file", path_args("bytes.bin"))), "[0,255,10]");
    // Unlike the line reader, read_text_file returns the CRLF unchanged.
    EXPECT_EQ(*call("read_text_file", path_args("lines.txt")), "one\r\ntwo\n\nthree");

    ASSERT_TRUE(call("mkdir", path_args("sub")));
    auto listing = call("read_dir", Json{{"path", dir_}});
    ASSERT_TRUE(listing);
    // JSON array comparison is ordered, so the entries must arrive sorted by name.
    EXPECT_EQ(*listing, Json::parse(R"([
        {"name":"bytes.bin","isDirectory":false,"isFile":true,"isSymlink":false},
        {"name":"lines.txt","isDirectory":false,"isFile":true,"isSymlink":false},
        {"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false}])"));
}

TEST_F(FsPlugin, MkdirMakesParentsOnlyWhenAskedTo) {
    auto flat = call("mkdir", path_args("a/b/c"));
    ASSERT_FALSE(flat);
    // Without the recursive option the missing parent "a" makes the call fail, and the OS error
    // text and number are carried into the message.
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
    // Four lines plus the final {"line":null,"done":true} answer make five calls.
    for (int i = 0; i < 5; ++i) {
        auto next = call("read_text_file_lines_next", Json{{"rid", *rid}});
        ASSERT_TRUE(next) << next.error();
        answers.push_back(*next);
    }
    EXPECT_EQ(Json(answers), Json::parse(R"([
        {"line":"one","done":false}, {"line":"two","done":false}, {"line":"","done":false},
        {"line":"three","done":false}, {"line":null,"done":true}])"));
    // Once the done answer is given the reader is released, so the same id is now refused.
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
    // Only the errno part is checked; error 20 is the "not a directory" code on Linux.
    EXPECT_NE(not_dir.error().find("(os error 20)"), std::string::npos) << not_dir.error();
    auto no_path = call("exists", Json::object());
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error(), "invalid args `path` for command `exists`: command exists missing required key path");
    auto bad_rid = call("read_text_file_lines_next", Json{{"rid", "x"}});
    ASSERT_FALSE(bad_rid);
    // The rid must be an unsigned 32-bit number, so a string is refused before any lookup.
    EXPECT_EQ(bad_rid.error(),
              "invalid args `rid` for command `read_text_file_lines_next`: invalid type: string \"x\", expected u32");
}

// A list of numbers is what the page receives for bytes, whatever they are.
TEST(Answers, BytesAreWrittenAsTheListOfTheirNumbers) {
    // Covers every byte value, so each one- to three-digit number and the commas between them are
    // checked.
    std::vector<std::uint8_t> every(256);
    std::string every_text = "[";
    for (int b = 0; b < 256; ++b) {
        every[static_cast<size_t>(b)] = static_cast<std::uint8_t>(b);
        every_text += (b == 0 ? "" : ",") + std::to_string(b);
    }
    every_text += "]";
    const struct {
        std::vector<std::uint8_t> bytes;
        std::string text;
    } cases[] = {{{}, "[]"}, {{0}, "[0]"}, {{9, 10, 99, 100, 255}, "[9,10,99,100,255]"}, {every, every_text}};
    for (const auto& c : cases) EXPECT_EQ(answer_text(bytes_answer(c.bytes)), c.text);
    // Anything else as the JSON writer writes it.
    EXPECT_EQ(answer_text(Json::parse(R"({"b":[1,"x"],"a":null})")), R"({"b":[1,"x"],"a":null})");
}

// Resident memory now and at its peak since the last reset, in bytes; the
// peak is reset first when asked (where the system allows it).
std::uint64_t status_bytes(const std::string& key) {
    // Lines look like "VmRSS:   2048 kB"; stoull skips the spaces and stops at " kB", so this
    // gives 2048 * 1024 = 2097152. A missing key gives 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}
// Writing 5 to clear_refs resets VmHWM to the current resident size; a failed open or write leaves
// the stream false.
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// read_file of the largest file the page may read, answered as the plugin
// answers it (its text written while it holds its read slot): the process's
// peak stays a small multiple of the file, where one JSON value per byte
// took some thirty times the file.
TEST_F(FsPlugin, ReadFileAnswersWithoutAValuePerByte) {
    const std::string path = dir_ + "/large.bin";
    {
        std::string bytes(static_cast<size_t>(kMaxPageReadBytes), '\0');
        // Multiplying the index and shifting it spreads the values over all byte values, so the
        // answer text holds numbers of every width.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Without the reset, VmHWM could hold a peak from earlier work and the measurement would mean
    // nothing.
    if (!reset_peak()) GTEST_SKIP() << "the system cannot reset the peak of resident memory";
    const std::uint64_t before = status_bytes("VmRSS");
    size_t text_size = 0;
    // The text size is taken inside the callback, while the result is still held, so the peak
    // includes the written answer.
    serve_fs_command("read_file", path_args("large.bin"), table_, [&](app::CommandResult r) {
        ASSERT_TRUE(r) << r.error();
        text_size = answer_text(*r).size();
    });
    const std::uint64_t peak = status_bytes("VmHWM") - before;
    EXPECT_GT(text_size, 2 * kMaxPageReadBytes);
    EXPECT_LT(peak, 6 * kMaxPageReadBytes) << "peak " << peak / double(kMaxPageReadBytes) << " times the file";
}

}  // namespace
}  // namespace tevo::shell
