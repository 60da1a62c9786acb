// Helpers of the layered-codec tests: a generator of LAS 1.4 point records
// that exercises every predictor path, a minimal LAZ file walker for the
// fixtures, and the laz-perf script runner.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tevo/laz/laz.hpp"

namespace tevo::laz::testing {

// Items of point format 6-10 with `extra` extra bytes, as version-3 items.
std::vector<LazItem> layered_items(uint8_t format, uint16_t extra);
LazVlr layered_vlr(uint8_t format, uint16_t extra);
uint32_t record_size(const LazVlr& vlr);

// `count` records of the format, varied enough to reach every branch of the
// codecs: pulses of returns, GPS time sequences with jumps and returns to an
// older sequence, scanner channel switches, negative zero and NaN times,
// coordinates near the 32-bit limits, grey and coloured points.
std::vector<uint8_t> generate_records(uint8_t format, uint16_t extra, size_t count, uint32_t seed);

// Compresses `records` into one chunk.
std::vector<uint8_t> compress_chunk(const LazVlr& vlr, std::span<const uint8_t> records);

// Byte length of the layered chunk at the start of `data`, from its layer
// sizes; 0 when the data is too short to tell.
size_t chunk_length(const LazVlr& vlr, std::span<const uint8_t> data);

// A LAZ file's point layout and its chunks, found by walking the chunks
// (fixed-size chunks hold their point count too).
struct LazFile {
    std::vector<uint8_t> bytes;
    uint8_t format = 0;
    uint16_t record_length = 0;
    uint64_t point_count = 0;
    LazVlr vlr;
    struct Chunk {
        size_t offset = 0;
        size_t length = 0;
        uint32_t points = 0;
    };
    std::vector<Chunk> chunks;
    std::span<const uint8_t> chunk(size_t i) const {
        return std::span<const uint8_t>(bytes).subspan(chunks[i].offset, chunks[i].length);
    }
};
// An empty text on success, else why the file could not be read.
std::string load_laz(const std::string& path, LazFile& out);

// The point records of a plain LAS file.
std::string load_las_records(const std::string& path, std::vector<uint8_t>& records, uint16_t& record_length);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, std::span<const uint8_t> data);

// Runs tests/laz/layered_oracle.mjs (laz-perf) with `args`; returns its exit
// status and stderr in `err`.
int run_lazperf(const std::vector<std::string>& args, std::string& err);

}  // namespace tevo::laz::testing
