// Record-by-record reading of LAS and LAZ files. A read gives a point, an
// error for that one record (reading goes on with the next), or the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tevo/common/expected.hpp"
#include "tevo/las/header.hpp"

namespace tevo::las {

enum class ReadStatus { Point, Error, End };

struct ReadOptions {
    // Threads that decode LAZ chunks ahead of the reader, in file order: 1
    // decodes on the reading thread, 0 takes one per core the process may
    // run on. Plain LAS records are always read on the reading thread.
    unsigned threads = 1;
    // For readers that need only X, Y and Z (a bounds scan): LAZ input of the
    // layered formats (6-10) then decodes only the coordinates of its records,
    // about half the work; the other fields of those records keep the values
    // of their chunk's first record and must not be used, and damage confined
    // to the fields not decoded goes unnoticed. Plain LAS and the formats 0-5
    // are read whole.
    bool coordinates_only = false;
};

class Reader {
public:
    // Opens the file and reads its header and records; LAZ input (LASzip
    // record present, format byte bit 7 or 6) is decompressed transparently.
    // Point data is read by positioned reads into bounded buffers, so memory
    // does not grow with the file, and a file cut short while it is read
    // gives read errors.
    static Expected<Reader, std::string> open(const std::string& path);
    static Expected<Reader, std::string> open(const std::string& path, const ReadOptions& options);
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    const Header& header() const;

    // Next point into `out`. On Error, `error()` holds the record's error text.
    ReadStatus read_into(Point& out);
    // Next stored record (point_format().len() bytes) without building a Point.
    ReadStatus read_raw(uint8_t* record);
    // The same without the copy: `record` points at the stored record, valid
    // until the next read (nullptr unless the status is Point).
    ReadStatus read_record(const uint8_t*& record);
    const std::string& error() const;

    // Convenience: the point, an error text, or nullopt at the end.
    std::optional<Expected<Point, std::string>> read_point();

    // Threads decoding LAZ chunks ahead of this reader (0: none).
    unsigned decode_threads() const;

    // Records read so far (including failed ones).
    uint64_t records_read() const;
    // Back to the first record.
    Status rewind();

private:
    struct Impl;
    explicit Reader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tevo::las
