// CopcWriter beyond its memory budget: node buffers move to a spill file
// beside the output and come back at close, without changing a byte of the
// file; the spill file never outlives the writer, and a failing spill is an
// error, not an abort.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "copc_test_util.hpp"
#include "node_store.hpp"
#include "support/full_disk.hpp"
#include "support/oracle.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/copc/writer.hpp"

namespace tevo::copc {
namespace {

using namespace tevo::copc::test;
namespace fs = std::filesystem;

constexpr size_t kNoBudget = std::numeric_limits<size_t>::max();

std::string scratch(const std::string& test) { return testing::scratch_dir("copc_spill_" + test); }

// Spill files of the writer of `output` that this process holds open, as
// the kernel names them (an unlinked file ends in " (deleted)").
std::vector<std::string> open_spill_files(const std::string& output) {
    const fs::path out(output);
    const std::string prefix = (out.parent_path() / ("." + out.filename().string() + ".")).string();
    std::vector<std::string> out_files;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind(prefix, 0) == 0 && target.find(".spill") != std::string::npos)
            out_files.push_back(target);
    }
    return out_files;
}

// The same points with budgets from none to one byte (every buffer spilled
// after every point), on one and on several threads. Announcing fewer
// points than come makes the surplus fill nodes by capacity, so nodes with
// spilled records are also flushed during placement.
TEST(CopcWriterSpill, TheFileIsTheSameWithAndWithoutSpilling) {
    struct Case {
        size_t budget;
        unsigned threads;
    };
    const Case cases[] = {{kNoBudget, 1}, {kNoBudget, 0}, {64 << 10, 1}, {64 << 10, 0}, {3000, 4}, {1, 2}};
    las::Header h = make_header(7, 3);
    const auto points = make_points(h.point_format, 3000, h.bounds, 11);
    const std::string dir = scratch("same");
    std::vector<uint8_t> reference;
    for (const Case& c : cases) {
        const std::string path = dir + "/b" + std::to_string(c.budget) + "-t" + std::to_string(c.threads) + ".copc.laz";
        uint64_t spilled = 0;
        {
            auto f = io::FileWriter::create(path);
            ASSERT_TRUE(f);
            auto w = CopcWriter::begin(std::move(*f), h, 16, 64);
            ASSERT_TRUE(w);
            w->set_spill_budget(c.budget);
            w->set_compression_threads(c.threads, 4000);
            VectorSource src(points);
            auto r = w->write(src, 2500);
            ASSERT_TRUE(r) << describe_copc_error(r.error());
            spilled = w->spilled_bytes();
        }
        if (c.budget == kNoBudget) {
            EXPECT_EQ(spilled, 0u);
        } else {
            EXPECT_GT(spilled, 0u) << c.budget;
        }
        const auto bytes = read_file(path);
        if (reference.empty()) {
            reference = bytes;
            auto r = CopcReader::open(path);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->header().number_of_points, points.size());
        } else {
            EXPECT_TRUE(bytes == reference) << "budget " << c.budget << ", threads " << c.threads;
        }
    }
}

// The spill file sits beside the output while the writer holds it, is never
// visible under its name (unlinked at once, so a crash leaves nothing
// behind), and its descriptors, with the disk space, go when the writer
// ends: after success, after a failed write and after a release without any
// write.
TEST(CopcWriterSpill, TheSpillFileIsBesideTheOutputAndGoneAfterEveryEnd) {
    las::Header h = make_header(6);
    const auto points = make_points(h.point_format, 3000, h.bounds, 5);
    enum class End { Success, FailedWrite, ReleaseWithoutClose };
    for (End end : {End::Success, End::FailedWrite, End::ReleaseWithoutClose}) {
        const std::string dir = scratch("gone" + std::to_string(static_cast<int>(end)));
        const std::string path = dir + "/out.copc.laz";
        {
            auto w = CopcWriter::create(path, h);
            ASSERT_TRUE(w);
            w->set_spill_budget(16 << 10);
            for (size_t i = 0; i < 1000; ++i) ASSERT_TRUE(w->place_point_by_grid(points[i], 3));
            ASSERT_GT(w->spilled_bytes(), 0u);
            // Written through one descriptor and read through another.
            const auto held = open_spill_files(path);
            ASSERT_FALSE(held.empty());
            for (const std::string& name : held) EXPECT_NE(name.find(" (deleted)"), std::string::npos) << name;
            // Only the file being written, under its own name.
            EXPECT_EQ(names_in(dir), std::vector<std::string>{fs::path(w->file_path()).filename().string()});
            if (end == End::Success) {
                EXPECT_TRUE(w->close());
                EXPECT_TRUE(open_spill_files(path).empty());
                EXPECT_TRUE(w->commit());
            } else if (end == End::FailedWrite) {
                // A point outside every cube, handed to placement directly,
                // fails it.
                EXPECT_FALSE(w->place_point_by_grid(make_point(h.point_format, 1e9, 1, 1, 1), 3));
                w->release();
            } else {
                w->release();
            }
        }
        EXPECT_TRUE(open_spill_files(path).empty());
        EXPECT_EQ(names_in(dir),
                  end == End::Success ? std::vector<std::string>{"out.copc.laz"} : std::vector<std::string>{});
    }
}

