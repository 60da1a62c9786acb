/*
 * Reads just enough of a LAS or LAZ file to reach its records and LASzip VLR, generates varied
 * legacy point records, and builds compressed chunks and whole files from them. load_las fills a
 * LasInfo whose bytes, point data offset, point count and LazVlr decode_all then hands to
 * LazRecordReader. plain_copy pairs that file's header and VLRs with the decoded records to give a
 * plain LAS file. compress_chunks is the shared encoder: non_chunked_file wraps its single chunk
 * in padding, and the tests cut records into chunks of chosen sizes.
 */
#include "laz_test_files.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "pointwise.hpp"
#include "tevo/common/bytes.hpp"

namespace tevo::laz::files_testing {

// A missing or unreadable file gives an empty vector, which load_las then reports as not a LAS
// file.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, std::span<const uint8_t> data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The offsets are those of the LAS header: version minor at 25, header size at 94, point data
// offset at 96, VLR count at 100, point format at 104, record length at 105 and the 32-bit point
// count at 107. 227 is the size of the LAS 1.0-1.2 header.
std::string load_las(const std::string& path, LasInfo& out) {
    // The reset comes first, so nothing of an earlier file survives an early error return.
    out = LasInfo{};
    out.bytes = read_file(path);
    const auto& b = out.bytes;
    if (b.size() < 227 || std::memcmp(b.data(), "LASF", 4) != 0) return "not a LAS file: " + path;
    const uint8_t minor = b[25];
    const auto header_size = bytes::load<uint16_t>(&b[94]);
    out.point_data_offset = bytes::load<uint32_t>(&b[96]);
    const auto vlr_count = bytes::load<uint32_t>(&b[100]);
    // The top two bits of the format byte mark compression in LAZ files, and masking them leaves
    // the point format: 0x83 gives 3.
    out.format = b[104] & 0x3F;
    out.record_length = bytes::load<uint16_t>(&b[105]);
    out.point_count = bytes::load<uint32_t>(&b[107]);
    // LAS 1.4 keeps a 64-bit point count at 247. It is used only when nonzero, so a 1.4 file that
    // fills only the legacy count keeps that count.
    if (minor >= 4 && b.size() >= 255) {
        const auto count64 = bytes::load<uint64_t>(&b[247]);
        if (count64) out.point_count = count64;
    }
    // VLRs start right after the header, each with a 54-byte header holding the user id at +2, the
    // record id at +18 and the payload length at +20. The loop stops quietly once a VLR header
    // would pass the end; only a payload past the end is an error.
    size_t p = header_size;
    for (uint32_t i = 0; i < vlr_count && p + 54 <= b.size(); ++i) {
        const std::string user = bytes::fixed_text(&b[p + 2], 16);
        const auto id = bytes::load<uint16_t>(&b[p + 18]);
        const auto len = bytes::load<uint16_t>(&b[p + 20]);
        if (p + 54 + len > b.size()) return "VLR past the end: " + path;
        // If several LASzip VLRs are present, the last one wins.
        if (user == kLazVlrUserId && id == kLazVlrRecordId) {
            auto vlr = LazVlr::parse(std::span<const uint8_t>(&b[p + 54], len));
            if (!vlr) return vlr.error();
            out.laz = *vlr;
        }
        p += 54 + len;
    }
    return {};
}

// kBase holds the record sizes of legacy formats 0-5, so format must lie in that range; format 3
// with 5 extra bytes gives 34 + 5 = 39-byte records. Coordinates, time, colour and wave packet
// state carry over from record to record, so most values change by small steps, with rare jumps.
std::vector<uint8_t> generate_legacy_records(uint8_t format, uint16_t extra, size_t count, uint32_t seed) {
    static constexpr uint16_t kBase[] = {20, 28, 26, 34, 57, 63};
    const size_t size = kBase[format] + extra;
    std::vector<uint8_t> out(size * count);
    std::mt19937_64 rng(seed);
    int32_t x = 1000000, y = -2000000, z = 5000;
    double gps = 400000.0;
    double other_gps = 123.0;
    uint16_t rgb[3] = {1000, 2000, 3000};
    uint8_t ret = 1, nret = 1;
    uint64_t wave_offset = 100000;
    uint32_t wave_size = 256;
    for (size_t i = 0; i < count; ++i) {
        uint8_t* r = &out[i * size];
        // Pulses of 1-5 returns; now and then odd numbering (0 returns).
        if (ret >= nret) {
            nret = static_cast<uint8_t>(1 + rng() % 5);
            ret = 1;
            // One pulse in fifty gets 0 returns. With ret and nret both 0, the next record starts
            // a new pulse at once.
            if (rng() % 50 == 0) nret = 0, ret = 0;
        } else {
            ++ret;
        }
        const uint64_t jump = rng() % 100;
        // The sum is taken in unsigned arithmetic, so it wraps instead of overflowing a signed
        // int.
        const auto wrap_add = [](int32_t a, int64_t d) {
            return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(d));
        };
        // jump 0 (one record in a hundred) moves x by any 32-bit step, jump 1 moves y by up to a
        // million, and jump 2 sets x to within 3 of INT32_MAX.
        x = wrap_add(
            x, jump == 0 ? static_cast<int64_t>(static_cast<int32_t>(rng())) : static_cast<int64_t>(rng() % 201) - 100);
        y = wrap_add(
            y, jump == 1 ? static_cast<int64_t>(rng() % 2000001) - 1000000 : static_cast<int64_t>(rng() % 61) - 30);
        z = wrap_add(z, static_cast<int64_t>(rng() % 41) - 20);
        if (jump == 2) x = INT32_MAX - static_cast<int32_t>(rng() % 4);
        bytes::store<int32_t>(r + 0, x);
        bytes::store<int32_t>(r + 4, y);
        bytes::store<int32_t>(r + 8, z);
        bytes::store<uint16_t>(r + 12, static_cast<uint16_t>(rng() % 3 ? 100 + rng() % 50 : rng()));
        const uint8_t scan_dir = static_cast<uint8_t>((i / 300) & 1);
        const uint8_t edge = rng() % 200 == 0;
        // The return number sits in bits 0-2, the number of returns in bits 3-5, the scan
        // direction in bit 6 and the edge flag in bit 7. Return 2 of 3 with scan_dir 1 gives 2 |
        // 24 | 64 = 90; the scan direction flips every 300 records.
        r[14] = static_cast<uint8_t>((ret & 7) | ((nret & 7) << 3) | (scan_dir << 6) | (edge << 7));
        // Classification is 2 nine times in ten, and 0-31 otherwise.
        r[15] = static_cast<uint8_t>(rng() % 10 ? 2 : rng() % 32);
        // The scan angle cycles through -90..89 with the record index.
        r[16] = static_cast<uint8_t>(static_cast<int8_t>(static_cast<int>(i % 180) - 90));
        r[17] = static_cast<uint8_t>(rng() % 20 ? 0 : rng());
        // The point source id rises by one every 1000 records, with rare random offsets.
        bytes::store<uint16_t>(r + 18, static_cast<uint16_t>(7 + (i / 1000) + (rng() % 500 == 0 ? rng() : 0)));
        size_t at = 20;
        // GPS time follows the 20-byte base record in formats 1, 3, 4 and 5.
        if (format == 1 || format >= 3) {
            const uint64_t t = rng() % 100;
            if (ret != 1) {
                // Returns of a pulse share its time.
            } else if (t < 70) {
                gps += 0.00001 * (1 + rng() % 3);
            } else if (t < 80) {
                std::swap(gps, other_gps);  // an interleaved sequence
            } else if (t < 82) {
                gps += 1e6 * static_cast<double>(rng() % 5);  // a jump
            } else if (t < 83) {
                gps = -gps;
            } else {
                gps += 0.0001 * static_cast<double>(rng() % 1000);
            }
            bytes::store<double>(r + at, gps);
            at += 8;
        }
        // RGB comes after the GPS time when both are present, so at is 28 for format 3 and 20 for
        // format 2.
        if (format == 2 || format == 3 || format == 5) {
            if (rng() % 10 == 0) {
                for (auto& c : rgb) c = static_cast<uint16_t>(rng());
            } else if (rng() % 3 == 0) {
                const auto grey = static_cast<uint16_t>(rgb[0] + rng() % 600 - 300);
                rgb[0] = rgb[1] = rgb[2] = grey;
            } else {
                for (auto& c : rgb) c = static_cast<uint16_t>(c + rng() % 21 - 10);
            }
            for (int c = 0; c < 3; ++c) bytes::store<uint16_t>(r + at + 2 * c, rgb[c]);
            at += 6;
        }
        // The 29-byte wave packet holds a descriptor index, a 64-bit offset, a 32-bit size, a
        // return point location and three direction floats.
        if (format == 4 || format == 5) {
            r[at] = static_cast<uint8_t>(rng() % 10 ? 1 : rng() % 4);
            const uint64_t t = rng() % 8;
            if (t == 0) {
                wave_offset += static_cast<uint64_t>(rng() % 100000) << 20;  // beyond 32 bits
            } else if (t < 5) {
                wave_offset += wave_size;
            } else if (t < 7) {
                wave_offset += rng() % 1000;
            }
            if (rng() % 20 == 0) wave_size = static_cast<uint32_t>(rng() % 1024);
            bytes::store<uint64_t>(r + at + 1, wave_offset);
            bytes::store<uint32_t>(r + at + 9, wave_size);
            bytes::store<float>(r + at + 13, static_cast<float>(rng() % 1000) / 7.0f);
            for (int c = 0; c < 3; ++c) {
                bytes::store<float>(r + at + 17 + 4 * c,
                                    static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 1e-4f);
            }
            at += 29;
        }
        // Extra bytes cycle through the low byte of the record index, a random byte and the
        // constant 42.
        for (uint16_t e = 0; e < extra; ++e) {
            r[at + e] = static_cast<uint8_t>(e % 3 == 0 ? i : (e % 3 == 1 ? rng() : 42));
        }
    }
    return out;
}

