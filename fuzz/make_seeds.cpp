// Writes the seed corpora of the fuzz targets with our own writers: small
// LAS, LAZ and COPC files of every point format the targets aim at, and one
// LAZ chunk per laz_chunk_fuzz configuration. Small on purpose: the fuzzer
// mutates them fastest. Usage: tevo_fuzz_seeds DIR (makes DIR/laz_chunk,
// DIR/las_reader, DIR/copc_reader).
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "laz_configs.hpp"
#include "pointwise.hpp"
#include "tevo/copc/writer.hpp"
#include "tevo/las/reader.hpp"
#include "tevo/las/writer.hpp"

namespace fs = std::filesystem;
using namespace tevo;

namespace {

// Each failure prints one line to stderr and ends the whole run with status 1, so no later seed is
// written after an error.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tevo_fuzz_seeds: %s\n", what.c_str());
    std::exit(1);
}

// The stream state is checked once after the write; this also catches a file that never opened,
// since writing to an unopened stream sets its fail bit.
void spit(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + p.string());
}

// Formats 6 and above get LAS 1.4 and the older ones 1.2. The bounds enclose every coordinate
// point_for makes (x 1000 to 1099.99, y 2000 to 2099.99, z 0 to 49.99), and a scale of 0.01 stores
// them exactly.
las::Header header_for(uint8_t format, uint16_t extra) {
    las::Header h;
    h.version = format >= 6 ? las::Version{1, 4} : las::Version{1, 2};
    h.point_format = las::Format::for_number(format);
    h.point_format.extra_bytes = extra;
    h.transforms.x = {0.01, 1000};
    h.transforms.y = {0.01, 2000};
    h.transforms.z = {0.01, 0};
    h.system_identifier = "tevo fuzz seeds";
    h.bounds.min = {1000, 2000, 0};
    h.bounds.max = {1100, 2100, 50};
    return h;
}

// Varied enough to reach the predictors' branches: pulses of returns, time
// jumps, colour changes, coordinate jumps.
las::Point point_for(const las::Header& h, uint32_t i) {
    const las::Format& f = h.point_format;
    las::Point p;
    // The multiply wraps modulo 2^32 and scatters neighbouring indices. For example, i = 1 gives k
    // = 2654435761, and k % 10000 = 5761 gives x = 1057.61.
    const uint32_t k = i * 2654435761u;
    p.x = 1000 + (k % 10000) / 100.0;
    p.y = 2000 + ((k >> 8) % 10000) / 100.0;
    p.z = ((k >> 16) % 5000) / 100.0;
    p.intensity = static_cast<uint16_t>(k >> 5);
    p.number_of_returns = static_cast<uint8_t>(1 + i % 3);
    // The return number is always between 1 and number_of_returns. For example, i = 5 gives 3
    // returns, and this is the third.
    p.return_number = static_cast<uint8_t>(1 + (i % p.number_of_returns));
    p.classification = static_cast<uint8_t>(i % 7 == 0 ? 6 : 2);
    p.scan_direction = (i & 1) != 0;
    p.scan_angle = static_cast<float>(static_cast<int>(i % 31) - 15);
    p.user_data = static_cast<uint8_t>(i / 5);
    p.point_source_id = static_cast<uint16_t>(i / 20);
    // The GPS time steps by 0.25 per point and jumps 1000 ahead on every 17th point.
    if (f.has_gps_time) p.gps_time = 1.0e5 + i * 0.25 + (i % 17 == 0 ? 1000.0 : 0.0);
    // Blue follows red's step except when i is a multiple of 5.
    if (f.has_color) p.color = las::Color{uint16_t(i * 300), uint16_t(i * 500), uint16_t(i % 5 ? i * 700 : i * 300)};
    if (f.has_nir) p.nir = static_cast<uint16_t>(i * 11);
    if (f.has_waveform) {
        las::Waveform w;
        w.wave_packet_descriptor_index = 1;
        w.byte_offset_to_waveform_data = 60 + i * 64;
        w.waveform_packet_size_in_bytes = 64;
        w.return_point_waveform_location = 1.5f * static_cast<float>(i % 4);
        p.waveform = w;
    }
    if (f.extra_bytes) {
        p.extra_bytes.resize(f.extra_bytes);
        for (size_t b = 0; b < p.extra_bytes.size(); ++b) p.extra_bytes[b] = static_cast<uint8_t>(i + b * (i / 3));
    }
    return p;
}

// A chunk size of 0 asks for variable chunks, and the loop closes one after every 13th point (i %
// 13 == 12). Points are built from the writer's own header, so they carry the attributes of the
// format it writes.
void write_las(const fs::path& path, uint8_t format, uint16_t extra, uint32_t points, uint32_t chunk) {
    las::Header h = header_for(format, extra);
    las::WriterOptions options;
    options.chunk_size = chunk;
    auto w = las::Writer::create(path.string(), h, options);
    if (!w) fail(w.error());
    for (uint32_t i = 0; i < points; ++i) {
        if (auto s = w->write_point(point_for(w->header(), i)); !s) fail(s.error());
        if (chunk == 0 && i % 13 == 12) (void)w->end_chunk();
    }
    if (auto s = w->close(); !s) fail(s.error());
}

// Reading stops at the first status other than Point, whether that is the end or an error. The
// caller passes the LASzip record's length, which must equal the file's record length.
std::vector<uint8_t> records_of(const fs::path& las_path, uint32_t record_size) {
    auto r = las::Reader::open(las_path.string());
    if (!r) fail(r.error());
    std::vector<uint8_t> out, record(record_size);
    while (r->read_raw(record.data()) == las::ReadStatus::Point) out.insert(out.end(), record.begin(), record.end());
    return out;
}

