// Per-item codecs: one object per item of the record (Point10, GpsTime11,
// RGB12, ..., Point14, ...), built by the chunk codecs from the item list.
//
// Pointwise items (compressor 2, item versions 1 and 2) share the chunk's one
// arithmetic coder: the chunk codec stores the chunk's first record raw, hands
// each item its bytes through init(), and codes every further record item by
// item through compress()/decompress().
//
// Layered items (compressor 3, item version 3) own one coder per layer. The
// chunk holds the first record raw, the u32 point count, every item's layer
// sizes (u32 each, items in record order), then every item's layers. The
// record's `context` (the scanner channel, set by Point14) is shared by all
// items of one record.
//
// The layered chunk codecs are made by make_layered_compressor() and
// make_layered_decompressor() in layered.hpp, which ChunkCompressor::create
// and ChunkDecompressor::create call for compressor 3.
#pragma once

#include <cstdint>
#include <vector>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "tevo/common/bytes.hpp"

namespace tevo::laz {

class FieldCompressor {
public:
    virtual ~FieldCompressor() = default;
    // The chunk's first record (stored raw by the chunk codec): resets the
    // models and seeds the predictions.
    virtual void init(const uint8_t* item) = 0;
    virtual void compress(ArithmeticEncoder& enc, const uint8_t* item) = 0;
};

class FieldDecompressor {
public:
    virtual ~FieldDecompressor() = default;
    virtual void init(const uint8_t* item) = 0;
    virtual void decompress(ArithmeticDecoder& dec, uint8_t* item) = 0;
};

class LayeredFieldCompressor {
public:
    virtual ~LayeredFieldCompressor() = default;
    // The chunk's first record: resets the layers and seeds the predictions.
    virtual void init_first_point(const uint8_t* item, uint32_t& context) = 0;
    virtual void compress(const uint8_t* item, uint32_t& context) = 0;
    // After the chunk's last record: finishes the layers and appends their
    // byte counts (u32 each).
    virtual void write_layer_sizes(std::vector<uint8_t>& out) = 0;
    // Appends the layers' bytes in the order of their sizes.
    virtual void write_layers(std::vector<uint8_t>& out) = 0;
};

class LayeredFieldDecompressor {
public:
    virtual ~LayeredFieldDecompressor() = default;
    // Reads this item's layer sizes; false when the chunk's bytes run out.
    virtual bool read_layer_sizes(bytes::Cursor& in) = 0;
    // Takes this item's layers from the chunk's memory (which outlives the
    // chunk's decoding) and starts their decoders; false when truncated.
    virtual bool read_layers(bytes::Cursor& in) = 0;
    virtual void init_first_point(const uint8_t* item, uint32_t& context) = 0;
    virtual void decompress(uint8_t* item, uint32_t& context) = 0;
    // True once any layer's decoder read past its bytes (corrupt chunk).
    virtual bool overrun() const = 0;
    // After the chunk's last record: every layer that was decoded used its
    // bytes exactly. The coder's closing bytes are exactly the ones its
    // decoder reads ahead, so a layer left partly unread, like one read past
    // its end, marks a chunk whose records cannot be trusted.
    virtual bool layers_used_exactly() const = 0;
};

}  // namespace tevo::laz