// The items are those of items_for_format, with every version set to 1.
std::vector<LazItem> version1_items(uint8_t format, uint16_t extra) {
    auto items = items_for_format(format, extra);
    for (LazItem& item : items) item.version = 1;
    return items;
}

// Records are taken in order, so the sizes in chunk_points must not add up past the record count.
// For chunk_points {3, 2}, records 0-2 form the first chunk and 3-4 the second. chunk_bytes is
// appended to, not cleared.
std::vector<uint8_t> compress_chunks(const LazVlr& vlr, std::span<const uint8_t> records,
                                     const std::vector<size_t>& chunk_points, std::vector<size_t>& chunk_bytes) {
    auto comp = make_pointwise_compressor(vlr, true);
    if (!comp) return {};
    const uint32_t size = vlr.record_size();
    std::vector<uint8_t> out;
    size_t at = 0;
    for (size_t n : chunk_points) {
        for (size_t i = 0; i < n; ++i, ++at) (*comp)->compress(&records[at * size]);
        // A compressor that reports a different point count for a chunk makes the whole result
        // empty.
        if ((*comp)->points_in_chunk() != n) return {};
        const size_t before = out.size();
        (*comp)->finish_chunk(out);
        chunk_bytes.push_back(out.size() - before);
    }
    return out;
}

