/*
 * Support code for the layered codec tests. It builds item lists and LazVlr values for point
 * formats 6 to 10 with extra bytes, generates seeded records full of edge cases, and packs records
 * into one chunk. It can also measure a chunk's length from its layer sizes, load LAS and LAZ
 * files, and run the laz-perf oracle script through node. load_laz relies on parse_header and on
 * chunk_length, and chunk_length and record_size both assume that the item order matches the byte
 * layout of a record.
 */
#include "layered_test_support.hpp"

#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "layered.hpp"
#include "tevo/common/bytes.hpp"

namespace tevo::laz::testing {

namespace fs = std::filesystem;

// Point14 always comes first, and the other items follow in record order, all at version 3. For
// example, format 10 with 1 extra byte gives 30 + 8 + 29 + 1 = 68 bytes per record.
std::vector<LazItem> layered_items(uint8_t format, uint16_t extra) {
    std::vector<LazItem> items{{ItemType::Point14, 30, 3}};
    if (format == 7) items.push_back({ItemType::Rgb14, 6, 3});
    if (format == 8 || format == 10) items.push_back({ItemType::RgbNir14, 8, 3});
    if (format == 9 || format == 10) items.push_back({ItemType::Wavepacket14, 29, 3});
    if (extra) items.push_back({ItemType::Byte14, extra, 3});
    return items;
}

// Only the item list is set; every other field keeps the default of LazVlr.
LazVlr layered_vlr(uint8_t format, uint16_t extra) {
    LazVlr vlr;
    vlr.items = layered_items(format, extra);
    return vlr;
}

// The record length is the sum of the item sizes. For example, layered_vlr(8, 2) gives 30 + 8 + 2
// = 40, so NIR sits at byte 36 and the extra bytes sit at 38 and 39.
uint32_t record_size(const LazVlr& vlr) {
    uint32_t n = 0;
    for (const auto& i : vlr.items) n += i.size;
    return n;
}

// The same seed always gives the same bytes. Field values carry over from record to record, so
// most fields change in small steps, with rare jumps, resets and special values mixed in.
std::vector<uint8_t> generate_records(uint8_t format, uint16_t extra, size_t count, uint32_t seed) {
    const LazVlr vlr = layered_vlr(format, extra);
    const uint32_t size = record_size(vlr);
    std::vector<uint8_t> out(size * count);
    std::mt19937 rng(seed);
    auto chance = [&](uint32_t one_in) { return rng() % one_in == 0; };
    auto small = [&](int32_t span) { return static_cast<int32_t>(rng() % (2 * span + 1)) - span; };

    int32_t x = 1000000, y = -2000000, z = 500;
    uint8_t r = 1, n = 1, channel = 0, classification = 2, user = 7, class_flags = 0, dir = 0, edge = 0;
    uint16_t intensity = 300, psid = 11;
    int16_t angle = 0;
    double gps = 1.0e5;
    std::vector<double> older{2.0e8};
    uint16_t rgb[3] = {1000, 2000, 3000}, nir = 500;
    uint64_t wave_offset = 1000;
    uint32_t wave_size = 64;

    for (size_t i = 0; i < count; ++i) {
        uint8_t* p = out.data() + i * size;
        // Pulses of returns; new pulses advance the GPS time.
        if (r >= n || chance(40)) {
            n = static_cast<uint8_t>(1 + rng() % 5);
            if (chance(60)) n = static_cast<uint8_t>(rng() % 16);  // invalid counts occur in real files
            // A return count of 0 gets return number 0, so that no record claims a return out of a
            // zero count.
            r = n ? 1 : 0;
            if (chance(150)) {
                // older holds the times of abandoned sequences. The swap below goes back to one of
                // them and leaves the current time in its place.
                older.push_back(gps);
                gps += 3.0e6 * (1 + rng() % 4);  // a jump: new time sequence
            } else if (chance(120) && !older.empty()) {
                std::swap(gps, older[rng() % older.size()]);  // back to an older sequence
            } else {
                gps += 1.0e-5 * (1 + (chance(5) ? rng() % 700 : 0));
            }
        } else {
            // The return number usually moves up by one and sometimes skips ahead. Taking it
            // modulo 16 keeps it within its 4 bits.
            r = static_cast<uint8_t>((r + (chance(30) ? 1 + rng() % 14 : 1)) % 16);
        }
        if (chance(45)) channel = static_cast<uint8_t>(rng() % 4);
        // The addition is done in unsigned arithmetic so that overflow wraps around rather than
        // being undefined.
        auto wrap_add = [](int32_t a, int32_t b) {
            return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
        };
        x = wrap_add(x, small(chance(10) ? 100000 : 300));
        y = wrap_add(y, small(chance(10) ? 100000 : 300));
        z = wrap_add(z, small(chance(4) ? 5000 : 20));
        // Setting x just below INT32_MAX makes the next coordinate difference overflow and wrap.
        if (chance(500)) x = std::numeric_limits<int32_t>::max() - 6 - small(3);  // differences wrap
        if (chance(500)) y = std::numeric_limits<int32_t>::min() + 5;
        if (chance(8)) classification = static_cast<uint8_t>(chance(5) ? rng() % 256 : 1 + rng() % 6);
        if (chance(25)) class_flags = static_cast<uint8_t>(rng() % 16);
        if (chance(15)) dir ^= 1;
        if (chance(100)) edge ^= 1;
        intensity = chance(3) ? static_cast<uint16_t>(rng()) : static_cast<uint16_t>(intensity + small(30));
        if (chance(6)) angle = static_cast<int16_t>(angle + small(chance(10) ? 30000 : 50));
        if (chance(100)) user = static_cast<uint8_t>(rng());
        if (chance(300)) psid = static_cast<uint16_t>(rng());

        double t = gps;
        // Negative zero, zero and NaN times check that the GPS time survives as exact bit
        // patterns.
        if (chance(400)) t = -0.0;
        if (chance(400)) t = 0.0;
        if (chance(700)) t = std::numeric_limits<double>::quiet_NaN();

        bytes::store<int32_t>(p, x);
        bytes::store<int32_t>(p + 4, y);
        bytes::store<int32_t>(p + 8, z);
        bytes::store<uint16_t>(p + 12, intensity);
        // Byte 14 holds the return count in the high nibble and the return number in the low
        // nibble. Both are at most 15.
        p[14] = static_cast<uint8_t>((n << 4) | (r & 0x0F));
        // Byte 15 packs the edge flag in bit 7, the scan direction in bit 6, the channel in bits 4
        // and 5, and the classification flags in the low nibble.
        p[15] = static_cast<uint8_t>((edge << 7) | (dir << 6) | (channel << 4) | class_flags);
        p[16] = classification;
        p[17] = user;
        bytes::store<int16_t>(p + 18, angle);
        bytes::store<uint16_t>(p + 20, psid);
        bytes::store<double>(p + 22, t);
        uint32_t at = 30;

        // RGB follows the 30 point bytes for formats 7, 8 and 10, and NIR comes after RGB for
        // formats 8 and 10.
        if (format == 7 || format == 8 || format == 10) {
            if (chance(3)) {
                for (auto& c : rgb) c = static_cast<uint16_t>(c + small(chance(4) ? 20000 : 200));
            }
            if (chance(5)) rgb[1] = rgb[2] = rgb[0];  // grey
            for (int c = 0; c < 3; ++c) bytes::store<uint16_t>(p + at + 2 * c, rgb[c]);
            at += 6;
            if (format != 7) {
                if (chance(2)) nir = static_cast<uint16_t>(nir + small(chance(5) ? 30000 : 100));
                bytes::store<uint16_t>(p + at, nir);
                at += 2;
            }
        }
        // The wave packet is 29 bytes: one index byte, a 64-bit offset, a 32-bit size and four
        // floats.
        if (format == 9 || format == 10) {
            p[at] = static_cast<uint8_t>(chance(20) ? rng() % 4 : 1);
            if (chance(50)) {
                // Shifting the value left by 33 makes offset differences larger than 32 bits.
                wave_offset = static_cast<uint64_t>(rng()) << 33;  // beyond 32-bit differences
            } else if (chance(5)) {
                wave_offset += static_cast<uint64_t>(rng() % 100000);
            } else if (!chance(4)) {
                wave_offset += wave_size;
            }
            if (chance(10)) wave_size = 32 + rng() % 128;
            bytes::store<uint64_t>(p + at + 1, wave_offset);
            bytes::store<uint32_t>(p + at + 9, wave_size);
            bytes::store<float>(p + at + 13, static_cast<float>(rng() % 5000) * 0.5f);
            bytes::store<float>(p + at + 17, static_cast<float>(small(1000)) * 1e-4f);
            bytes::store<float>(p + at + 21, static_cast<float>(small(1000)) * 1e-4f);
            bytes::store<float>(p + at + 25, -1.0f + static_cast<float>(small(10)) * 1e-4f);
            at += 29;
        }
        for (uint16_t e = 0; e < extra; ++e) {
            // A constant byte, a counter and noisy bytes: zero-size and full layers.
            p[at + e] = e == 0 ? 42 : (e == 1 ? static_cast<uint8_t>(i) : static_cast<uint8_t>(chance(3) ? rng() : 0));
        }
    }
    return out;
}

// All records go into one chunk, and a trailing partial record is ignored. An empty vector comes
// back when the item list is refused.
std::vector<uint8_t> compress_chunk(const LazVlr& vlr, std::span<const uint8_t> records) {
    auto c = make_layered_compressor(vlr);
    if (!c) return {};
    const uint32_t size = record_size(vlr);
    for (size_t off = 0; off + size <= records.size(); off += size) (*c)->compress(records.data() + off);
    std::vector<uint8_t> out;
    (*c)->finish_chunk(out);
    return out;
}

namespace {

// This is the number of 32-bit layer sizes each item adds to a chunk header. For example,
// layered_vlr(7, 2) has 9 + 1 + 2 = 12.
uint32_t layer_count(const LazItem& item) {
    switch (item.type) {
        case ItemType::Point14: return 9;
        case ItemType::RgbNir14: return 2;
        case ItemType::Byte14: return item.size;
        default: return 1;
    }
}

}  // namespace

// A chunk is laid out as the raw first record, a 32-bit point count, the layer sizes, then the
// layer bytes. The result is the header length plus the sum of the sizes, or 0 when the header is
// cut short or the total runs past data. For format 6 the header is 30 + 4 + 36 = 70 bytes.
size_t chunk_length(const LazVlr& vlr, std::span<const uint8_t> data) {
    bytes::Cursor in(data.data(), data.size());
    in.skip(record_size(vlr));
    in.read<uint32_t>();
    // The sum is kept in 64 bits so that large sizes cannot wrap it.
    uint64_t total = 0;
    for (const auto& item : vlr.items) {
        for (uint32_t i = 0; i < layer_count(item); ++i) total += in.read<uint32_t>();
    }
    if (in.failed()) return 0;
    // The bytes consumed so far are the header length.
    const uint64_t len = (data.size() - in.remaining()) + total;
    return len <= data.size() ? static_cast<size_t>(len) : 0;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::span<const uint8_t> data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

namespace {

// Only the LAS header fields that the loaders below need.
struct Header {
    uint16_t header_size = 0;
    uint32_t point_offset = 0;
    uint32_t vlr_count = 0;
    uint8_t format = 0;
    uint16_t record_length = 0;
    uint64_t point_count = 0;
};

std::string parse_header(const std::vector<uint8_t>& b, Header& h) {
    // 227 is the shortest LAS header; anything smaller, or without the LASF signature, is refused.
    if (b.size() < 227 || std::memcmp(b.data(), "LASF", 4) != 0) return "not a LAS file";
    h.header_size = bytes::load<uint16_t>(b.data() + 94);
    h.point_offset = bytes::load<uint32_t>(b.data() + 96);
    h.vlr_count = bytes::load<uint32_t>(b.data() + 100);
    // The high two bits of the format byte are masked off because LAZ files set them to mark
    // compression.
    h.format = b[104] & 0x3F;
    h.record_length = bytes::load<uint16_t>(b.data() + 105);
    h.point_count = bytes::load<uint32_t>(b.data() + 107);
    // For LAS 1.4 (minor version byte 25 at 4 or more), the 64-bit count at offset 247 replaces
    // the 32-bit one whenever it is nonzero.
    if (b[25] >= 4 && b.size() >= 255) {
        const uint64_t big = bytes::load<uint64_t>(b.data() + 247);
        if (big) h.point_count = big;
    }
    return {};
}

}  // namespace

// The file's VLRs are scanned for the LASzip record, and the chunks are then located by walking
// them rather than by reading the chunk table. An empty string means success.
std::string load_laz(const std::string& path, LazFile& f) {
    f.bytes = read_file(path);
    Header h;
    if (auto e = parse_header(f.bytes, h); !e.empty()) return e;
    f.format = h.format;
    f.record_length = h.record_length;
    f.point_count = h.point_count;
    size_t pos = h.header_size;
    bool found = false;
    // Each VLR has a 54-byte header. The loop stops early if that header would run past the end of
    // the file.
    for (uint32_t i = 0; i < h.vlr_count && pos + 54 <= f.bytes.size(); ++i) {
        const uint8_t* v = f.bytes.data() + pos;
        const std::string user = bytes::fixed_text(v + 2, 16);
        const uint16_t id = bytes::load<uint16_t>(v + 18);
        const uint16_t len = bytes::load<uint16_t>(v + 20);
        // The LASzip record is recognised by its user id and record id, and it must fit inside the
        // file.
        if (user == "laszip encoded" && id == 22204 && pos + 54 + len <= f.bytes.size()) {
            bytes::Cursor c(v + 54, len);
            f.vlr.compressor = c.read<uint16_t>();
            f.vlr.coder = c.read<uint16_t>();
            f.vlr.version_major = c.read<uint8_t>();
            f.vlr.version_minor = c.read<uint8_t>();
            f.vlr.version_revision = c.read<uint16_t>();
            f.vlr.options = c.read<uint32_t>();
            f.vlr.chunk_size = c.read<uint32_t>();
            f.vlr.number_of_special_evlrs = c.read<int64_t>();
            f.vlr.offset_to_special_evlrs = c.read<int64_t>();
            const uint16_t items = c.read<uint16_t>();
            f.vlr.items.clear();
            for (uint16_t k = 0; k < items; ++k) {
                LazItem it{};
                it.type = static_cast<ItemType>(c.read<uint16_t>());
                it.size = c.read<uint16_t>();
                it.version = c.read<uint16_t>();
                f.vlr.items.push_back(it);
            }
            if (c.failed()) return "LASzip record truncated";
            found = true;
        }
        // The position advances past every VLR, whether it matched or not.
        pos += 54 + len;
    }
    if (!found) return "no LASzip record";
    // Chunks follow the 8-byte chunk-table offset back to back.
    size_t at = h.point_offset + 8;
    uint64_t points = 0;
    // Chunks are taken until their stored counts reach the header's point count. Each chunk's
    // length comes from chunk_length, and its count is read just after the raw first record.
    while (points < f.point_count) {
        if (at >= f.bytes.size()) return "chunks end before the points";
        const auto rest = std::span<const uint8_t>(f.bytes).subspan(at);
        const size_t len = chunk_length(f.vlr, rest);
        if (len == 0) return "unreadable chunk at " + std::to_string(at);
        const size_t rs = record_size(f.vlr);
        const uint32_t n = bytes::load<uint32_t>(rest.data() + rs);
        f.chunks.push_back({at, len, n});
        points += n;
        at += len;
    }
    return {};
}

// Copies point_count records of record_length bytes, starting at the point offset. The product is
// formed in 64 bits before the bounds check.
std::string load_las_records(const std::string& path, std::vector<uint8_t>& records, uint16_t& record_length) {
    const auto b = read_file(path);
    Header h;
    if (auto e = parse_header(b, h); !e.empty()) return e;
    record_length = h.record_length;
    const uint64_t n = h.point_count * h.record_length;
    if (h.point_offset + n > b.size()) return "point data truncated";
    records.assign(b.begin() + h.point_offset, b.begin() + static_cast<std::ptrdiff_t>(h.point_offset + n));
    return {};
}

int run_lazperf(const std::vector<std::string>& args, std::string& err) {
    // Each argument is single-quoted for the shell, and every quote inside it becomes '\'' (close
    // the quote, add an escaped quote, reopen).
    auto quote = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    // The temporary file is named after the process id, so that separate test processes do not
    // share it.
    const fs::path err_path = fs::temp_directory_path() / ("tevo_lazperf_err_" + std::to_string(::getpid()));
    std::string cmd =
        "node " + quote(std::string(TEVO_LAZ_TEST_DIR) + "/layered_oracle.mjs") + " " + quote(TEVO_ORACLE_DIR);
    for (const auto& a : args) cmd += " " + quote(a);
    // Standard output is discarded and standard error goes to the temporary file, which is read
    // into err and then removed.
    cmd += " >/dev/null 2>" + quote(err_path.string());
    const int status = std::system(cmd.c_str());
    std::ifstream in(err_path);
    std::stringstream ss;
    ss << in.rdbuf();
    err = ss.str();
    fs::remove(err_path);
    // The result is the script's exit code, or -1 when the process did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tevo::laz::testing
