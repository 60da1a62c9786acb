// Record-by-record writing of LAS and LAZ files. A path ending ".laz" (letter
// case ignored) is compressed. Closing rewrites the bounds, point count and
// counts by return of the points actually written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tevo/common/expected.hpp"
#include "tevo/las/header.hpp"

namespace tevo::las {

struct WriterOptions {
    // LAZ only: points per chunk; 0 means variable-size chunks, whose
    // boundaries the caller marks with Writer::end_chunk.
    uint32_t chunk_size = 50000;
    // Create the file exclusively: anything already at the path, a link
    // included, fails the creation instead of being truncated or followed.
    bool create_new = false;
};

class Writer {
public:
    // The header's point counts and bounds are reset; the written points set them.
    static Expected<Writer, std::string> create(const std::string& path, Header header, WriterOptions options = {});
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();  // closes when not closed, ignoring errors

    Status write_point(const Point& p);
    // A stored record in the header's format, counted as if it were decoded.
    Status write_raw(const uint8_t* record);
    // Variable-size chunks: ends the current chunk.
    Status end_chunk();
    Status close();

    const Header& header() const;

private:
    struct Impl;
    explicit Writer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tevo::las
