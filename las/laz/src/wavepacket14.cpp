#include "wavepacket14.hpp"

#include <cstring>

namespace tevo::laz {

namespace wavepacket14 {

Context::Context(bool compress)
    : m_packet_index(256, compress), ic_offset_diff(32), ic_packet_size(32), ic_return_point(32), ic_xyz(32, 3) {
    m_offset_diff.reserve(4);
    for (int i = 0; i < 4; ++i) m_offset_diff.emplace_back(4, compress);
}

void Context::init(const uint8_t* seed, bool compress) {
    m_packet_index.init();
    for (auto& m : m_offset_diff) m.init();
    for (IntegerCompressor* ic : {&ic_offset_diff, &ic_packet_size, &ic_return_point, &ic_xyz}) {
        if (compress) {
            ic->init_compressor();
        } else {
            ic->init_decompressor();
        }
    }
    last_diff_32 = 0;
    sym_last_offset_diff = 0;
    std::memcpy(last, seed, kWavepacket14Size);
    unused = false;
}

}  // namespace wavepacket14

namespace {

struct Packet {
    uint8_t index = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
    int32_t return_point = 0;  // float bits
    int32_t x = 0, y = 0, z = 0;

    static Packet unpack(const uint8_t* p) {
        Packet k;
        k.index = p[0];
        k.offset = bytes::load<uint64_t>(p + 1);
        k.size = bytes::load<uint32_t>(p + 9);
        k.return_point = bytes::load<int32_t>(p + 13);
        k.x = bytes::load<int32_t>(p + 17);
        k.y = bytes::load<int32_t>(p + 21);
        k.z = bytes::load<int32_t>(p + 25);
        return k;
    }
    void pack(uint8_t* p) const {
        p[0] = index;
        bytes::store<uint64_t>(p + 1, offset);
        bytes::store<uint32_t>(p + 9, size);
        bytes::store<int32_t>(p + 13, return_point);
        bytes::store<int32_t>(p + 17, x);
        bytes::store<int32_t>(p + 21, y);
        bytes::store<int32_t>(p + 25, z);
    }
};

}  // namespace

// Context switches follow the reference coder exactly, as for colour.

void Wavepacket14Compressor::create_context(uint32_t ctx, const uint8_t* seed) {
    auto& c = contexts_[ctx];
    if (!c) c = std::make_unique<wavepacket14::Context>(true);
    c->init(seed, true);
}

void Wavepacket14Compressor::init_first_point(const uint8_t* item, uint32_t& context) {
    enc_.reset();
    changed_ = false;
    for (auto& c : contexts_) {
        if (c) c->unused = true;
    }
    current_ = context & 3;
    create_context(current_, item);
}

void Wavepacket14Compressor::compress(const uint8_t* item, uint32_t& context) {
    uint32_t last_ctx = current_;
    if (current_ != context) {
        current_ = context & 3;
        if (!contexts_[current_] || contexts_[current_]->unused) {
            create_context(current_, contexts_[last_ctx]->last);
            last_ctx = current_;
        }
    }
    wavepacket14::Context& m = *contexts_[current_];
    uint8_t* last_bytes = contexts_[last_ctx]->last;
    if (std::memcmp(item, last_bytes, kWavepacket14Size) != 0) changed_ = true;

    enc_.encode_symbol(m.m_packet_index, item[0]);
    const Packet cur = Packet::unpack(item);
    const Packet last = Packet::unpack(last_bytes);
    const auto diff_64 = static_cast<int64_t>(cur.offset - last.offset);
    const auto diff_32 = static_cast<int32_t>(diff_64);
    if (diff_64 == static_cast<int64_t>(diff_32)) {
        if (diff_32 == 0) {
            enc_.encode_symbol(m.m_offset_diff[m.sym_last_offset_diff], 0);
            m.sym_last_offset_diff = 0;
        } else if (diff_32 == static_cast<int32_t>(last.size)) {
            enc_.encode_symbol(m.m_offset_diff[m.sym_last_offset_diff], 1);
            m.sym_last_offset_diff = 1;
        } else {
            enc_.encode_symbol(m.m_offset_diff[m.sym_last_offset_diff], 2);
            m.sym_last_offset_diff = 2;
            m.ic_offset_diff.compress(enc_, m.last_diff_32, diff_32);
            m.last_diff_32 = diff_32;
        }
    } else {
        enc_.encode_symbol(m.m_offset_diff[m.sym_last_offset_diff], 3);
        m.sym_last_offset_diff = 3;
        enc_.write_int64(cur.offset);
    }
    m.ic_packet_size.compress(enc_, static_cast<int32_t>(last.size), static_cast<int32_t>(cur.size));
    m.ic_return_point.compress(enc_, last.return_point, cur.return_point);
    m.ic_xyz.compress(enc_, last.x, cur.x, 0);
    m.ic_xyz.compress(enc_, last.y, cur.y, 1);
    m.ic_xyz.compress(enc_, last.z, cur.z, 2);
    std::memcpy(last_bytes, item, kWavepacket14Size);
}

void Wavepacket14Compressor::write_layer_sizes(std::vector<uint8_t>& out) {
    enc_.done();
    bytes::append<uint32_t>(out, changed_ ? static_cast<uint32_t>(enc_.bytes().size()) : 0u);
}

void Wavepacket14Compressor::write_layers(std::vector<uint8_t>& out) {
    if (changed_) bytes::append_bytes(out, enc_.bytes().data(), enc_.bytes().size());
}

void Wavepacket14Decompressor::create_context(uint32_t ctx, const uint8_t* seed) {
    auto& c = contexts_[ctx];
    if (!c) c = std::make_unique<wavepacket14::Context>(false);
    c->init(seed, false);
}

bool Wavepacket14Decompressor::read_layer_sizes(bytes::Cursor& in) {
    size_ = in.read<uint32_t>();
    return !in.failed();
}

bool Wavepacket14Decompressor::read_layers(bytes::Cursor& in) {
    const uint8_t* data = nullptr;
    if (!layered::take_layer(in, size_, data)) return false;
    if (size_) dec_.init(data, size_);
    return true;
}

void Wavepacket14Decompressor::init_first_point(const uint8_t* item, uint32_t& context) {
    for (auto& c : contexts_) {
        if (c) c->unused = true;
    }
    current_ = context & 3;
    create_context(current_, item);
}

void Wavepacket14Decompressor::decompress(uint8_t* item, uint32_t& context) {
    uint32_t last_ctx = current_;
    if (current_ != context) {
        current_ = context & 3;
        if (!contexts_[current_] || contexts_[current_]->unused) {
            create_context(current_, contexts_[last_ctx]->last);
            last_ctx = current_;
        }
    }
    wavepacket14::Context& m = *contexts_[current_];
    uint8_t* last_bytes = contexts_[last_ctx]->last;
    if (!size_) {
        std::memcpy(item, last_bytes, kWavepacket14Size);
        return;
    }
    const Packet last = Packet::unpack(last_bytes);
    Packet cur;
    cur.index = static_cast<uint8_t>(dec_.decode_symbol(m.m_packet_index));
    m.sym_last_offset_diff = dec_.decode_symbol(m.m_offset_diff[m.sym_last_offset_diff]);
    switch (m.sym_last_offset_diff) {
        case 0:
            cur.offset = last.offset;
            break;
        case 1:
            cur.offset = last.offset + last.size;
            break;
        case 2:
            m.last_diff_32 = m.ic_offset_diff.decompress(dec_, m.last_diff_32);
            cur.offset = last.offset + static_cast<uint64_t>(static_cast<int64_t>(m.last_diff_32));
            break;
        default:
            cur.offset = dec_.read_int64();
            break;
    }
    cur.size = static_cast<uint32_t>(m.ic_packet_size.decompress(dec_, static_cast<int32_t>(last.size)));
    cur.return_point = m.ic_return_point.decompress(dec_, last.return_point);
    cur.x = m.ic_xyz.decompress(dec_, last.x, 0);
    cur.y = m.ic_xyz.decompress(dec_, last.y, 1);
    cur.z = m.ic_xyz.decompress(dec_, last.z, 2);
    cur.pack(item);
    std::memcpy(last_bytes, item, kWavepacket14Size);
}

bool Wavepacket14Decompressor::overrun() const { return size_ && dec_.overrun(); }

}  // namespace tevo::laz
