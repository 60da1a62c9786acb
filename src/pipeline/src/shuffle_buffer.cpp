/*
 * Hands out a source's points in shuffled order through a bounded buffer. The buffer fills to
 * capacity; each later call returns a randomly chosen buffered item and refills that slot from the
 * source, so the buffer shrinks only after the source ends. One path keeps raw fixed-length
 * records in a flat byte array when the source exposes a record header; the other keeps decoded
 * las::Point values. Both paths share one scheme: the next index is drawn ahead and its data
 * prefetched. A buffer built for a conversion also reports progress and checks the feed's cancel
 * key on every pull, and a cancel drops everything buffered.
 */
#include "tevo/pipeline/shuffle_buffer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tevo/pipeline/cancel_flags.hpp"
#include "tevo/pipeline/progress.hpp"

namespace tevo::pipeline {

namespace {

__extension__ typedef unsigned __int128 u128;

// Advances the state and returns a mixed value. It is used only to expand one seed into the
// generator's four state words.
uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// xoshiro256**, seeded per thread from the monotonic clock and the thread's identity.
class ThreadRng {
public:
    // Mixing in the hashed thread id keeps two threads that read the same clock tick from starting
    // with the same state.
    ThreadRng() {
        uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        seed ^= static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())) * 0xD6E8FEB86659FD93ULL;
        for (auto& s : s_) s = splitmix64(seed);
    }
    uint64_t next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

private:
    // Called only with 7 and 45, so both shifts stay below 64.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

// thread_local gives each thread its own generator, created on that thread's first call, so
// drawing needs no lock.
ThreadRng& thread_rng() {
    thread_local ThreadRng rng;
    return rng;
}

}  // namespace

// Returns a value in [0, n) for n > 0, taken from the high 64 bits of a 64-by-64-bit product with
// the random word.
uint64_t random_index(uint64_t n) {
    // Multiply-shift with rejection of the biased low range (Lemire).
    auto& rng = thread_rng();
    u128 m = static_cast<u128>(rng.next()) * n;
    uint64_t low = static_cast<uint64_t>(m);
    // Only a low half below n can fall in the biased range, so the remainder is computed just in
    // that case.
    if (low < n) {
        // This is 2^64 mod n, computed in 64 bits. For n = 3 it is 1, so only a low half of 0 is
        // redrawn.
        const uint64_t threshold = (0 - n) % n;
        while (low < threshold) {
            m = static_cast<u128>(rng.next()) * n;
            low = static_cast<uint64_t>(m);
        }
    }
    return static_cast<uint64_t>(m >> 64);
}

// With no feed, this buffer reports no progress and checks no cancel. header_ stays null, so next
// uses the point path. The source is owned here, and source_ points into it.
std::unique_ptr<PointShuffleBuffer> PointShuffleBuffer::create(std::unique_ptr<RecordSource> source,
                                                               uint64_t capacity) {
    std::unique_ptr<PointShuffleBuffer> buffer(new PointShuffleBuffer());
    buffer->owned_source_ = std::move(source);
    buffer->source_ = buffer->owned_source_.get();
    buffer->capacity_ = capacity;
    buffer->points_.reserve(capacity);
    return buffer;
}

// Keeps pointers into feed, which must outlive the buffer. For example, total 10,000,000 gives a
// progress event every 50,000 points, and total 100,000 gives 500, which is raised to 1000.
std::unique_ptr<PointShuffleBuffer> PointShuffleBuffer::for_conversion(ConversionFeed& feed, uint64_t total) {
    std::unique_ptr<PointShuffleBuffer> buffer(new PointShuffleBuffer());
    buffer->source_ = &feed.source;
    buffer->feed_ = &feed;
    buffer->capacity_ = std::min(total, kShuffleCapacity);
    buffer->total_ = total;
    buffer->interval_ = std::max<uint64_t>(total / 200, 1000);
    if (const las::Header* header = feed.source.record_header()) {
        buffer->header_ = header;
        buffer->record_len_ = header->point_format.len();
        // All capacity slots are allocated at once, and slot i starts at byte i times record_len_.
        buffer->records_.resize(static_cast<size_t>(buffer->capacity_) * buffer->record_len_);
    } else {
        buffer->points_.reserve(buffer->capacity_);
    }
    return buffer;
}

// Skips records that read with an error and returns null at the end or on a cancel. Once
// source_ended_ is set, it never touches the source again.
const uint8_t* PointShuffleBuffer::pull_record() {
    if (source_ended_) return nullptr;
    for (;;) {
        const uint8_t* record = nullptr;
        const Pull got = source_->pull_record(record);
        if (got == Pull::End) {
            source_ended_ = true;
            return nullptr;
        }
        if (feed_ != nullptr && is_conversion_cancelled(feed_->cancel_key)) {
            // As in pull: nothing read after a cancel may reach the output.
            feed_->cancelled = true;
            source_ended_ = true;
            // Zeroing buffered_ drops the buffered records, and take_record then stops delivering.
            buffered_ = 0;
            return nullptr;
        }
        if (got == Pull::Error) continue;
        return record;
    }
}

