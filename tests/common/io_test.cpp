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

// A read as large as the buffer goes past it; what the buffer held before
// must not answer a later seek back into its old window, since the position
// moved on without it.
TEST(FileIo, SeekAfterALargeReadReadsTheFile) {
    const auto path = temp_file("bypass");
    std::vector<uint8_t> data(4 * io::kBufferSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    {
        auto w = io::FileWriter::create(path);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(data.data(), data.size()));
        ASSERT_TRUE(w->close());
    }
    struct Case {
        uint64_t first;  // a small read here fills the buffer
        size_t large;    // then a read of this many bytes past the buffer
        uint64_t back;   // then a seek here and a small read
    };
    const Case cases[] = {
        {0, io::kBufferSize, io::kBufferSize + 100},
        {0, 2 * io::kBufferSize, 2 * io::kBufferSize + 10},
        {io::kBufferSize, io::kBufferSize, 2 * io::kBufferSize},
        {0, io::kBufferSize, 5},
    };
    for (const Case& c : cases) {
        auto r = io::FileReader::open(path);
        ASSERT_TRUE(r);
        uint8_t small[16];
        ASSERT_TRUE(r->seek(c.first));
        ASSERT_TRUE(r->read_exact(small, sizeof small));
        ASSERT_TRUE(r->seek(r->tell() + (io::kBufferSize - sizeof small)));  // drain the buffer
        std::vector<uint8_t> large(c.large);
        ASSERT_TRUE(r->read_exact(large.data(), large.size()));
        ASSERT_TRUE(r->seek(c.back));
        ASSERT_TRUE(r->read_exact(small, sizeof small));
        EXPECT_TRUE(std::equal(small, small + sizeof small, data.begin() + static_cast<ptrdiff_t>(c.back)))
            << "first " << c.first << ", large " << c.large << ", back " << c.back;
    }
    std::remove(path.c_str());
}

// Writing past the page cache keeps whole 4 KiB blocks in an aligned buffer
// and writes partial ones through the cache; every mix of writes, flushes and
// seeks must leave the bytes a plain writer would, on a file system that
// takes such writes and on one that may refuse them (tmpfs).
TEST(FileIo, WritingPastTheCacheLeavesTheSameBytes) {
    struct Step {
        enum Op { Write, Flush, Seek } op;
        size_t n;  // bytes to write, or the position to seek to
    };
    struct Case {
        const char* name;
        size_t start;  // bytes written before write_past_cache
        std::vector<Step> steps;
    };
    const size_t kBuffer = 8192;  // two blocks
    const std::vector<Case> cases = {
        {"small writes over several buffers", 0, {{Step::Write, 1000}, {Step::Write, 30000}, {Step::Write, 5}}},
        {"one write larger than the buffer", 0, {{Step::Write, 3 * kBuffer + 123}}},
        {"flush inside a block, which fills later",
         0,
         {{Step::Write, 4100}, {Step::Flush, 0}, {Step::Write, 3000}, {Step::Flush, 0}, {Step::Write, 9000}}},
        {"patched after whole blocks, then appended",
         0,
         {{Step::Write, 20000}, {Step::Seek, 7}, {Step::Write, 8}, {Step::Seek, 20000}, {Step::Write, 100}}},
        {"started off a block boundary", 10, {{Step::Write, 9000}, {Step::Flush, 0}, {Step::Write, 9000}}},
    };
    std::vector<std::string> dirs = {std::filesystem::temp_directory_path().string()};
    if (std::filesystem::is_directory("/dev/shm")) dirs.push_back("/dev/shm");
    for (const std::string& dir : dirs)
        for (const Case& c : cases) {
            SCOPED_TRACE(dir + ": " + c.name);
            const std::string path = dir + "/tevo_io_past_cache";
            std::vector<uint8_t> want;
            // No period that a block's size could hide a misplaced byte in.
            uint32_t next = 1;
            auto bytes = [&](size_t n) {
                std::vector<uint8_t> b(n);
                for (auto& x : b) x = static_cast<uint8_t>((next = next * 1664525u + 1013904223u) >> 24);
                return b;
            };
            {
                auto w = io::FileWriter::create(path);
                ASSERT_TRUE(w);
                size_t at = 0;
                auto write = [&](size_t n) {
                    const auto b = bytes(n);
                    ASSERT_TRUE(w->write(b.data(), b.size()));
                    if (want.size() < at + n) want.resize(at + n);
                    std::copy(b.begin(), b.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
                    at += n;
                };
                write(c.start);
                w->write_past_cache(kBuffer);
                for (const Step& step : c.steps) {
                    if (step.op == Step::Write) write(step.n);
                    if (step.op == Step::Flush) {
                        ASSERT_TRUE(w->flush());
                    }
                    if (step.op == Step::Seek) {
                        ASSERT_TRUE(w->seek(step.n));
                        at = step.n;
                    }
                    EXPECT_EQ(w->tell(), at);
                }
                ASSERT_TRUE(w->sync());
                ASSERT_TRUE(w->close());
            }
            auto r = io::FileReader::open(path);
            ASSERT_TRUE(r);
            ASSERT_EQ(*r->size(), want.size());
            std::vector<uint8_t> back(want.size());
            ASSERT_TRUE(r->read_exact(back.data(), back.size()));
            EXPECT_TRUE(back == want);
            std::remove(path.c_str());
        }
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

// The names of a run's own files beside a target, for every suffix the runs
// use: in the target's folder, hidden, starting with as much of the target's
// name as fits at a character boundary, within 255 bytes, and never the same
// twice.
TEST(SideFilePath, FitsEveryLegalTargetNameAndNeverRepeats) {
    std::string accents;
    while (accents.size() < 246) accents += "\xC3\xA9";
    const std::string names[] = {"out.copc.laz", std::string(246, 'n') + ".copc.laz", accents + ".copc.laz", "x"};
    for (const std::string& name : names) {
        for (const char* suffix : {".tmp.laz", ".spill", ".tevo-partial"}) {
            SCOPED_TRACE(name.substr(0, 12) + " " + suffix);
            const std::string target = "/some/dir/" + name;
            const std::filesystem::path a = io::side_file_path(target, suffix);
            const std::filesystem::path b = io::side_file_path(target, suffix);
            EXPECT_NE(a, b);
            EXPECT_EQ(a.parent_path(), std::filesystem::path("/some/dir"));
            const std::string file = a.filename().string();
            EXPECT_LE(file.size(), 255u);
            EXPECT_TRUE(file.ends_with(suffix));
            EXPECT_TRUE(utf8::is_valid(file));
            const std::string kept = file.substr(1, file.find('.' + std::to_string(::getpid()) + '-') - 1);
            EXPECT_GE(kept.size(), std::min<size_t>(name.size(), 200));
            EXPECT_EQ(name.rfind(kept, 0), 0u);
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
