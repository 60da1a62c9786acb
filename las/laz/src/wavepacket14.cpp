/*
 * Codes the wave packet item of the layered point formats into one layer, against the last packet
 * stored for the point's context. Each context has its own models, integer compressors, last
 * offset difference and last offset code, so contexts do not disturb each other's predictions.
 * Packet unpacks the item bytes into fields. The offset is coded through one of four codes; size,
 * return point and the three direction values go through integer compressors. On the decoding
 * side, a layer of size zero means the last packet is copied unchanged.
 */
#include "wavepacket14.hpp"

#include <cstring>

namespace tevo::laz {

namespace wavepacket14 {

// The models are built for compressing or decompressing according to config; ic_xyz has one
// context per direction component.
Context::Context(Config config)
    : compress(config.compress),
      m_packet_index(256, config.compress),
      ic_offset_diff(32),
      ic_packet_size(32),
      ic_return_point(32),
      ic_xyz(32, 3) {
    m_offset_diff.reserve(4);
    for (int i = 0; i < 4; ++i) m_offset_diff.emplace_back(4, config.compress);
}

// Seeding also resets the offset history, so the first code uses model 0 on both sides.
void Context::init(const uint8_t* seed) {
    m_packet_index.init();
    for (auto& m : m_offset_diff) m.init();
    for (IntegerCompressor* ic : {&ic_offset_diff, &ic_packet_size, &ic_return_point, &ic_xyz}) ic->init(compress);
    last_diff_32 = 0;
    sym_last_offset_diff = 0;
    std::memcpy(last, seed, kWavepacket14Size);
    unused = false;
}

}  // namespace wavepacket14

namespace {

using wavepacket14::Context;

// Byte layout: index at 0, offset at 1..8, size at 9..12, return point at 13..16, and x/y/z at
// 17..28.
struct Packet {
    uint8_t index = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
    int32_t return_point = 0;  // float bits
    int32_t xyz[3] = {};