// Yields point_for(h, 0) through point_for(h, n - 1) once, then reports no more points.
class Points : public copc::PointSource {
public:
    Points(const las::Header& h, uint32_t n) : h_(h), n_(n) {}
    bool next(las::Point& out) override {
        if (i_ == n_) return false;
        out = point_for(h_, i_++);
        return true;
    }

private:
    las::Header h_;
    uint32_t n_, i_ = 0;
};

void write_copc(const fs::path& path, uint8_t format, uint16_t extra, uint32_t points) {
    las::Header h = header_for(format, extra);
    // The version is set to 1.4 whatever the format.
    h.version = {1, 4};
    // COPC files carry their coordinate system as WKT.
    const std::string wkt =
        R"(PROJCS["WGS 84 / UTM zone 33N",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],)"
        R"(PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],)"
        R"(PARAMETER["central_meridian",15],PARAMETER["scale_factor",0.9996],PARAMETER["false_easting",500000],)"
        R"(UNIT["metre",1],AUTHORITY["EPSG","32633"]])";
    // The WKT goes into a LASF_Projection VLR with record id 2112.
    h.vlrs.push_back(las::Vlr{"LASF_Projection", 2112, "", std::vector<uint8_t>(wkt.begin(), wkt.end())});
    auto stream = io::FileWriter::create(path.string());
    if (!stream) fail(stream.error());
    // Small nodes give a hierarchy of several levels in a small file.
    auto w = copc::CopcWriter::begin(std::move(*stream), h, 8, 32);
    if (!w) fail(copc::describe_copc_error(w.error()));
    Points source(h, points);
    // The point count is passed as int32, so seeds must stay under 2^31 points.
    if (auto s = w->write(source, static_cast<int32_t>(points)); !s) fail(copc::describe_copc_error(s.error()));
}

}  // namespace

// The program takes exactly one argument, the output directory.
int main(int argc, char** argv) {
    if (argc != 2) fail("usage: tevo_fuzz_seeds DIR");
    const fs::path dir = argv[1];
    const fs::path chunks = dir / "laz_chunk", files = dir / "las_reader", copcs = dir / "copc_reader";
    const fs::path scratch = dir / "scratch";
    for (const auto& d : {chunks, files, copcs, scratch}) fs::create_directories(d);

    // LAS and LAZ files: fixed chunks of 25 (three chunks), and variable chunks.
    const std::pair<uint8_t, uint16_t> layouts[] = {{0, 0}, {1, 3}, {3, 0}, {6, 0}, {7, 2}, {8, 0}, {10, 1}};
    // Each layout gives three files: 20 plain points; 60 LAZ points in fixed chunks of 25 (25, 25
    // and 10); and 40 points in variable chunks of 13, 13, 13 and 1.
    for (auto [format, extra] : layouts) {
        const std::string stem = fmt::format("f{}e{}", format, extra);
        write_las(files / (stem + ".las"), format, extra, 20, 0);
        write_las(files / (stem + ".laz"), format, extra, 60, 25);
        write_las(files / (stem + "-var.laz"), format, extra, 40, 0);
    }

    // One chunk per configuration, from the records of a plain file.
    for (size_t c = 0; c < fuzz::kLazConfigs.size(); ++c) {
        const auto& config = fuzz::kLazConfigs[c];
        const laz::LazVlr vlr = fuzz::vlr_for(config);
        const fs::path plain = scratch / fmt::format("c{}.las", c);
        write_las(plain, config.format, config.extra_bytes, 40, 0);
        // The records come from a 40-point plain file in the configuration's format and extra
        // bytes.
        const auto records = records_of(plain, vlr.record_size());
        // Version-1 items are coded only through the codec's internal factory.
        auto comp = laz::make_pointwise_compressor(vlr, true);
        // Formats 6 and above replace the pointwise compressor with the layered chunk compressor.
        if (config.format >= 6) comp = laz::ChunkCompressor::create(vlr);
        if (!comp) fail(comp.error());
        // The bound stops before a partial trailing record.
        for (size_t i = 0; i + vlr.record_size() <= records.size(); i += vlr.record_size()) {
            (*comp)->compress(records.data() + i);
        }
        std::vector<uint8_t> chunk;
        (*comp)->finish_chunk(chunk);
        // The first byte is the configuration's index, which laz_chunk_fuzz uses to pick the same
        // kLazConfigs entry. With 27 entries the index always fits in one byte.
        std::vector<uint8_t> seed{static_cast<uint8_t>(c)};
        seed.insert(seed.end(), chunk.begin(), chunk.end());
        spit(chunks / fmt::format("config{:02}", c), seed);
        // The same chunk after its own LASzip record.
        std::vector<uint8_t> with_vlr{config.scope == fuzz::kXyz ? fuzz::kVlrCoordinatesOnly : fuzz::kVlrAllFields};
        const auto v = vlr.serialize();
        with_vlr.insert(with_vlr.end(), v.begin(), v.end());
        with_vlr.insert(with_vlr.end(), chunk.begin(), chunk.end());
        spit(chunks / fmt::format("vlr{:02}", c), with_vlr);
    }

    // Each COPC seed holds 400 points, enough for several hierarchy levels with small nodes.
    for (auto [format, extra] : {std::pair<uint8_t, uint16_t>{6, 0}, {7, 2}, {8, 0}}) {
        write_copc(copcs / fmt::format("f{}e{}.copc.laz", format, extra), format, extra, 400);
    }
    // A five-point file covers a hierarchy with almost nothing in it.
    write_copc(copcs / "tiny.copc.laz", 6, 0, 5);
    // The plain files in scratch exist only to supply records and are removed at the end.
    fs::remove_all(scratch);
    return 0;
}