// An output name of the longest legal length, in one-byte and in two-byte
// characters: the names of the run's own files made from it (the file being
// written, the spill file) are cut to fit, and the write succeeds.
TEST(CopcWriterSpill, AnOutputNameOfTheLongestLegalLengthSpills) {
    las::Header h = make_header(6);
    const auto points = make_points(h.point_format, 3000, h.bounds, 5);
    std::string two_byte;
    while (two_byte.size() < 246) two_byte += "\xC3\xA9";
    for (const std::string& stem : {std::string(246, 'n'), two_byte}) {
        const std::string name = stem + ".copc.laz";
        ASSERT_EQ(name.size(), 255u);
        const std::string dir = scratch(stem == two_byte ? "long_name_two_byte" : "long_name");
        const std::string path = dir + "/" + name;
        {
            auto w = CopcWriter::create(path, h);
            ASSERT_TRUE(w) << describe_copc_error(w.error());
            w->set_spill_budget(16 << 10);
            VectorSource src(points);
            auto r = w->write(src, static_cast<int32_t>(points.size()));
            ASSERT_TRUE(r) << describe_copc_error(r.error());
            EXPECT_GT(w->spilled_bytes(), 0u);
            ASSERT_TRUE(w->commit());
        }
        EXPECT_EQ(names_in(dir), std::vector<std::string>{name});
        auto r = CopcReader::open(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header().number_of_points, points.size());
    }
}

// The folder of the output disappears while the points are placed: the
// spill file cannot be created, the write ends with an I/O error naming it,
// and the process goes on.
TEST(CopcWriterSpill, ASpillFileThatCannotBeCreatedIsAnIoError) {
    const std::string dir = scratch("nodir") + "/sub";
    fs::create_directories(dir);
    las::Header h = make_header(6);
    auto w = CopcWriter::create(dir + "/out.copc.laz", h);
    ASSERT_TRUE(w);
    w->set_spill_budget(16 << 10);
    fs::remove_all(dir);
    VectorSource src(make_points(h.point_format, 100000, h.bounds, 2));
    auto r = w->write(src, 100000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CopcErrorKind::Io);
    const std::string text = describe_copc_error(r.error());
    EXPECT_NE(text.find("spill file " + dir + "/.out.copc.laz."), std::string::npos) << text;
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
    EXPECT_LT(src.pulls, 50000u);
}

// A full disk, simulated by a file-size limit in a child process: the spill
// that runs into it fails with an I/O error, and the writer still ends
// normally; both when placement waits for each spill (points placed one by
// one) and when the spill is written beside placement (write, in batches).
TEST(CopcWriterSpill, ADiskThatFillsUpWhileSpillingIsAnIoError) {
    const std::string dir = scratch("full");
    las::Header h = make_header(6);
    const auto points = make_points(h.point_format, 20000, h.bounds, 8);
    for (const bool batches : {false, true}) {
        const auto run = testing::run_with_file_size_limit(100 << 10, [&](std::string&) {
            auto w = CopcWriter::create(dir + "/out.copc.laz", h);
            if (!w) return 4;
            w->set_spill_budget(256 << 10);
            std::optional<CopcError> error;
            if (batches) {
                VectorSource src(points);
                if (auto r = w->write(src, static_cast<int32_t>(points.size())); !r) error = r.error();
            } else {
                for (const las::Point& p : points)
                    if (auto r = w->place_point_by_grid(p, 4); !r) {
                        error = r.error();
                        break;
                    }
            }
            w->release();
            if (!error) return 1;
            const std::string text = describe_copc_error(*error);
            return error->kind == CopcErrorKind::Io && text.find("spill file") != std::string::npos &&
                           text.find("File too large") != std::string::npos
                       ? 0
                       : 2;
        });
        EXPECT_EQ(run.exit_code, 0) << (batches ? "in batches" : "one by one")
                                    << " (1: no error, 2: another error, 4: setup)";
    }
}

