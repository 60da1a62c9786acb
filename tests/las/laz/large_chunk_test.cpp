// A chunk whose records are more than a reader holds at once (64 MiB): it is
// checked whole first and decoded again as it is read, by every reader.
#include <gtest/gtest.h>

#include <cstring>

#include "layered_test_support.hpp"
#include "laz_test_files.hpp"
#include "support/oracle.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/common/io.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {
namespace {

constexpr size_t kLarge = 2300000;  // of 30 bytes: 69 MB of records
constexpr size_t kSmall = 1000;

TEST(LazLargeChunk, IsCheckedWholeThenReadAgainByEveryReader) {
    LazVlr vlr = LazVlr::from_items(items_for_format(6, 0));
    vlr.chunk_size = kVariableChunkSize;
    const size_t size = vlr.record_size();
    const auto records = testing::generate_records(6, 0, kLarge + kSmall, 3);
    const std::string dir = tevo::testing::scratch_dir("laz_large_chunk");
    const std::string intact = dir + "/intact.laz";
    {
        auto out = io::FileWriter::create(intact);
        ASSERT_TRUE(out.has_value());
        auto w = LazRecordWriter::create(*out, vlr);
        ASSERT_TRUE(w.has_value()) << w.error();
        for (size_t i = 0; i < kLarge + kSmall; ++i) {
            ASSERT_TRUE(w->write(&records[i * size]).has_value());
            if (i + 1 == kLarge) {
                ASSERT_TRUE(w->finish_chunk().has_value());
            }
        }
        ASSERT_TRUE(w->finish().has_value());
        ASSERT_TRUE(out->close().has_value());
    }
    // A byte flipped three quarters into the large chunk's X/Y layer: a
    // format-6 chunk holds the first record, the count and 9 layer sizes.
    auto file = files_testing::read_file(intact);
    const size_t sizes = 8 + size + 4;
    file[sizes + 4 * 9 + bytes::load<uint32_t>(&file[sizes]) * 3 / 4] ^= 0x10;
    const std::string damaged = dir + "/damaged.laz";
    files_testing::write_file(damaged, file);

    for (const bool hurt : {false, true}) {
        const std::string path = hurt ? damaged : intact;
        const auto bytes = files_testing::read_file(path);
        for (const unsigned threads : {0u, 1u, 3u}) {  // 0: from memory
            SCOPED_TRACE(::testing::Message() << (hurt ? "damaged" : "intact") << ", threads " << threads);
            auto r = threads == 0
                         ? LazRecordReader::create(bytes, 0, vlr, kLarge + kSmall)
                         : LazRecordReader::open(*io::PositionalFile::open(path), 0, vlr, kLarge + kSmall, threads);
            ASSERT_TRUE(r.has_value()) << r.error();
            size_t good = 0, failed = 0, wrong = 0;
            std::string error;
            for (size_t i = 0; i < kLarge + kSmall; ++i) {
                const uint8_t* rec = r->next(error);
                if (rec == nullptr) {
                    failed += i < kLarge;
                    continue;
                }
                ++good;
                wrong += std::memcmp(rec, &records[i * size], size) != 0;
            }
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(good, hurt ? kSmall : kLarge + kSmall);
            EXPECT_EQ(failed, hurt ? kLarge : 0u);
        }
    }
}

}  // namespace
}  // namespace tevo::laz
