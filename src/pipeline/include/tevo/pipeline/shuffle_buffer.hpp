// PointShuffleBuffer: hands the points of a source to a COPC writer in
// uniformly random order while holding at most 100,000 of them, so that the
// writer's first-come-first-served octree levels get a random sample.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tevo/app/app_handle.hpp"
#include "tevo/copc/writer.hpp"
#include "tevo/las/point.hpp"
#include "tevo/las/reader.hpp"

namespace tevo::pipeline {

inline constexpr uint64_t kShuffleCapacity = 100000;

// One pull from a point source: a point, a record that failed to read, or the end.
enum class Pull { Point, Error, End };

// What a shuffle buffer pulls from.
class RecordSource {
public:
    virtual ~RecordSource() = default;
    virtual Pull pull(las::Point& out) = 0;
    // A source of stored point records names the header that decodes them,
    // and can then be pulled record by record without building Points (a
    // record is 20 to 70 bytes, a Point about 150): nullptr otherwise.
    virtual const las::Header* record_header() const { return nullptr; }
    // The next stored record, valid until the next pull (sources with a
    // record header only).
    virtual Pull pull_record(const uint8_t*& record) {
        (void)record;
        return Pull::End;
    }
};

// A LAS/LAZ reader as a record source; the reader stays the caller's.
class ReaderSource final : public RecordSource {
public:
    explicit ReaderSource(las::Reader& reader) : reader_(reader) {}
    Pull pull(las::Point& out) override;
    const las::Header* record_header() const override { return &reader_.header(); }
    Pull pull_record(const uint8_t*& record) override;

private:
    las::Reader& reader_;
};

// The conversion's side of a buffer: events, the cancel key, and whether a
// cancel was seen. It outlives the buffer (the writer releases the buffer
// before the caller reads `cancelled`).
struct ConversionFeed {
    app::AppHandlePtr app;
    std::string cancel_key;
    std::string file;
    RecordSource& source;
    bool cancelled = false;  // set once a cancel has been seen
};

class PointShuffleBuffer final : public copc::PointSource {
public:
    // Classification: pulls `source` (taken over); no filter, no events.
    static std::unique_ptr<PointShuffleBuffer> create(std::unique_ptr<RecordSource> source, uint64_t capacity);
    // Conversion: pulls the feed's source, skipping unreadable records, and
    // sends the "Writing COPC..." events for `total` announced points. Once a
    // cancel is seen it hands out nothing more, so that the caller can end
    // the run as cancelled instead of passing off a partial file.
    static std::unique_ptr<PointShuffleBuffer> for_conversion(ConversionFeed& feed, uint64_t total);

    // The next point in random order; false at the end.
    bool next(las::Point& out) override;
    // In record mode (conversion over a source of stored records), the
    // header of the records, and the next record in random order as stored.
    const las::Header* record_header() const override { return header_; }
    bool next_record(uint8_t* out) override;

    uint64_t capacity() const { return capacity_; }
    uint64_t count() const { return count_; }
    uint64_t interval() const { return interval_; }

private:
    PointShuffleBuffer() = default;
    // An accepted point from the source; false at the end.
    bool pull(las::Point& out);
    // An accepted stored record (record mode); nullptr at the end.
    const uint8_t* pull_record();
    // The next buffered record in random order, handed to deliver(record)
    // before its slot is reused; false at the end.
    template <typename Deliver>
    bool take_record(const Deliver& deliver);
    // Conversion variant: counts the point handed out and sends its event
    // when one is due.
    void count_and_report();

    std::unique_ptr<RecordSource> owned_source_;
    RecordSource* source_ = nullptr;
    ConversionFeed* feed_ = nullptr;  // conversion variant only
    std::vector<las::Point> points_;
    // Record mode (conversion over a source of stored records): the buffer
    // holds the records, and a point is decoded when it is handed out.
    const las::Header* header_ = nullptr;
    size_t record_len_ = 0;
    std::vector<uint8_t> records_;
    uint64_t buffered_ = 0;  // records in records_
    uint64_t capacity_ = 0;
    bool filled_ = false;
    bool source_ended_ = false;
    uint64_t count_ = 0;
    uint64_t total_ = 0;
    uint64_t interval_ = 0;
    uint64_t last_emit_ = 0;
    bool has_next_index_ = false;
    uint64_t next_index_ = 0;
};

// Uniform index in [0, n) for n >= 1 from this thread's fast generator;
// every index exactly equally likely.
uint64_t random_index(uint64_t n);

}  // namespace tevo::pipeline
