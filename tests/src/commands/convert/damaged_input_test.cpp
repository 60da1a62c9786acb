// convert_file on damaged copies of generated corridor files (tevo-bench
// gen): a run keeps only points that are in its input, and says how many it
// skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>

#include "convert_test_support.hpp"
#include "scene/scene.hpp"
#include "support/oracle.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/las/reader.hpp"
#include "tevo/laz/laz.hpp"
#include "tevo/pipeline/progress.hpp"

namespace tevo::convert {
namespace {

using app::Json;
using testing::convert;

// Reads the whole file as raw bytes, so damage can be applied in memory before a copy is written.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Generates a LAZ corridor scene; the path carries format and point count, so each combination
// gets its own file in dir.
std::string generate(const std::string& dir, uint8_t format, uint64_t points) {
    const std::string path = dir + "/gen" + std::to_string(format) + "_" + std::to_string(points) + ".laz";
    bench::scene::SceneOptions options;
    options.points = points;
    options.format = format;
    auto s = bench::scene::generate(options, path, "");
    EXPECT_TRUE(s) << s.error();
    return path;
}

// Where each chunk of a LAZ file starts, and its length.
std::vector<std::pair<size_t, size_t>> chunks_of(const std::vector<uint8_t>& file, laz::LazVlr* vlr_out = nullptr) {
    // The value at byte 96 is used as the point data offset. The first 8 bytes there hold the
    // chunk table offset, so the first chunk starts 8 bytes further on.
    const uint32_t offset = bytes::load<uint32_t>(&file[96]);
    // The bytes go to a scratch file because las::Reader opens by path; only the header's point
    // count and LAZ record are taken from it.
    const std::string path = testing::scratch_dir("convert_damaged_input_chunks") + "/chunks_of.laz";
    write_bytes(path, file);
    auto reader = las::Reader::open(path);
    EXPECT_TRUE(reader) << reader.error();
    const uint64_t count = reader->header().number_of_points;
    std::optional<laz::LazVlr> vlr;
    for (const auto& v : reader->header().vlrs)
        if (v.record_id == laz::kLazVlrRecordId) vlr = *laz::LazVlr::parse(v.data);
    EXPECT_TRUE(vlr.has_value());
    if (vlr_out) *vlr_out = *vlr;
    // The chunk table comes from LazRecordReader over the in-memory bytes. Chunks lie back to
    // back, so each start is the previous start plus its byte count.
    auto laz = laz::LazRecordReader::create(file, offset, *vlr, count);
    EXPECT_TRUE(laz) << laz.error();
    std::vector<std::pair<size_t, size_t>> out;
    size_t at = offset + 8;
    for (const auto& e : laz->chunk_table()) {
        out.emplace_back(at, e.byte_count);
        at += e.byte_count;
    }
    return out;
}

// What identifies a point of the corridor; with `xyz` its coordinates too
// (to the millimetre of the files' scale).
using PointKey = std::tuple<int64_t, int64_t, int64_t, uint16_t, double, uint8_t, uint8_t, uint16_t, uint16_t>;
// Coordinates are rounded to thousandths, or zeroed when xyz is false, so reprojected outputs are
// matched on attributes alone. A missing GPS time becomes -1 and missing colour a red of 0.
PointKey key_of(const las::Point& p, bool xyz) {
    const auto mm = [&](double v) { return xyz ? static_cast<int64_t>(std::llround(v * 1000)) : 0; };
    return {mm(p.x),
            mm(p.y),
            mm(p.z),
            p.intensity,
            p.gps_time.value_or(-1),
            p.classification,
            p.user_data,
            p.color ? p.color->red : uint16_t{0},
            p.point_source_id};
}

// Every point of the undamaged source, keyed the same way as the output's, so membership tests
// compare like with like.
std::set<PointKey> keys_of_input(const std::string& path, bool xyz) {
    std::set<PointKey> out;
    auto reader = las::Reader::open(path);
    EXPECT_TRUE(reader) << reader.error();
    las::Point p;
    while (reader->read_into(p) == las::ReadStatus::Point) out.insert(key_of(p, xyz));
    return out;
}

// The output's points that are not among the input's, and how many it holds.
std::pair<uint64_t, uint64_t> foreign_and_total(const std::string& output, const std::set<PointKey>& input, bool xyz) {
    // Reads every output point at all levels and bounds; a reader or iterator error is recorded as
    // a failure and ends the count.
    auto reader = copc::CopcReader::open(output);
    EXPECT_TRUE(reader);
    if (!reader) return {0, 0};
    auto it = reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    EXPECT_TRUE(it);
    uint64_t foreign = 0, total = 0;
    las::Point p;
    for (;;) {
        auto more = it->next(p);
        EXPECT_TRUE(more) << copc::describe_copc_error(more.error());
        if (!more || !*more) break;
        ++total;
        // Counts points whose key is absent from the input set; a duplicate of an input point is
        // not foreign.
        foreign += input.count(key_of(p, xyz)) == 0;
    }
    return {foreign, total};
}

TEST(ConvertDamagedInput, KeepsOnlyInputPointsAndReportsWhatItSkipped) {
    const std::string dir = testing::scratch_dir("convert_damaged_input");
    const std::string big7 = generate(dir, 7, 300000);  // six chunks of 50,000
    const std::string big1 = generate(dir, 1, 300000);
    const std::string tiny7 = generate(dir, 7, 20);
    const std::string one_chunk7 = generate(dir, 7, 50000);
    // The tiny file must stay small so that a header claiming 2^40 points far exceeds what it
    // holds.
    ASSERT_LT(std::filesystem::file_size(tiny7), 2000u);

    using Damage = std::function<void(std::vector<uint8_t>&)>;
    // k is zero-based: flip_mid_chunk(2) damages the third chunk at its middle byte.
    const auto flip_mid_chunk = [](size_t k) -> Damage {
        return [k](std::vector<uint8_t>& f) {
            const auto c = chunks_of(f)[k];
            f[c.first + c.second / 2] ^= 0x5A;
        };
    };
    const auto cut_at = [](size_t n) -> Damage { return [n](std::vector<uint8_t>& f) { f.resize(n); }; };
    // A byte in the intensity layer of chunk k: the bounds scan decodes only
    // the coordinates.
    const auto flip_intensity = [](size_t k) -> Damage {
        return [k](std::vector<uint8_t>& f) {
            laz::LazVlr vlr;
            const auto c = chunks_of(f, &vlr)[k];
            ASSERT_EQ(vlr.items.size(), 2u);  // Point14 (9 layers) and RGB14 (1)
            // Skips the chunk's leading record and 4 more bytes to reach the layer sizes.
            // Intensity starts after the ten 4-byte sizes plus the four layers before it, and its
            // length is the fifth size.
            const size_t sizes = c.first + vlr.record_size() + 4;
            size_t intensity = sizes + 4 * 10;
            for (size_t layer = 0; layer < 4; ++layer) intensity += bytes::load<uint32_t>(&f[sizes + 4 * layer]);
            const uint32_t length = bytes::load<uint32_t>(&f[sizes + 4 * 4]);
            // The layer must exceed 100 bytes, so its middle byte lies well inside it.
            ASSERT_GT(length, 100u);
            f[intensity + length / 2] ^= 0x5A;
        };
    };
    // The chunk table's bytes zeroed from `from` bytes into it up to the
    // extended records behind it (or the end), optionally with its offset.
    const auto zero_table = [](size_t from, bool offset_too) -> Damage {
        return [from, offset_too](std::vector<uint8_t>& f) {
            // The int64 at the point data offset gives where the chunk table starts.
            const uint32_t data = bytes::load<uint32_t>(&f[96]);
            const auto table = static_cast<size_t>(bytes::load<int64_t>(&f[data]));
            size_t end = f.size();
            // When the byte at 25 is at least 4 and the 64-bit value at 235 lies past the table,
            // zeroing stops there.
            if (f[25] >= 4 && bytes::load<uint64_t>(&f[235]) > table) end = bytes::load<uint64_t>(&f[235]);
            std::fill(f.begin() + static_cast<ptrdiff_t>(table + from), f.begin() + static_cast<ptrdiff_t>(end), 0);
            if (offset_too) bytes::store<int64_t>(&f[data], 0);
        };
    };
    const auto cut_to_percent = [](size_t percent) -> Damage {
        return [percent](std::vector<uint8_t>& f) { f.resize(f.size() * percent / 100); };
    };
    struct Case {
        const char* name;
        std::string source;
        Damage damage;
        Json crs;
        std::string error;    // empty: the run succeeds
        uint64_t points;      // in the output
        uint32_t warning_at;  // percent of the warning event
    };
    // A 700,000-byte cut keeps one full chunk of 50,000, while a cut at 200,000 falls inside the
    // first chunk and leaves none. Damage the bounds scan skips is met later, at 95 or 93 percent
    // rather than 12. Rows with unusable tables keep all 300,000 points, so their warning_at of 0
    // is never compared.
    const Case cases[] = {
        {"a byte flipped in the middle of chunk 3", big7, flip_mid_chunk(2), nullptr, "", 250000, 12},
        {"the same, pointwise (format 1)", big1, flip_mid_chunk(2), nullptr, "", 250000, 12},
        {"cut at 700,000 bytes", big7, cut_at(700000), nullptr, "", 50000, 12},
        {"a header claiming 2^40 points on a 1 KB file", tiny7,
         [](std::vector<uint8_t>& f) { bytes::store<uint64_t>(&f[247], uint64_t{1} << 40); }, nullptr, "", 20, 12},
        {"a byte flipped in chunk 2's intensity layer, which the bounds scan does not decode", big7, flip_intensity(1),
         nullptr, "", 250000, 95},
        {"the same, reprojected into EPSG 3857", big7, flip_intensity(1), Json{{"targetEpsg", 3857}}, "", 250000, 93},
        {"the same in the only chunk of a file", one_chunk7, flip_intensity(0), nullptr,
         "File contains no valid points", 0, 0},
        {"the byte flipped in chunk 3, reprojected into EPSG 3857", big7, flip_mid_chunk(2), Json{{"targetEpsg", 3857}},
         "", 250000, 12},
        {"cut inside the first chunk", big7, cut_at(200000), nullptr, "File contains no valid points", 0, 0},
        // A chunk table that cannot be used: the chunks are read one after another.
        {"the chunk table's entries zeroed, its count kept", big7, zero_table(8, false), nullptr, "", 300000, 0},
        {"the same, pointwise (format 1)", big1, zero_table(8, false), nullptr, "", 300000, 0},
        {"the chunk table and its offset zeroed", big1, zero_table(0, true), nullptr, "", 300000, 0},
        {"the first 60 % of a pointwise file", big1, cut_to_percent(60), nullptr, "", 150000, 12},
    };
    // serial gives each row its own input and output files, so no row overwrites another's
    // results.
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir + "/damaged" + std::to_string(serial) + ".laz";
        const std::string out = dir + "/damaged" + std::to_string(serial++) + ".copc.laz";
        auto bytes = read_bytes(c.source);
        c.damage(bytes);
        write_bytes(in, bytes);

        // A null crs is passed as is; reprojecting rows pass an object holding only targetEpsg
        // 3857.
        auto run = convert(Json{{"inputPath", in}, {"outputPath", out}, {"crs", c.crs}});
        if (!c.error.empty()) {
            EXPECT_EQ(run.answer_text(), "ERR " + c.error);
            continue;
        }
        EXPECT_TRUE(run.result) << run.result.error();
        auto damaged = las::Reader::open(in);
        ASSERT_TRUE(damaged) << damaged.error();
        const uint64_t announced = damaged->header().number_of_points;
        std::vector<Json> warnings;
        // Only messages starting with "Warning: " and ending with "(read error)" count; exactly
        // one must appear when points were lost, and none otherwise.
        for (const auto& e : run.events) {
            const std::string m = e["message"];
            if (m.starts_with("Warning: ") && m.ends_with("(read error)")) warnings.push_back(e);
        }
        // The skipped count is the damaged header's announced total minus the points kept: 300000
        // announced and 250000 kept gives "50000 points skipped". The whole event, percent
        // included, must match its JSON dump exactly.
        const pipeline::ConversionProgress expected{
            in, c.warning_at, 0,
            0,  "converting", "Warning: " + std::to_string(announced - c.points) + " points skipped (read error)"};
        EXPECT_EQ(warnings.size(), c.points == announced ? 0u : 1u);
        if (!warnings.empty()) {
            EXPECT_EQ(warnings[0].dump(), expected.to_json().dump());
        }

        // Coordinates are compared only when no CRS was asked for, since reprojection changes
        // them.
        const bool xyz = c.crs.is_null();
        // Keys come from the undamaged source, so any output point decoded from corrupted bytes
        // shows up as foreign.
        const auto [foreign, total] = foreign_and_total(out, keys_of_input(c.source, xyz), xyz);
        EXPECT_EQ(foreign, 0u);
        EXPECT_EQ(total, c.points);
    }
}

}  // namespace
}  // namespace tevo::convert
