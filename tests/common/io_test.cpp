#include "tevo/common/io.hpp"
#include "tevo/common/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

using namespace tevo;

namespace {
std::string temp_file(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("tevo_io_") + name)).string();
}
}  // namespace

TEST(FileIo, WriteSeekAndReadBackAcrossBufferEdges) {
    const auto path = temp_file("roundtrip");
    std::vector<uint8_t> data(3 * io::kBufferSize + 17);
    std::iota(data.begin(), data.end(), uint8_t{0});
    {
        auto w = io::FileWriter::create(path);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(data.data(), 100));
        ASSERT_TRUE(w->write(data.data() + 100, data.size() - 100));
        ASSERT_TRUE(w->seek(5));
        uint8_t patch = 0xAA;
        ASSERT_TRUE(w->write(&patch, 1));
        ASSERT_TRUE(w->close());
    }
    data[5] = 0xAA;
    auto r = io::FileReader::open(path);
    ASSERT_TRUE(r);
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(r->read_exact(back.data(), 10));
    ASSERT_TRUE(r->read_exact(back.data() + 10, back.size() - 10));
    EXPECT_EQ(back, data);
    uint8_t one;
    auto eof = r->read_exact(&one, 1);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error(), io::kUnexpectedEof);
    ASSERT_TRUE(r->seek(io::kBufferSize + 1));
    ASSERT_TRUE(r->read_exact(&one, 1));
    EXPECT_EQ(one, data[io::kBufferSize + 1]);
    std::remove(path.c_str());
}

TEST(FileIo, OpenErrorsCarryTheOsText) {
    auto r = io::FileReader::open("/nonexistent/tevo/file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

namespace {

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string fresh_dir(const char* name) {
    const auto dir =
        std::filesystem::temp_directory_path() / (std::string("tevo_io_") + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace

// The staged file sits in the target's folder under a name of its own, which
// fits the file system however long the target's name is; the target is
// untouched until commit, and a staged file never committed is removed.
TEST(StagedFile, StagesBesideTheTargetAndCommitsOrLeavesNothing) {
    const std::string dir = fresh_dir("staged");
    std::string accents = "x";
    for (int i = 0; i < 110; ++i) accents += "\xC3\xA9";  // a name cut inside a character would not be UTF-8
    for (const std::string& name :
         {std::string("out.copc.laz"), std::string(246, 'n') + ".copc.laz", accents + ".copc.laz"}) {
        for (bool commit : {false, true}) {
            const std::string target = dir + "/" + name;
            {
                auto staged = io::StagedFile::create(target);
                ASSERT_TRUE(staged) << staged.error();
                auto& [file, stream] = *staged;
                const std::filesystem::path path = file.path();
                EXPECT_EQ(path.parent_path(), std::filesystem::path(dir));
                EXPECT_EQ(path.filename().string().rfind("." + name.substr(0, 10), 0), 0u);
                EXPECT_TRUE(path.filename().string().ends_with(".tevo-partial"));
                EXPECT_TRUE(utf8::is_valid(path.filename().string()));
                EXPECT_EQ(names_in(dir), std::vector<std::string>{path.filename().string()});
                ASSERT_TRUE(stream.write("abc", 3));
                if (commit) {
                    ASSERT_TRUE(file.commit(stream));
                }
            }
            EXPECT_EQ(names_in(dir), commit ? std::vector<std::string>{name} : std::vector<std::string>{});
            if (commit) {
                EXPECT_EQ(std::filesystem::file_size(target), 3u);
            }
            std::filesystem::remove(target);
        }
    }
}

// A target that is a folder, a FIFO (which open() would wait on) or a device
// is refused at once, as is one in a folder that does not exist.
TEST(StagedFile, RefusesTargetsThatCannotTakeAFile) {
    const std::string dir = fresh_dir("staged_refused");
    const std::string fifo = dir + "/pipe.copc.laz";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir + "/folder.copc.laz";
    std::filesystem::create_directory(folder);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, io::kNotRegularFile},
        {"/dev/null", io::kNotRegularFile},
        {folder, "Is a directory (os error 21)"},
        {dir + "/missing/out.copc.laz", "No such file or directory (os error 2)"},
    };
    for (const auto& [target, error] : cases) {
        auto staged = io::StagedFile::create(target);
        ASSERT_FALSE(staged) << target;
        EXPECT_EQ(staged.error(), error) << target;
    }
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"folder.copc.laz", "pipe.copc.laz"}));
}
