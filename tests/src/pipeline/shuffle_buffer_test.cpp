/*
 * Tests PointShuffleBuffer, which pulls from a RecordSource into a buffer of a given capacity and
 * hands the points out in random order. Its conversion variant sizes itself from the announced
 * total, emits progress events, skips unreadable records and stops on a cancel flag.
 * CountingSource gives points whose x is their index, so sorted output can be compared with iota.
 * It can also give raw format 6 records carrying the index, to exercise the record path as well.
 * random_index is checked for range and evenness.
 */
#include "tevo/pipeline/shuffle_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "support/recording_app.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/pipeline/cancel_flags.hpp"

namespace tevo::pipeline {
namespace {

// Points 0..n-1 (x = index); records listed in `errors` fail to read. With
// `records` it is a source of stored records (format 6, scale 1), which the
// conversion variant buffers as records.
class CountingSource final : public RecordSource {
public:
    // Scale 1 and offset 0 on every axis make a stored integer X decode to the same x, so both
    // paths yield the index.
    explicit CountingSource(uint64_t n, std::set<uint64_t> errors = {}, bool records = false)
        : n_(n), errors_(std::move(errors)), records_(records) {
        header_.point_format = las::Format::for_number(6);
        header_.transforms = {{1, 0}, {1, 0}, {1, 0}};
        // One buffer of a single record's length, reused by every pull_record.
        record_.resize(header_.point_format.len());
    }
    Pull pull(las::Point& out) override {
        uint64_t i = 0;
        const Pull got = step(i);
        if (got == Pull::Point) {
            out = las::Point{};
            out.x = static_cast<double>(i);
        }
        return got;
    }
    const las::Header* record_header() const override { return records_ ? &header_ : nullptr; }
    // Fills the record with 0xEE, then writes the index as the int32 X that leads a format 6
    // record. The returned pointer refers to record_, which the next pull overwrites.
    Pull pull_record(const uint8_t*& record) override {
        uint64_t i = 0;
        const Pull got = step(i);
        if (got == Pull::Point) {
            std::fill(record_.begin(), record_.end(), uint8_t{0xEE});
            bytes::store<int32_t>(record_.data(), static_cast<int32_t>(i));
            record = record_.data();
        }
        return got;
    }
    uint64_t pulls() const { return pulls_; }
    std::function<void(uint64_t)> on_pull;

private:
    // Calls on_pull with the count before this pull, even when the source is already at its end.
    // pulls_ counts points and errors but not End results. An error still uses up its index.
    Pull step(uint64_t& i) {
        if (on_pull) on_pull(pulls_);
        if (next_ >= n_) return Pull::End;
        ++pulls_;
        i = next_++;
        return errors_.count(i) ? Pull::Error : Pull::Point;
    }
    uint64_t n_, next_ = 0, pulls_ = 0;
    std::set<uint64_t> errors_;
    bool records_;
    las::Header header_;
    std::vector<uint8_t> record_;
};

// Collects the x of every point handed out, then checks that one more next still fails.
std::vector<uint64_t> drain(PointShuffleBuffer& buffer) {
    std::vector<uint64_t> out;
    las::Point p;
    while (buffer.next(p)) out.push_back(static_cast<uint64_t>(p.x));
    EXPECT_FALSE(buffer.next(p));  // stays at the end
    return out;
}

std::vector<uint64_t> iota(uint64_t n) {
    std::vector<uint64_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

// With no room to buffer, next fails at once without any pull.
TEST(PointShuffleBuffer, CapacityZeroNeverReadsTheSource) {
    auto source = std::make_unique<CountingSource>(10);
    auto* raw = source.get();
    auto buffer = PointShuffleBuffer::create(std::move(source), 0);
    las::Point p;
    EXPECT_FALSE(buffer->next(p));
    EXPECT_EQ(raw->pulls(), 0u);
}

TEST(PointShuffleBuffer, CapacityOneKeepsSourceOrder) {
    auto buffer = PointShuffleBuffer::create(std::make_unique<CountingSource>(50), 1);
    EXPECT_EQ(drain(*buffer), iota(50));
}

TEST(PointShuffleBuffer, EveryPointComesOutExactlyOnceWhateverTheCapacity) {
    struct Case {
        uint64_t points, capacity;
    };
    // Covers a capacity larger than the input, equal to it, far smaller, and one less than it.
    for (const Case c : {Case{10, 100}, Case{1000, 1000}, Case{5000, 64}, Case{300, 299}}) {
        auto buffer = PointShuffleBuffer::create(std::make_unique<CountingSource>(c.points), c.capacity);
        auto out = drain(*buffer);
        EXPECT_NE(out, iota(c.points)) << "not shuffled: " << c.points << "/" << c.capacity;
        std::sort(out.begin(), out.end());
        EXPECT_EQ(out, iota(c.points)) << c.points << "/" << c.capacity;
    }
}

// Capacity 10 on a 100-point source: the first point handed out costs 11 pulls.
TEST(PointShuffleBuffer, FirstCallReadsCapacityPlusOne) {
    auto source = std::make_unique<CountingSource>(100);
    auto* raw = source.get();
    auto buffer = PointShuffleBuffer::create(std::move(source), 10);
    las::Point p;
    ASSERT_TRUE(buffer->next(p));
    EXPECT_EQ(raw->pulls(), 11u);
}

TEST(PointShuffleBuffer, ConversionVariantSizesFromTheAnnouncedTotal) {
    CountingSource source(0);
    ConversionFeed feed{nullptr, "k", "f", source};
    struct Case {
        uint64_t total, capacity, interval;
    };
    // Each case matches capacity min(total, 100000) and interval max(total/200, 1000). For
    // example, 1,000,000 gives capacity 100,000 and interval 5,000, while 0 gives capacity 0 and
    // interval 1,000.
    for (const Case c :
         {Case{0, 0, 1000}, Case{100000, 100000, 1000}, Case{1000000, 100000, 5000}, Case{10000000, 100000, 50000}}) {
        auto buffer = PointShuffleBuffer::for_conversion(feed, c.total);
        EXPECT_EQ(buffer->capacity(), c.capacity) << c.total;
        EXPECT_EQ(buffer->interval(), c.interval) << c.total;
    }
}

TEST(PointShuffleBuffer, ConversionVariantSendsWritingEvents) {
    for (const bool records : {false, true}) {
        SCOPED_TRACE(records ? "stored records" : "points");
        auto app = std::make_shared<testing::RecordingApp>();
        // The 500 extra points past the announced 1,000,000 never reach the next multiple of
        // 5,000. So the events stop at 200, the last one at 1,000,000.
        CountingSource source(1000500, {}, records);  // more points than announced
        ConversionFeed feed{app, "/shuffle-test/events.laz", "/shuffle-test/events.laz", source};
        auto buffer = PointShuffleBuffer::for_conversion(feed, 1000000);
        EXPECT_EQ(drain(*buffer).size(), 1000500u);
        const auto events = app->events();
        ASSERT_EQ(events.size(), 200u);  // none after the last multiple of the interval
        for (size_t i = 0; i < events.size(); ++i) {
            const auto& e = events[i].payload;
            EXPECT_EQ(e["pointsProcessed"], 5000 * (i + 1));
            EXPECT_EQ(e["totalPoints"], 1000000);
            EXPECT_EQ(e["status"], "converting");
            EXPECT_EQ(e["message"], "Writing COPC...");
        }
        // Percent traces base 15 plus span 80: 5,000/1,000,000 adds 0.4, truncated to 15; 500,000
        // gives 55; 1,000,000 gives 95.
        EXPECT_EQ(events[0].payload["percent"], 15);
        EXPECT_EQ(events[99].payload["pointsProcessed"], 500000);
        EXPECT_EQ(events[99].payload["percent"], 55);
        EXPECT_EQ(events[199].payload["percent"], 95);
        EXPECT_EQ(events[0].payload.dump(),
                  R"({"file":"/shuffle-test/events.laz","percent":15,"pointsProcessed":5000,"totalPoints":1000000,)"
                  R"("status":"converting","message":"Writing COPC..."})");
    }
}

TEST(PointShuffleBuffer, ConversionVariantSkipsUnreadableRecords) {
    for (const bool records : {false, true}) {
        SCOPED_TRACE(records ? "stored records" : "points");
        // Unreadable records at the first, a middle and the last index.
        CountingSource source(100, {0, 42, 99}, records);
        ConversionFeed feed{nullptr, "/shuffle-test/errors.laz", "f", source};
        auto buffer = PointShuffleBuffer::for_conversion(feed, 100);
        auto out = drain(*buffer);
        std::sort(out.begin(), out.end());
        auto expected = iota(100);
        std::erase_if(expected, [](uint64_t v) { return v == 0 || v == 42 || v == 99; });
        EXPECT_EQ(out, expected);
        // count() includes only the points handed out: 100 minus the 3 skipped.
        EXPECT_EQ(buffer->count(), 97u);
        EXPECT_FALSE(feed.cancelled);
    }
}

TEST(PointShuffleBuffer, CancelWhileStreamingStopsAtOnceAndIsReported) {
    for (const bool records : {false, true}) {
        SCOPED_TRACE(records ? "stored records" : "points");
        const std::string key = "/shuffle-test/cancel.laz";
        // The flag for the key must be registered, and cleared, before the source starts pulling.
        ASSERT_TRUE(conversion_cancel_flags().set(key, false));
        CountingSource source(10000, {}, records);
        source.on_pull = [&](uint64_t pulls) {
            if (pulls == 200) conversion_cancel_flags().set(key, true);
        };
        ConversionFeed feed{nullptr, key, key, source};
        // The cancel at pull 200 arrives before the 10,000-point buffer is full.
        auto buffer = PointShuffleBuffer::for_conversion(feed, 10000);  // capacity 10,000: all buffered at once
        las::Point p;
        EXPECT_FALSE(buffer->next(p));  // the cancel came while filling: nothing is handed out
        EXPECT_TRUE(feed.cancelled);
        EXPECT_LT(source.pulls(), 10000u);  // the input is not drained

        ASSERT_TRUE(conversion_cancel_flags().set(key, false));
        CountingSource longer(10000, {}, records);
        longer.on_pull = [&](uint64_t pulls) {
            if (pulls == 150) conversion_cancel_flags().set(key, true);
        };
        ConversionFeed feed2{nullptr, key, key, longer};
        auto small = PointShuffleBuffer::for_conversion(feed2, 100);
        const auto out = drain(*small);
        // The expected 50 is the 150 pulls made before the cancel, less the 100 the buffer holds.
        EXPECT_EQ(out.size(), 50u);  // handed out before the cancel was seen; buffered points dropped
        EXPECT_TRUE(feed2.cancelled);
        // Removes the key so the next loop pass and other tests start without it.
        ASSERT_TRUE(conversion_cancel_flags().erase(key));
    }
}

// A bound of 1 allows only 0, and 70,000 draws over 7 indices expect 10,000 each. UINT64_MAX
// checks that the largest bound still stays below itself.
TEST(RandomIndex, StaysInRangeAndHitsEveryIndexEvenly) {
    EXPECT_EQ(random_index(1), 0u);
    constexpr uint64_t n = 7, draws = 70000;
    uint64_t counts[n] = {};
    for (uint64_t i = 0; i < draws; ++i) {
        const uint64_t r = random_index(n);
        ASSERT_LT(r, n);
        ++counts[r];
    }
    // The binomial spread is sqrt(70000 · 1/7 · 6/7), about 92.6, so the 600 tolerance is about
    // 6.5 of those.
    for (uint64_t c : counts) EXPECT_NEAR(static_cast<double>(c), draws / n, 600.0);  // ~6 sigma
    EXPECT_LT(random_index(UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace tevo::pipeline
