/*
 * Codes the 29-byte wave packet item against the previous point's packet. The descriptor index
 * byte is coded whole. The 64-bit data offset is coded through a 2-bit code modelled by the last
 * code, with extra data for some codes. Packet size, return point and the three direction values
 * are coded as 32-bit integers through integer compressors. reset must run with the first item
 * before any compress or decompress, and both sides keep last_, last_diff_32_ and
 * sym_last_offset_diff_ in step.
 */
#include "wavepacket13.hpp"

#include <cstring>

#include "tevo/common/bytes.hpp"

namespace tevo::laz {

namespace {

// Offsets within the packet after its descriptor index byte.
constexpr int kOffset = 0, kPacketSize = 8, kReturnPoint = 12, kX = 16, kY = 20, kZ = 24;

int32_t ld32(const uint8_t* p) { return bytes::load<int32_t>(p); }

}  // namespace

// Four offset-code models, one per previous code, each with four symbols; ic_xyz_ has three
// contexts, one per direction component.
Wavepacket13State::Wavepacket13State(bool compress)
    : compress_(compress),
      m_packet_index_(256, compress),
      m_offset_diff_{ArithmeticModel(4, compress), ArithmeticModel(4, compress), ArithmeticModel(4, compress),
                     ArithmeticModel(4, compress)},
      ic_offset_diff_(32),
      ic_packet_size_(32),
      ic_return_point_(32),
      ic_xyz_(32, 3) {}

void Wavepacket13State::reset(const uint8_t* item) {
    last_diff_32_ = 0;
    sym_last_offset_diff_ = 0;
    m_packet_index_.init();
    for (auto& m : m_offset_diff_) m.init();
    for (auto* ic : {&ic_offset_diff_, &ic_packet_size_, &ic_return_point_, &ic_xyz_}) {
        if (compress_) {
            ic->init_compressor();
        } else {
            ic->init_decompressor();
        }
    }
    // last_ leaves out the descriptor index byte, so it is copied from item + 1.
    std::memcpy(last_, item + 1, sizeof(last_));
}

void Wavepacket13Compressor::compress(ArithmeticEncoder& enc, const uint8_t* item) {
    enc.encode_symbol(m_packet_index_, item[0]);
    const uint8_t* cur = item + 1;
    const auto offset = bytes::load<uint64_t>(cur + kOffset);
    const auto last_offset = bytes::load<uint64_t>(last_ + kOffset);
    // Unsigned subtraction wraps, so an offset below the last one gives a negative difference
    // after the cast.
    const auto diff64 = static_cast<int64_t>(offset - last_offset);
    const auto diff32 = static_cast<int32_t>(diff64);
    uint32_t sym;
    // Code 0 means the same offset, 1 a difference equal to the last packet size, 2 any other
    // difference that fits 32 bits, and 3 an offset written whole. Example: with last offset 1000
    // and size 200, an offset of 1200 gives 1, 1000 gives 0, and 1500 gives 2 with difference 500.
    if (diff64 == static_cast<int64_t>(diff32)) {
        if (diff32 == 0) {
            sym = 0;
        } else if (diff32 == ld32(last_ + kPacketSize)) {
            sym = 1;
        } else {
            sym = 2;
        }
    } else {
        sym = 3;
    }
    // The model is picked by the previous code, so each code is modelled in the context of the one
    // before.
    enc.encode_symbol(m_offset_diff_[sym_last_offset_diff_], sym);
    if (sym == 2) {
        // Predicted from the last coded difference, which only code 2 updates.
        ic_offset_diff_.compress(enc, last_diff_32_, diff32);
        last_diff_32_ = diff32;
    } else if (sym == 3) {
        enc.write_int64(offset);
    }
    sym_last_offset_diff_ = sym;
    ic_packet_size_.compress(enc, ld32(last_ + kPacketSize), ld32(cur + kPacketSize));
    ic_return_point_.compress(enc, ld32(last_ + kReturnPoint), ld32(cur + kReturnPoint));
    ic_xyz_.compress(enc, ld32(last_ + kX), ld32(cur + kX), 0);
    ic_xyz_.compress(enc, ld32(last_ + kY), ld32(cur + kY), 1);
    ic_xyz_.compress(enc, ld32(last_ + kZ), ld32(cur + kZ), 2);
    std::memcpy(last_, cur, sizeof(last_));
}

void Wavepacket13Decompressor::decompress(ArithmeticDecoder& dec, uint8_t* item) {
    item[0] = static_cast<uint8_t>(dec.decode_symbol(m_packet_index_));
    uint8_t* cur = item + 1;
    const auto last_offset = bytes::load<uint64_t>(last_ + kOffset);
    sym_last_offset_diff_ = dec.decode_symbol(m_offset_diff_[sym_last_offset_diff_]);
    uint64_t offset;
    if (sym_last_offset_diff_ == 0) {
        offset = last_offset;
    } else if (sym_last_offset_diff_ == 1) {
        offset = last_offset + bytes::load<uint32_t>(last_ + kPacketSize);
    } else if (sym_last_offset_diff_ == 2) {
        last_diff_32_ = ic_offset_diff_.decompress(dec, last_diff_32_);
        // The 32-bit difference is sign-extended before the unsigned add, so a negative difference
        // moves the offset back.
        offset = last_offset + static_cast<uint64_t>(static_cast<int64_t>(last_diff_32_));
    } else {
        offset = dec.read_int64();
    }
    bytes::store<uint64_t>(cur + kOffset, offset);
    // Fields are decoded in the encoder's order, each predicted from the same field of the last
    // packet.
    bytes::store<int32_t>(cur + kPacketSize, ic_packet_size_.decompress(dec, ld32(last_ + kPacketSize)));
    bytes::store<int32_t>(cur + kReturnPoint, ic_return_point_.decompress(dec, ld32(last_ + kReturnPoint)));
    bytes::store<int32_t>(cur + kX, ic_xyz_.decompress(dec, ld32(last_ + kX), 0));
    bytes::store<int32_t>(cur + kY, ic_xyz_.decompress(dec, ld32(last_ + kY), 1));
    bytes::store<int32_t>(cur + kZ, ic_xyz_.decompress(dec, ld32(last_ + kZ), 2));
    // Saved as the prediction for the next point.
    std::memcpy(last_, cur, sizeof(last_));
}

}  // namespace tevo::laz