// The spill file hands back each block as stored, records regrouped and
// compressed on the way; a block that runs past what the file holds (a file
// cut short) or whose bytes changed is an error naming the file, never
// records made up.
TEST(SpillFile, ReadsBackItsBlocksAndNeverWhatChanged) {
    const std::string base = scratch("read_back") + "/out.copc.laz";
    constexpr size_t kRecord = 7;
    std::vector<uint8_t> first, second;
    for (uint32_t r = 0; r < 3000; ++r)
        for (size_t b = 0; b < kRecord; ++b) {
            const auto v = static_cast<uint8_t>(b < 3 ? r >> (8 * b) : (r * 2654435761u) >> (b * 3));
            (r < 1000 ? first : second).push_back(v);
        }
    detail::SpillFile spill;
    ASSERT_TRUE(spill.open(base));
    auto a = spill.append(first.data(), first.size(), kRecord);
    auto b = spill.append(second.data(), second.size(), kRecord);
    // A block of bytes that are no whole records is kept as it is.
    auto odd = spill.append(second.data(), 50, kRecord);
    ASSERT_TRUE(a && b && odd);
    ASSERT_TRUE(spill.flush());
    EXPECT_EQ(b->offset, a->stored);
    EXPECT_EQ(spill.size(), a->stored + b->stored + odd->stored);
    EXPECT_LT(b->stored, second.size());

    for (const auto& [extent, want] : {std::pair{*a, first}, std::pair{*b, second},
                                       std::pair{*odd, std::vector<uint8_t>(second.begin(), second.begin() + 50)}}) {
        std::vector<uint8_t> back(extent.length);
        ASSERT_TRUE(spill.read(extent, back.data(), kRecord));
        EXPECT_TRUE(back == want);
    }

    std::vector<uint8_t> back(b->length);
    detail::SpillExtent past = *odd;
    past.stored += 8;
    auto r = spill.read(past, back.data(), kRecord);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot read point records back from the spill file " + spill.path() + ": " +
                             std::string(io::kUnexpectedEof));
    detail::SpillExtent shifted = *b;
    shifted.offset -= 1;
    r = spill.read(shifted, back.data(), kRecord);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot read point records back from the spill file " + spill.path() +
                             ": a block of records does not read back as it was stored");
}

// The pool maps its next chunk ahead on a thread of its own: across many
// chunks, and a page larger than the chunk made ahead, every page it hands
// out is its own memory.
TEST(RecordPool, PagesAcrossChunksMappedAheadNeverOverlap) {
    detail::RecordPool pool;
    std::vector<std::pair<uint8_t*, size_t>> pages;
    for (size_t i = 0; i < 1200; ++i) pages.emplace_back(pool.allocate(size_t{64} << 10), size_t{64} << 10);
    pages.emplace_back(pool.allocate(size_t{40} << 20), size_t{40} << 20);
    for (size_t i = 0; i < 300; ++i) pages.emplace_back(pool.allocate(size_t{64} << 10), size_t{64} << 10);
    for (size_t i = 0; i < pages.size(); ++i) std::memset(pages[i].first, static_cast<int>(i % 251), pages[i].second);
    for (size_t i = 0; i < pages.size(); ++i) {
        const auto [page, bytes] = pages[i];
        const auto want = static_cast<uint8_t>(i % 251);
        ASSERT_EQ(page[0], want) << "page " << i;
        ASSERT_EQ(page[bytes / 2], want) << "page " << i;
        ASSERT_EQ(page[bytes - 1], want) << "page " << i;
    }
}