std::vector<uint8_t> non_chunked_file(const LazVlr& vlr, std::span<const uint8_t> records, size_t offset,
                                      size_t trailer) {
    std::vector<size_t> chunk_bytes;
    // All records go into one chunk, so the file holds a single run of point data and no chunk
    // table.
    const auto run = compress_chunks(vlr, records, {records.size() / vlr.record_size()}, chunk_bytes);
    std::vector<uint8_t> file(offset, 0);
    file.insert(file.end(), run.begin(), run.end());
    // The trailer is filled with 0xEE rather than zeros.
    file.resize(file.size() + trailer, 0xEE);
    return file;
}

// Each read fills the next record_size bytes. The buffer is sized from the reader's record size,
// not from LasInfo::record_length. The first failing read stops decoding and names its record
// index.
std::string decode_all(const LasInfo& laz, std::vector<uint8_t>& records) {
    if (!laz.laz) return "no LASzip record";
    auto reader = LazRecordReader::create(laz.bytes, laz.point_data_offset, *laz.laz, laz.point_count);
    if (!reader) return reader.error();
    const uint32_t size = reader->record_size();
    records.assign(size * laz.point_count, 0);
    for (uint64_t i = 0; i < laz.point_count; ++i) {
        auto s = reader->read(&records[i * size]);
        if (!s) return "record " + std::to_string(i) + ": " + s.error();
    }
    return {};
}

// The header and VLRs are copied up to the point data offset and the records are appended, so the
// stored offset stays valid.
std::vector<uint8_t> plain_copy(const LasInfo& laz, std::span<const uint8_t> records) {
    std::vector<uint8_t> out(laz.bytes.begin(), laz.bytes.begin() + laz.point_data_offset);
    // This clears the compression bits of the point format byte.
    out[104] &= 0x3F;
    // The EVLRs stay behind: the copy ends with the records.
    if (out[25] >= 4 && out.size() >= 247) {
        bytes::store<uint64_t>(&out[235], 0);
        bytes::store<uint32_t>(&out[243], 0);
    }
    out.insert(out.end(), records.begin(), records.end());
    return out;
}

}  // namespace tevo::laz::files_testing