    static Packet unpack(const uint8_t* p) {
        Packet k;
        k.index = p[0];
        k.offset = bytes::load<uint64_t>(p + 1);
        k.size = bytes::load<uint32_t>(p + 9);
        k.return_point = bytes::load<int32_t>(p + 13);
        for (int i = 0; i < 3; ++i) k.xyz[i] = bytes::load<int32_t>(p + 17 + 4 * i);
        return k;
    }
    void pack(uint8_t* p) const {
        p[0] = index;
        bytes::store<uint64_t>(p + 1, offset);
        bytes::store<uint32_t>(p + 9, size);
        bytes::store<int32_t>(p + 13, return_point);
        for (int i = 0; i < 3; ++i) bytes::store<int32_t>(p + 17 + 4 * i, xyz[i]);
    }
};

// How the data offset follows the last packet's: unchanged, just past the
// last packet, a 32-bit difference or, failing those, stored whole. Each code
// is coded in the context of the one before.
enum OffsetCode : uint32_t { kSameOffset, kAfterLastPacket, kOffsetDiff, kWholeOffset };

// Picks one of four models by the previous code, so each code is predicted from the one before.
inline ArithmeticModel& offset_code_model(Context& m) { return m.m_offset_diff[m.sym_last_offset_diff]; }

}  // namespace

void Wavepacket14Compressor::init_first_point(const uint8_t* item, uint32_t& context) {
    layer_.reset();
    contexts_.start(context, item);
}

void Wavepacket14Compressor::compress(const uint8_t* item, uint32_t& context) {
    const auto [m, prev] = contexts_.select(context);
    ArithmeticEncoder& enc = layer_.enc;
    uint8_t* last_bytes = prev.last;
    // The layer counts as changed if any point's bytes differ from the last packet of its context.
    if (std::memcmp(item, last_bytes, kWavepacket14Size) != 0) layer_.changed = true;

    enc.encode_symbol(m.m_packet_index, item[0]);
    const Packet cur = Packet::unpack(item);
    const Packet last = Packet::unpack(last_bytes);
    // Unsigned subtraction wraps, and comparing the 64-bit difference with its 32-bit cast tests
    // whether it fits. Example: with last offset 1000 and size 200, 1200 gives kAfterLastPacket,
    // 1000 kSameOffset, and 900 kOffsetDiff with -100; a jump past 32 bits gives kWholeOffset.
    const auto diff_64 = static_cast<int64_t>(cur.offset - last.offset);
    const auto diff_32 = static_cast<int32_t>(diff_64);
    uint32_t code = kWholeOffset;
    if (diff_64 == static_cast<int64_t>(diff_32)) {
        code =
            diff_32 == 0 ? kSameOffset : (diff_32 == static_cast<int32_t>(last.size) ? kAfterLastPacket : kOffsetDiff);
    }
    enc.encode_symbol(offset_code_model(m), code);
    // Stored so the next point of this context picks its model by this code.
    m.sym_last_offset_diff = code;
    if (code == kOffsetDiff) {
        // Predicted from the context's last difference, which only kOffsetDiff updates.
        m.ic_offset_diff.compress(enc, m.last_diff_32, diff_32);
        m.last_diff_32 = diff_32;
    } else if (code == kWholeOffset) {
        enc.write_int64(cur.offset);
    }
    m.ic_packet_size.compress(enc, static_cast<int32_t>(last.size), static_cast<int32_t>(cur.size));
    m.ic_return_point.compress(enc, last.return_point, cur.return_point);
    for (uint32_t i = 0; i < 3; ++i) m.ic_xyz.compress(enc, last.xyz[i], cur.xyz[i], i);
    // Saved as this context's prediction for its next point.
    std::memcpy(last_bytes, item, kWavepacket14Size);
}

void Wavepacket14Compressor::write_layer_sizes(std::vector<uint8_t>& out) { layer_.write_size(out); }

void Wavepacket14Compressor::write_layers(std::vector<uint8_t>& out) { layer_.write(out); }

bool Wavepacket14Decompressor::read_layer_sizes(bytes::Cursor& in) { return layer_.read_size(in); }

bool Wavepacket14Decompressor::read_layers(bytes::Cursor& in) { return layer_.take(in); }

void Wavepacket14Decompressor::init_first_point(const uint8_t* item, uint32_t& context) {
    contexts_.start(context, item);
}

void Wavepacket14Decompressor::decompress(uint8_t* item, uint32_t& context) {
    const auto [m, prev] = contexts_.select(context);
    ArithmeticDecoder& dec = layer_.dec;
    uint8_t* last_bytes = prev.last;
    // A zero-size layer holds no symbols, so the last packet of the context is copied and no model
    // or history is touched.
    if (!layer_.size) {
        std::memcpy(item, last_bytes, kWavepacket14Size);
        return;
    }
    const Packet last = Packet::unpack(last_bytes);
    Packet cur;
    cur.index = static_cast<uint8_t>(dec.decode_symbol(m.m_packet_index));
    const uint32_t code = dec.decode_symbol(offset_code_model(m));
    m.sym_last_offset_diff = code;
    switch (code) {
        case kSameOffset: cur.offset = last.offset; break;
        case kAfterLastPacket: cur.offset = last.offset + last.size; break;
        case kOffsetDiff:
            m.last_diff_32 = m.ic_offset_diff.decompress(dec, m.last_diff_32);
            // Sign-extended and then added unsigned, so a negative difference moves the offset
            // back.
            cur.offset = last.offset + static_cast<uint64_t>(static_cast<int64_t>(m.last_diff_32));
            break;
        default: cur.offset = dec.read_int64(); break;
    }
    // Decoded in the encoder's order: index, offset code, optional offset data, size, return
    // point, then x, y and z.
    cur.size = static_cast<uint32_t>(m.ic_packet_size.decompress(dec, static_cast<int32_t>(last.size)));
    cur.return_point = m.ic_return_point.decompress(dec, last.return_point);
    for (uint32_t i = 0; i < 3; ++i) cur.xyz[i] = m.ic_xyz.decompress(dec, last.xyz[i], i);
    cur.pack(item);
    // Saved as this context's prediction for its next point.
    std::memcpy(last_bytes, item, kWavepacket14Size);
}

bool Wavepacket14Decompressor::overrun() const { return layer_.overrun(); }

bool Wavepacket14Decompressor::layers_used_exactly() const { return layer_.used_exactly(); }

}  // namespace tevo::laz
