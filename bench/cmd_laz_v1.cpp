// tevo-bench laz-v1: one-thread decoding of the points of a LAS file (point
// formats 0-5) as the first LAZ releases wrote them, version-1 items in
// chunks and in one non-chunked run, beside the version-2 chunks our writers
// write: million points per second, median of several runs, and ratios to
// version 2. Files are read by positioned reads, as the LAS reader does.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pointwise.hpp"
#include "registry.hpp"
#include "stats.hpp"
#include "tevo/las/reader.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kOffset = 8;  // bytes in front of the point data

struct Variant {
    const char* name;
    laz::LazVlr vlr;
    std::string path;
    std::vector<double> rates;
};

// The point data of `records` in chunks of vlr.chunk_size behind the table
// offset, then the table; or, non-chunked, the one run.
std::vector<uint8_t> point_data(const laz::LazVlr& vlr, const std::vector<uint8_t>& records, uint64_t count) {
    auto comp = laz::make_pointwise_compressor(vlr, true);
    if (!comp) return {};
    const bool chunked = vlr.compressor != laz::kCompressorPointwise;
    std::vector<uint8_t> out(kOffset + (chunked ? 8 : 0), 0);
    std::vector<laz::ChunkTableEntry> table;
    for (uint64_t i = 0; i < count; ++i) {
        (*comp)->compress(records.data() + i * vlr.record_size());
        if ((chunked && (*comp)->points_in_chunk() == vlr.chunk_size) || i + 1 == count) {
            const uint64_t points = (*comp)->points_in_chunk();
            const size_t before = out.size();
            (*comp)->finish_chunk(out);
            table.push_back({points, out.size() - before});
        }
    }
    if (chunked) {
        const uint64_t at = out.size();
        for (int b = 0; b < 8; ++b) out[kOffset + b] = static_cast<uint8_t>(at >> (8 * b));
        const auto t = laz::write_chunk_table(table, false);
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

int run_laz_v1(const std::vector<std::string>& args) {
    std::string in_path, dir;
    int runs = 5;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--in") {
            in_path = args[i + 1];
        } else if (args[i] == "--dir") {
            dir = args[i + 1];
        } else if (args[i] == "--runs") {
            runs = std::max(1, std::atoi(args[i + 1].c_str()));
        } else {
            std::fprintf(stderr, "laz-v1: bad argument %s\n", args[i].c_str());
            return 2;
        }
    }
    if (in_path.empty() || dir.empty()) {
        std::fprintf(stderr, "laz-v1: --in FILE.las and --dir DIR are required\n");
        return 2;
    }
    auto reader = las::Reader::open(in_path);
    if (!reader) {
        std::fprintf(stderr, "laz-v1: %s\n", reader.error().c_str());
        return 1;
    }
    const auto stored = reader->header().point_format.to_u8();
    const auto format = static_cast<uint8_t>(stored ? *stored & 0x3F : 0xFF);
    const uint16_t length = reader->header().point_format.len();
    const uint16_t extra = reader->header().point_format.extra_bytes;
    if (format > 5) {
        std::fprintf(stderr, "laz-v1: point format %u has no version-1 items\n", unsigned(format));
        return 1;
    }
    std::vector<uint8_t> records, record(length);
    while (reader->read_raw(record.data()) == las::ReadStatus::Point) {
        records.insert(records.end(), record.begin(), record.end());
    }
    const uint64_t count = records.size() / length;

    auto version1 = laz::items_for_format(format, extra);
    for (auto& item : version1) item.version = 1;
    std::vector<Variant> variants = {
        {"v2Chunked", laz::LazVlr::from_items(laz::items_for_format(format, extra)), "", {}},
        {"v1Chunked", laz::LazVlr::from_items(version1), "", {}},
        {"v1NonChunked", laz::LazVlr::from_items(version1), "", {}},
    };
    variants[2].vlr.compressor = laz::kCompressorPointwise;
    variants[2].vlr.chunk_size = 0;
    std::vector<size_t> sizes;
    for (Variant& v : variants) {
        const auto data = point_data(v.vlr, records, count);
        v.path = dir + "/" + v.name + ".bin";
        std::ofstream(v.path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        sizes.push_back(data.size());
    }
    // Runs alternate between the variants, so that a busy moment of the
    // machine falls on all of them alike.
    std::vector<uint8_t> out(length);
    for (int r = 0; r < runs; ++r) {
        for (Variant& v : variants) {
            const auto t0 = Clock::now();
            auto file = io::PositionalFile::open(v.path);
            if (!file) {
                std::fprintf(stderr, "laz-v1: %s\n", file.error().c_str());
                return 1;
            }
            auto lr = laz::LazRecordReader::open(*file, kOffset, v.vlr, count, 1);
            if (!lr) {
                std::fprintf(stderr, "laz-v1: %s: %s\n", v.name, lr.error().c_str());
                return 1;
            }
            for (uint64_t i = 0; i < count; ++i) {
                // Checked on the first run only, so later runs time decoding alone.
                const bool read = lr->read(out.data()).has_value();
                if (!read || (r == 0 && !std::equal(out.begin(), out.end(), records.begin() + i * length))) {
                    std::fprintf(stderr, "laz-v1: %s: record %llu does not round-trip\n", v.name,
                                 static_cast<unsigned long long>(i));
                    return 1;
                }
            }
            v.rates.push_back(static_cast<double>(count) / 1e6 /
                              std::chrono::duration<double>(Clock::now() - t0).count());
        }
    }
    const double reference = median(variants[0].rates);
    std::string figures;
    for (size_t k = 0; k < variants.size(); ++k) {
        const double m = median(variants[k].rates);
        figures += fmt::format(", \"{}\": {{\"bytes\": {}, \"decodeMptsPerSec\": {:.3f}, \"ratioToV2\": {:.3f}}}",
                               variants[k].name, sizes[k], m, m / reference);
    }
    std::printf("{\"points\": %llu, \"pointFormat\": %u, \"runs\": %d%s}\n", static_cast<unsigned long long>(count),
                unsigned(format), runs, figures.c_str());
    return 0;
}

const BenchCommand kLazV1("laz-v1", "--in FILE.las --dir DIR [--runs N]  version-1 LAZ decode speed", run_laz_v1);

}  // namespace
}  // namespace tevo::bench
