// tevo-bench laz: single-thread LAZ compression and decompression of the
// points of a LAS or LAZ file (point formats 0-5 use the pointwise items), in
// million points per second, median of several runs. Writes the LAZ file so
// that a reference decoder can be timed on the same bytes (bench/laz_bench.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "registry.hpp"
#include "stats.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/common/io.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Holds one input's whole file plus the header fields read by load_plain; the benchmark reads
// point records only through records(), whether the input was LAS or LAZ.
struct Plain {
    std::vector<uint8_t> bytes;
    uint16_t header_size = 0;
    uint32_t point_data_offset = 0;
    uint32_t vlr_count = 0;
    uint8_t format = 0;
    uint16_t record_length = 0;
    uint64_t count = 0;
    std::vector<uint8_t> decoded;  // the records of a LAZ input
    // For a LAZ input, load_plain fills decoded, and records point there. For a LAS input, decoded
    // stays empty, and records point into the file bytes at the point data offset.
    const uint8_t* records() const { return decoded.empty() ? bytes.data() + point_data_offset : decoded.data(); }
};

// The whole file in one read (a byte-wise stream iterator costs more than the
// codec on large inputs).
std::vector<uint8_t> read_file(const std::string& path) {
    // Opening at the end lets tellg give the size, so one resize and one read fill the buffer. A
    // file that cannot be opened yields an empty vector, which load_plain then rejects with "not a
    // LAS file".
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> out;
    if (!in) return out;
    out.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

bool load_plain(const std::string& path, Plain& p, std::string& err) {
    p.bytes = read_file(path);
    const auto& b = p.bytes;
    // Short inputs and inputs without the signature are rejected before any header field is read.
    if (b.size() < 227 || std::memcmp(b.data(), "LASF", 4) != 0) {
        err = "not a LAS file";
        return false;
    }
    p.header_size = bytes::load<uint16_t>(&b[94]);
    p.point_data_offset = bytes::load<uint32_t>(&b[96]);
    p.vlr_count = bytes::load<uint32_t>(&b[100]);
    p.format = b[104];
    p.record_length = bytes::load<uint16_t>(&b[105]);
    p.count = bytes::load<uint32_t>(&b[107]);
    // When byte 25 is at least 4 and the header reaches byte 255, a non-zero 64-bit count at 247
    // replaces the 32-bit count. A zero there keeps the 32-bit one.
    if (b[25] >= 4 && b.size() >= 255 && bytes::load<uint64_t>(&b[247])) p.count = bytes::load<uint64_t>(&b[247]);
    if (p.format & 0x80) {
        // A LAZ input is decoded first, so real LAZ files can be measured too.
        std::optional<laz::LazVlr> vlr;
        size_t at = p.header_size;
        // Each VLR has a 54-byte header whose payload length sits at offset 20 and whose 16-byte
        // user id sits at offset 2. The walk stops at a header that would run past the file. If
        // several LASzip records parse, the last one wins.
        for (uint32_t i = 0; i < p.vlr_count && at + 54 <= b.size(); ++i) {
            const auto len = bytes::load<uint16_t>(&b[at + 20]);
            if (bytes::fixed_text(&b[at + 2], 16) == laz::kLazVlrUserId && at + 54 + len <= b.size()) {
                auto parsed = laz::LazVlr::parse(std::span<const uint8_t>(&b[at + 54], len));
                if (parsed) vlr = *parsed;
            }
            at += 54 + len;
        }
        if (!vlr) {
            err = "no readable LASzip record";
            return false;
        }
        auto reader = laz::LazRecordReader::create(b, p.point_data_offset, *vlr, p.count);
        if (!reader) {
            err = reader.error();
            return false;
        }
        // All records are decoded into one buffer up front, so the timed loops read plain records
        // from memory whatever the input was.
        p.decoded.resize(p.count * p.record_length);
        for (uint64_t i = 0; i < p.count; ++i) {
            if (auto s = reader->read(&p.decoded[i * p.record_length]); !s) {
                err = s.error();
                return false;
            }
        }
        // Clearing the top two bits leaves the base point format, which run_laz uses to choose the
        // items for the LAZ copy.
        p.format &= 0x3F;
        return true;
    }
    // For example, an offset of 375 with 1000 records of 20 bytes needs at least 20,375 bytes.
    if (p.point_data_offset + p.count * p.record_length > b.size()) {
        err = "the point data is truncated";
        return false;
    }
    return true;
}

// Header and VLRs of the LAZ copy: the input's, with the LASzip record
// appended, the compression bit set and no EVLRs.
std::vector<uint8_t> laz_head(const Plain& p, const laz::LazVlr& vlr) {
    std::vector<uint8_t> head(p.bytes.begin(), p.bytes.begin() + p.header_size);
    uint32_t kept = 0;
    size_t at = p.header_size;
    // Only VLRs lying wholly before the point data are copied. A record that would cross into the
    // point data ends the walk.
    for (uint32_t i = 0; i < p.vlr_count && at + 54 <= p.point_data_offset; ++i) {
        const size_t len = 54 + bytes::load<uint16_t>(&p.bytes[at + 20]);
        if (at + len > p.point_data_offset) break;
        // Any LASzip record in the input is dropped, so the copy carries exactly one, the one
        // appended below.
        if (bytes::fixed_text(&p.bytes[at + 2], 16) != laz::kLazVlrUserId) {
            head.insert(head.end(), p.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        p.bytes.begin() + static_cast<std::ptrdiff_t>(at + len));
            ++kept;
        }
        at += len;
    }
    const auto data = vlr.serialize();
    // The five fields take 2 + 16 + 2 + 2 + 32 = 54 bytes, the same VLR header size the walks
    // above step over.
    bytes::append<uint16_t>(head, 0);
    bytes::append_fixed_text(head, laz::kLazVlrUserId, 16);
    bytes::append<uint16_t>(head, laz::kLazVlrRecordId);
    bytes::append<uint16_t>(head, static_cast<uint16_t>(data.size()));
    bytes::append_fixed_text(head, laz::kLazVlrDescription, 32);
    bytes::append_bytes(head, data.data(), data.size());
    // The point data offset becomes the end of the new header. The LazRecordWriter output follows
    // it directly, and run_laz later opens the reader at head.size().
    bytes::store<uint32_t>(&head[96], static_cast<uint32_t>(head.size()));
    // The count covers the kept VLRs plus the LASzip record appended here.
    bytes::store<uint32_t>(&head[100], kept + 1);
    head[104] = static_cast<uint8_t>(p.format | 0x80);
    // The EVLR fields are zeroed because no EVLRs are written after the points.
    if (head[25] >= 4 && head.size() >= 247) {
        bytes::store<uint64_t>(&head[235], 0);  // start of first EVLR
        bytes::store<uint32_t>(&head[243], 0);  // number of EVLRs
    }
    return head;
}

int run_laz(const std::vector<std::string>& args) {
    std::string in_path, out_path;
    int runs = 5;
    uint32_t chunk = 50000;
    // Arguments are read in pairs, and a trailing argument without a value is ignored. --runs is
    // raised to at least 1.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--in") {
            in_path = args[i + 1];
        } else if (args[i] == "--out") {
            out_path = args[i + 1];
        } else if (args[i] == "--runs") {
            runs = std::max(1, std::atoi(args[i + 1].c_str()));
        } else if (args[i] == "--chunk") {
            chunk = static_cast<uint32_t>(std::strtoul(args[i + 1].c_str(), nullptr, 10));
        } else {
            std::fprintf(stderr, "laz: bad argument %s\n", args[i].c_str());
            return 2;
        }
    }
    if (in_path.empty() || out_path.empty()) {
        std::fprintf(stderr, "laz: --in FILE.las and --out FILE.laz are required\n");
        return 2;
    }
    Plain p;
    std::string err;
    if (!load_plain(in_path, p, err)) {
        std::fprintf(stderr, "laz: %s: %s\n", in_path.c_str(), err.c_str());
        return 1;
    }
    const uint8_t base_format = p.format & 0x3F;
    // Items built with no extra bytes give the base record size. A size of zero means the format
    // has no items here, and a record shorter than that base cannot be encoded.
    laz::LazVlr vlr = laz::LazVlr::from_items(laz::items_for_format(base_format, 0));
    const uint32_t base = vlr.record_size();
    if (base == 0 || p.record_length < base) {
        std::fprintf(stderr, "laz: unsupported point format %u\n", unsigned(base_format));
        return 1;
    }
    // Any bytes past the base size become extra bytes. For example, a 40-byte record over a
    // 34-byte base gives 6.
    vlr = laz::LazVlr::from_items(laz::items_for_format(base_format, static_cast<uint16_t>(p.record_length - base)));
    vlr.chunk_size = chunk;
    const std::vector<uint8_t> head = laz_head(p, vlr);
    const uint8_t* records = p.records();
    const double mpts = static_cast<double>(p.count) / 1e6;

    std::vector<double> compress_rates, compress_cpu_rates;
    // Each run recreates the output file. The timed span covers the header write, writer creation,
    // every record, finish and close, so file I/O is part of these rates.
    for (int r = 0; r < runs; ++r) {
        auto out = io::FileWriter::create(out_path);
        if (!out) {
            std::fprintf(stderr, "laz: %s\n", out.error().c_str());
            return 1;
        }
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_seconds();
        Status s = out->write(head.data(), head.size());
        auto w = laz::LazRecordWriter::create(*out, vlr);
        if (!w) {
            std::fprintf(stderr, "laz: %s\n", w.error().c_str());
            return 1;
        }
        for (uint64_t i = 0; i < p.count && s; ++i) s = w->write(records + i * p.record_length);
        if (s) s = w->finish();
        if (s) s = out->close();
        const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
        // The CPU rate is taken from this thread's CPU time over the same span as the wall-clock
        // rate.
        compress_cpu_rates.push_back(mpts / (thread_cpu_seconds() - c0));
        if (!s) {
            std::fprintf(stderr, "laz: %s\n", s.error().c_str());
            return 1;
        }
        compress_rates.push_back(mpts / sec);
    }

    // The file left by the last run is read once. Decompression then runs from memory, so disk
    // reads are not timed.
    const std::vector<uint8_t> file = read_file(out_path);
    std::vector<double> decompress_rates, decompress_cpu_rates;
    std::vector<uint8_t> record(p.record_length);
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_seconds();
        // The point data starts at head.size(), matching the offset that laz_head stored.
        auto reader = laz::LazRecordReader::create(file, head.size(), vlr, p.count);
        if (!reader) {
            std::fprintf(stderr, "laz: %s\n", reader.error().c_str());
            return 1;
        }
        uint64_t mismatches = 0;
        for (uint64_t i = 0; i < p.count; ++i) {
            if (!reader->read(record.data())) {
                std::fprintf(stderr, "laz: record %llu does not decode\n", static_cast<unsigned long long>(i));
                return 1;
            }
            // Checked on the first run only, so later runs time decoding alone.
            if (r == 0) mismatches += std::memcmp(record.data(), records + i * p.record_length, p.record_length) != 0;
        }
        const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
        decompress_cpu_rates.push_back(mpts / (thread_cpu_seconds() - c0));
        // Only the first run can count mismatches, so later runs report none.
        if (mismatches) {
            std::fprintf(stderr, "laz: %llu records differ after the round trip\n",
                         static_cast<unsigned long long>(mismatches));
            return 1;
        }
        decompress_rates.push_back(mpts / sec);
    }
    // The chunk codecs alone, in memory: chunks go into one buffer reserved
    // beforehand, records into a buffer touched beforehand, so neither file
    // I/O nor page faults count.
    std::vector<double> codec_compress_rates, codec_decompress_rates;
    {
        auto comp = laz::ChunkCompressor::create(vlr);
        auto dec = laz::ChunkDecompressor::create(vlr);
        if (!comp || !dec) {
            std::fprintf(stderr, "laz: cannot create the chunk codecs\n");
            return 1;
        }
        std::vector<uint8_t> chunks;
        chunks.reserve(file.size() + 1024);
        std::vector<size_t> ends;
        std::vector<uint8_t> decoded(p.count * p.record_length, 1);
        for (int r = 0; r < runs; ++r) {
            chunks.clear();
            ends.clear();
            const auto t0 = Clock::now();
            for (uint64_t i = 0; i < p.count; ++i) {
                (*comp)->compress(records + i * p.record_length);
                // A chunk is closed as soon as it holds chunk points. ends records the cumulative
                // byte end of each chunk in the one buffer.
                if ((*comp)->points_in_chunk() == chunk) {
                    (*comp)->finish_chunk(chunks);
                    ends.push_back(chunks.size());
                }
            }
            // The trailing partial chunk is closed too. For example, 120,000 points in chunks of
            // 50,000 give ends for 50,000, 50,000 and 20,000 points.
            if ((*comp)->points_in_chunk()) {
                (*comp)->finish_chunk(chunks);
                ends.push_back(chunks.size());
            }
            codec_compress_rates.push_back(mpts / std::chrono::duration<double>(Clock::now() - t0).count());
        }
        for (int r = 0; r < runs; ++r) {
            const auto t0 = Clock::now();
            uint64_t at = 0;
            size_t begin = 0;
            for (const size_t end : ends) {
                (*dec)->reset(std::span<const uint8_t>(chunks.data() + begin, end - begin));
                // This repeats the split used when compressing, so the last chunk gets the
                // remainder, 20,000 in the example above.
                const uint64_t n = std::min<uint64_t>(chunk, p.count - at);
                for (uint64_t i = 0; i < n; ++i) {
                    if (!(*dec)->decompress(decoded.data() + (at + i) * p.record_length)) {
                        std::fprintf(stderr, "laz: chunk codec: record %llu does not decode\n",
                                     static_cast<unsigned long long>(at + i));
                        return 1;
                    }
                }
                at += n;
                begin = end;
            }
            codec_decompress_rates.push_back(mpts / std::chrono::duration<double>(Clock::now() - t0).count());
            // The whole decoded buffer is compared with the source records once, after the first
            // timed run.
            if (r == 0 && std::memcmp(decoded.data(), records, decoded.size()) != 0) {
                std::fprintf(stderr, "laz: chunk codec: the round trip differs\n");
                return 1;
            }
        }
    }
    // Prints one JSON object whose rates are the medians over all runs.
    std::printf(
        "{\"points\": %llu, \"pointFormat\": %u, \"recordLength\": %u, \"chunkSize\": %u, \"runs\": %d, "
        "\"lazBytes\": %zu, \"compressMptsPerSec\": %.3f, \"decompressMptsPerSec\": %.3f, "
        "\"compressMptsPerCpuSec\": %.3f, \"decompressMptsPerCpuSec\": %.3f, "
        "\"codecCompressMptsPerSec\": %.3f, \"codecDecompressMptsPerSec\": %.3f}\n",
        static_cast<unsigned long long>(p.count), unsigned(base_format), unsigned(p.record_length), chunk, runs,
        file.size(), median(compress_rates), median(decompress_rates), median(compress_cpu_rates),
        median(decompress_cpu_rates), median(codec_compress_rates), median(codec_decompress_rates));
    return 0;
}

// Registers the command under the name "laz", with its usage text.
const BenchCommand kLaz("laz", "--in FILE.las|FILE.laz --out FILE.laz [--runs N] [--chunk POINTS]", run_laz);

}  // namespace
}  // namespace tevo::bench
