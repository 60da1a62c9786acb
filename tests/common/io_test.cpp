#include "tevo/common/io.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <numeric>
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