template <typename Deliver>
bool PointShuffleBuffer::take_record(const Deliver& deliver) {
    const size_t len = record_len_;
    const auto slot = [&](uint64_t i) { return records_.data() + static_cast<size_t>(i) * len; };
    // The first call fills the buffer before anything is handed out, so even the first record is
    // drawn from up to capacity_ candidates.
    if (!filled_) {
        while (buffered_ < capacity_) {
            const uint8_t* record = pull_record();
            if (record == nullptr) break;
            std::memcpy(slot(buffered_++), record, len);
        }
        filled_ = true;
    }
    if (buffered_ == 0) return false;
    count_and_report();

    // Pulled before delivering, so a cancel found by this pull keeps the chosen record from
    // reaching the output.
    const uint8_t* incoming = pull_record();
    if (buffered_ == 0) return false;  // a cancel dropped the buffered records
    // The index prepared at the end of the last call was drawn for this same buffered_ count,
    // since buffered_ only changes there or on a cancel.
    const uint64_t i = has_next_index_ ? next_index_ : random_index(buffered_);
    deliver(slot(i));
    if (incoming != nullptr) {
        std::memcpy(slot(i), incoming, len);
    } else {
        // Once the source has ended, the last record moves into the freed slot, so slots 0 to
        // buffered_ - 1 stay filled.
        if (i != buffered_ - 1) std::memcpy(slot(i), slot(buffered_ - 1), len);
        --buffered_;
    }
    has_next_index_ = buffered_ > 0;
    if (has_next_index_) {
        next_index_ = random_index(buffered_);
        const auto* next = slot(next_index_);
        // One prefetch per 64-byte step, plus the record's last byte in case the record ends on a
        // further cache line.
        for (size_t offset = 0; offset < len; offset += 64) __builtin_prefetch(next + offset);
        __builtin_prefetch(next + len - 1);
    }
    return true;
}

// Returns false on the point path, where there are no raw records to copy.
bool PointShuffleBuffer::next_record(uint8_t* out) {
    if (header_ == nullptr) return false;
    return take_record([&](const uint8_t* record) { std::memcpy(out, record, record_len_); });
}

void PointShuffleBuffer::count_and_report() {
    if (feed_ == nullptr) return;
    ++count_;
    // Reports once every interval_ points, taking the percent from the COPC-write step's mapping
    // of count_ out of total_.
    if (count_ - last_emit_ >= interval_) {
        last_emit_ = count_;
        emit_conversion_progress(feed_->app, feed_->file, conversion_steps::kCopcWrite.at(count_, total_), count_,
                                 total_, "converting", std::string("Writing COPC..."));
    }
}

// This is the point-path counterpart of pull_record: errors are skipped, and End or a cancel ends
// the source for good.
bool PointShuffleBuffer::pull(las::Point& out) {
    if (source_ended_) return false;
    for (;;) {
        const Pull got = source_->pull(out);
        if (got == Pull::End) {
            source_ended_ = true;
            return false;
        }
        if (feed_ != nullptr && is_conversion_cancelled(feed_->cancel_key)) {
            // Nothing read after a cancel may reach the output, and the
            // points still buffered are dropped with it: the run ends as
            // cancelled and its output is removed.
            feed_->cancelled = true;
            source_ended_ = true;
            points_.clear();
            return false;
        }
        if (got == Pull::Error) continue;
        return true;
    }
}

bool PointShuffleBuffer::next(las::Point& out) {
    // When a record header is known, records are decoded into out as they are delivered, and the
    // points_ vector stays unused.
    if (header_ != nullptr) return take_record([&](const uint8_t* record) { header_->decode_record(record, out); });
    if (!filled_) {
        las::Point p;
        while (points_.size() < capacity_ && pull(p)) points_.push_back(std::move(p));
        filled_ = true;
    }
    if (points_.empty()) return false;

    count_and_report();

    las::Point incoming;
    const bool pulled = pull(incoming);
    if (points_.empty()) return false;  // a cancel dropped the buffered points
    // The index for this call was drawn at the end of the previous one, for
    // the same number of buffered points.
    const uint64_t i = has_next_index_ ? next_index_ : random_index(points_.size());
    out = std::move(points_[i]);
    if (pulled) {
        points_[i] = std::move(incoming);
    } else {
        // Swap-with-last removal keeps the vector dense, so any index below size() is valid.
        if (i != points_.size() - 1) points_[i] = std::move(points_.back());
        points_.pop_back();
    }
    // Drawing the next index now lets its point travel to the cache while
    // the writer places this one: the buffer is far larger than the cache,
    // and the random read would otherwise stall every call.
    has_next_index_ = !points_.empty();
    if (has_next_index_) {
        next_index_ = random_index(points_.size());
        // Prefetches every 64-byte line of the next point's in-memory bytes.
        const auto* slot = reinterpret_cast<const char*>(&points_[next_index_]);
        for (size_t offset = 0; offset < sizeof(las::Point); offset += 64) __builtin_prefetch(slot + offset);
    }
    return true;
}

}  // namespace tevo::pipeline