// Pages of a record size that is no divisor of the system page, so that
// freed pages share system pages with pages in use. Giving the free pages'
// memory back releases their whole system pages and nothing of a page in
// use; the pages given back are handed out again before the pool maps more.
TEST(RecordPool, GivesBackFreePagesWithoutTouchingPagesInUse) {
    constexpr size_t kBig = 1820 * 36, kSmall = 2 * 36;
    const auto system_page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    detail::RecordPool pool;
    std::vector<uint8_t*> big, small;
    for (size_t i = 0; i < 300; ++i) {
        big.push_back(pool.allocate(kBig));
        small.push_back(pool.allocate(kSmall));
    }
    auto fill = [](uint8_t* page, size_t bytes, size_t i) { std::memset(page, static_cast<int>(1 + i % 251), bytes); };
    auto intact = [](const uint8_t* page, size_t bytes, size_t i) {
        for (size_t b = 0; b < bytes; ++b)
            if (page[b] != static_cast<uint8_t>(1 + i % 251)) return false;
        return true;
    };
    for (size_t i = 0; i < big.size(); ++i) {
        fill(big[i], kBig, i);
        fill(small[i], kSmall, i);
    }
    const size_t held = pool.held_bytes();
    std::set<uint8_t*> freed;
    for (size_t i = 0; i < big.size(); i += 2) {
        pool.release(big[i], kBig);
        freed.insert(big[i]);
    }

    pool.keep_at_most(held - 4 * kBig);
    EXPECT_LE(pool.held_bytes(), held - 4 * kBig);
    EXPECT_GE(pool.held_bytes(), held - 6 * kBig);
    pool.keep_at_most(0);
    const size_t least_back = freed.size() * (kBig - 2 * system_page);
    EXPECT_LE(pool.held_bytes(), held - least_back);

    for (size_t i = 1; i < big.size(); i += 2) ASSERT_TRUE(intact(big[i], kBig, i)) << "big page " << i;
    for (size_t i = 0; i < small.size(); ++i) ASSERT_TRUE(intact(small[i], kSmall, i)) << "small page " << i;
    size_t resident = 0;
    for (uint8_t* page : freed) {
        const auto first = (reinterpret_cast<uintptr_t>(page) + system_page - 1) / system_page * system_page;
        const auto end = (reinterpret_cast<uintptr_t>(page) + kBig) / system_page * system_page;
        std::vector<unsigned char> in_core((end - first) / system_page);
        ASSERT_EQ(::mincore(reinterpret_cast<void*>(first), end - first, in_core.data()), 0);
        for (unsigned char c : in_core) resident += c & 1;
    }
    EXPECT_EQ(resident, 0u) << "system pages of freed pages still held";

    std::set<uint8_t*> again;
    for (size_t i = 0; i < freed.size(); ++i) {
        uint8_t* page = pool.allocate(kBig);
        fill(page, kBig, 7);
        again.insert(page);
    }
    EXPECT_EQ(again, freed);
    EXPECT_EQ(pool.held_bytes(), held);
    for (size_t i = 1; i < big.size(); i += 2) ASSERT_TRUE(intact(big[i], kBig, i)) << "big page " << i;
    for (size_t i = 0; i < small.size(); ++i) ASSERT_TRUE(intact(small[i], kSmall, i)) << "small page " << i;
}

// A pool told what the write expects maps chunks up to that and no
// further ahead: a small write kept the doubling chunks it never filled.
// Pages past the expectation still come, in chunks of one unit.
TEST(RecordPool, MapsNoMoreThanTheWriteExpects) {
    constexpr size_t kMiB = size_t{1} << 20, kPage = size_t{64} << 10;
    struct Case {
        const char* name;
        size_t expected;
        size_t taken;
        size_t most_held;
    };
    const Case cases[] = {
        {"all it expects", 20 * kMiB, 20 * kMiB, 22 * kMiB},
        {"less than one chunk", 1 * kMiB, 1 * kMiB, 2 * kMiB},
        {"beyond it", 20 * kMiB, 30 * kMiB, 32 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detail::RecordPool pool;
        pool.expect(c.expected);
        std::vector<uint8_t*> pages;
        for (size_t at = 0; at < c.taken; at += kPage) pages.push_back(pool.allocate(kPage));
        for (size_t i = 0; i < pages.size(); ++i) std::memset(pages[i], static_cast<int>(i % 251), kPage);
        for (size_t i = 0; i < pages.size(); ++i) ASSERT_EQ(pages[i][kPage - 1], static_cast<uint8_t>(i % 251)) << i;
        EXPECT_LE(pool.held_bytes(), c.most_held);
    }
}

}  // namespace
}  // namespace tevo::copc
