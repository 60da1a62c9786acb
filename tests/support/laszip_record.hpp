// Test files in the layouts other LAZ writers use, made from files we have:
// a copy whose LASzip record states another chunk size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tevo::testing {

// Copies the LAS/LAZ file `from` to `to` with the chunk size of its LASzip
// record (a VLR) set to `chunk_size`; returns `to`.
inline std::string with_laszip_chunk_size(const std::string& from, const std::string& to, uint32_t chunk_size) {
    std::ifstream in(from, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto u16 = [&](size_t at) { return static_cast<uint32_t>(b.at(at) | b.at(at + 1) << 8); };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    size_t at = u16(94);  // header size
    const uint32_t vlrs = u32(100);
    bool patched = false;
    for (uint32_t i = 0; i < vlrs && !patched; ++i) {
        const std::string user(reinterpret_cast<const char*>(&b.at(at + 2)),
                               ::strnlen(reinterpret_cast<const char*>(&b.at(at + 2)), 16));
        if ((user == "laszip encoded" || user == "LASzip encoded") && u16(at + 18) == 22204) {
            const size_t field = at + 54 + 12;
            for (int k = 0; k < 4; ++k) b.at(field + k) = static_cast<uint8_t>(chunk_size >> (8 * k));
            patched = true;
        }
        at += 54 + u16(at + 20);
    }
    EXPECT_TRUE(patched) << from << " has no LASzip record among its VLRs";
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    EXPECT_TRUE(out.good()) << to;
    return to;
}

}  // namespace tevo::testing
