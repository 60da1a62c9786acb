/*
 * Builds the chunk codecs for layered (compressor 3) records. The item list is checked and turned
 * into byte offsets, and one item codec per item is made for each direction. The compressor keeps
 * the chunk's first record raw and feeds later records item by item; at the chunk's end it writes
 * the first record, the point count, every item's layer sizes, then every item's layers. The
 * decompressor parses that header on its first call, binds the layers, seeds the items from the
 * first record and then decodes records up to the count. An error is stored and ends the chunk.
 */
#include "layered.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "byte14.hpp"
#include "item_codec.hpp"
#include "point14.hpp"
#include "rgb14.hpp"
#include "tevo/common/bytes.hpp"
#include "wavepacket14.hpp"

namespace tevo::laz {

namespace {

// Display name for error messages; a value outside the listed enumerators falls through to
// "unknown".
const char* item_name(ItemType t) {
    switch (t) {
        case ItemType::Byte: return "Byte";
        case ItemType::Short: return "Short";
        case ItemType::Integer: return "Integer";
        case ItemType::Long: return "Long";
        case ItemType::Float: return "Float";
        case ItemType::Double: return "Double";
        case ItemType::Point10: return "Point10";
        case ItemType::GpsTime11: return "GpsTime11";
        case ItemType::Rgb12: return "RGB12";
        case ItemType::Wavepacket13: return "Wavepacket13";
        case ItemType::Point14: return "Point14";
        case ItemType::Rgb14: return "RGB14";
        case ItemType::RgbNir14: return "RGBNIR14";
        case ItemType::Wavepacket14: return "Wavepacket14";
        case ItemType::Byte14: return "Byte14";
    }
    return "unknown";
}

// Checks one item; empty when the layered codecs handle it.
std::string check_item(const LazItem& item) {
    const std::string what = std::string("LAZ item ") + item_name(item.type) + " (type " +
                             std::to_string(static_cast<unsigned>(item.type)) + ", size " + std::to_string(item.size) +
                             ", version " + std::to_string(item.version) + ")";
    // Byte14 expects its own size, so for it only the version and a nonzero size are checked; an
    // Rgb14 item of size 8, for example, fails the size check.
    uint16_t expected = 0;
    switch (item.type) {
        case ItemType::Point14: expected = kPoint14Size; break;
        case ItemType::Rgb14: expected = 6; break;
        case ItemType::RgbNir14: expected = 8; break;
        case ItemType::Wavepacket14: expected = kWavepacket14Size; break;
        case ItemType::Byte14: expected = item.size; break;
        default: return what + " cannot be part of a layered chunk";
    }
    if (item.version != 3) return what + " is not supported: layered items must be of version 3";
    if (item.size == 0 || item.size != expected) return what + " has an invalid size";
    return {};
}

// Offsets are running sums of the item sizes: Point14 then Rgb14 gives {0, kPoint14Size,
// kPoint14Size + 6}. The first failing item's message is returned.
Expected<std::vector<uint32_t>, std::string> check_items(const LazVlr& vlr) {
    if (vlr.items.empty()) return unexpected(std::string("the LASzip record lists no items"));
    std::vector<uint32_t> offsets;
    uint32_t offset = 0;
    for (const auto& item : vlr.items) {
        if (auto err = check_item(item); !err.empty()) return unexpected(err);
        offsets.push_back(offset);
        offset += item.size;
    }
    // Both chunk codecs take back() as the record size.
    offsets.push_back(offset);  // the record size
    return offsets;
}

// One codec per item of the record, for one direction.
template <class Base, class Point, class Rgb, class Wavepacket, class Byte>
std::vector<std::unique_ptr<Base>> make_items(const LazVlr& vlr) {
    // RGBNIR14 is told apart from RGB14 by the flag. After check_items only Byte14 reaches the
    // default branch, which gets a byte codec of the item's size.
    std::vector<std::unique_ptr<Base>> items;
    for (const auto& item : vlr.items) {
        switch (item.type) {
            case ItemType::Point14: items.push_back(std::make_unique<Point>()); break;
            case ItemType::Rgb14: items.push_back(std::make_unique<Rgb>(false)); break;
            case ItemType::RgbNir14: items.push_back(std::make_unique<Rgb>(true)); break;
            case ItemType::Wavepacket14: items.push_back(std::make_unique<Wavepacket>()); break;
            default: items.push_back(std::make_unique<Byte>(item.size)); break;
        }
    }
    return items;
}

// An item whose layers are located and checked but not decoded: every record
// repeats the item's bytes of the chunk's first record.
class SkippedItem final : public LayeredFieldDecompressor {
public:
    // The wrapped codec still reads its item's sizes and layers. This moves the cursor past them,
    // so the items after it find their own layers.
    SkippedItem(std::unique_ptr<LayeredFieldDecompressor> item, uint16_t size) : item_(std::move(item)), first_(size) {}

    bool read_layer_sizes(bytes::Cursor& in) override { return item_->read_layer_sizes(in); }
    bool read_layers(bytes::Cursor& in) override { return item_->read_layers(in); }
    void init_first_point(const uint8_t* item, uint32_t&) override { std::memcpy(first_.data(), item, first_.size()); }
    void decompress(uint8_t* item, uint32_t&) override { std::memcpy(item, first_.data(), first_.size()); }
    // Its layers are never decoded, so they can neither overrun nor be left unused.
    bool overrun() const override { return false; }
    bool layers_used_exactly() const override { return true; }

private:
    std::unique_ptr<LayeredFieldDecompressor> item_;  // knows the item's layers
    std::vector<uint8_t> first_;
};

// The decompressors of a record's items; for CoordinatesOnly the point
// decodes only its coordinates and the other items are skipped.
std::vector<std::unique_ptr<LayeredFieldDecompressor>> make_decompressors(const LazVlr& vlr, DecodeScope scope) {
    auto items = make_items<LayeredFieldDecompressor, Point14Decompressor, Rgb14Decompressor, Wavepacket14Decompressor,
                            Byte14Decompressor>(vlr);
    // For other scopes the codecs are returned as made.
    if (scope != DecodeScope::CoordinatesOnly) return items;
    for (size_t i = 0; i < items.size(); ++i) {
        if (vlr.items[i].type == ItemType::Point14) {
            // The Point14 codec from make_items is replaced by one constructed with true.
            items[i] = std::make_unique<Point14Decompressor>(true);
        } else {
            items[i] = std::make_unique<SkippedItem>(std::move(items[i]), vlr.items[i].size);
        }
    }
    return items;
}

class LayeredChunkCompressor final : public ChunkCompressor {
public:
    LayeredChunkCompressor(const LazVlr& vlr, std::vector<uint32_t> offsets)
        : offsets_(std::move(offsets)),
          record_size_(offsets_.back()),
          first_(record_size_),
          items_(make_items<LayeredFieldCompressor, Point14Compressor, Rgb14Compressor, Wavepacket14Compressor,
                            Byte14Compressor>(vlr)) {}

    void compress(const uint8_t* record) override {
        // The scanner channel that Point14 sets is handed to the items after
        // it within the same record only; every record starts from channel 0.
        uint32_t context = 0;
        // The first record is kept whole for finish_chunk. It seeds the items instead of being
        // coded.
        if (count_ == 0) {
            std::memcpy(first_.data(), record, record_size_);
            for (size_t i = 0; i < items_.size(); ++i) items_[i]->init_first_point(record + offsets_[i], context);
        } else {
            for (size_t i = 0; i < items_.size(); ++i) items_[i]->compress(record + offsets_[i], context);
        }
        ++count_;
    }

    void finish_chunk(std::vector<uint8_t>& out) override {
        // A chunk with no records writes nothing.
        if (count_ == 0) return;
        bytes::append_bytes(out, first_.data(), record_size_);
        // The count is written as u32.
        bytes::append<uint32_t>(out, static_cast<uint32_t>(count_));
        for (auto& item : items_) item->write_layer_sizes(out);
        for (auto& item : items_) item->write_layers(out);
        // The reset makes the next record start a new chunk through init_first_point.
        count_ = 0;
    }

    uint64_t points_in_chunk() const override { return count_; }

private:
    std::vector<uint32_t> offsets_;
    uint32_t record_size_;
    std::vector<uint8_t> first_;
    std::vector<std::unique_ptr<LayeredFieldCompressor>> items_;
    uint64_t count_ = 0;
};

constexpr const char* kTruncated = "the LAZ chunk is truncated";
constexpr const char* kLayersTooLong = "the LAZ chunk's layers run past its end";
constexpr const char* kTooFewPoints = "the LAZ chunk holds fewer points than requested";
constexpr const char* kCorruptLayer = "the LAZ chunk is corrupt: a layer ends before its points";
constexpr const char* kNoChunk = "no LAZ chunk to decompress";
constexpr const char* kLayerNotUsedUp = "the LAZ chunk is corrupt: a layer's bytes do not match its points";

class LayeredChunkDecompressor final : public ChunkDecompressor {
public:
    LayeredChunkDecompressor(const LazVlr& vlr, std::vector<uint32_t> offsets, DecodeScope scope)
        : offsets_(std::move(offsets)), record_size_(offsets_.back()), items_(make_decompressors(vlr, scope)) {}

    // Only the span is taken here; the header is parsed by the first decompress call.
    void reset(std::span<const uint8_t> data) override {
        data_ = data;
        index_ = 0;
        count_ = 0;
        error_.clear();
        have_chunk_ = true;
        used_ = 0;
    }

    // A layered chunk's length is known once its layer sizes are read: the
    // raw first record, the count, the sizes and the layers themselves.
    uint64_t bytes_used() const override { return used_; }
    // The count is known only once the header is read, so it is 0 before that.
    uint64_t stored_records() const override { return index_ > 0 ? count_ : 0; }

    // Checks in order: a stored error, records left unread, then whether each item used its layers
    // exactly.
    Status check_end() const override {
        if (!error_.empty()) return unexpected(error_);
        if (index_ < count_)
            return unexpected(fmt::format("the LAZ chunk holds {} points, {} were read", count_, index_));
        for (const auto& item : items_) {
            if (!item->layers_used_exactly()) return unexpected(std::string(kLayerNotUsedUp));
        }
        return {};
    }

    Status decompress(uint8_t* record) override {
        if (!have_chunk_) return unexpected(std::string(kNoChunk));
        if (!error_.empty()) return unexpected(error_);
        // The first call per chunk parses the header and returns the first record.
        if (index_ == 0) return start(record);
        // More records were asked for than the chunk's count.
        if (index_ >= count_) return fail(kTooFewPoints);
        uint32_t context = 0;
        for (size_t i = 0; i < items_.size(); ++i) items_[i]->decompress(record + offsets_[i], context);
        for (const auto& item : items_) {
            // Overruns are checked only after every item has decoded, so the record is written
            // before the error is reported.
            if (item->overrun()) return fail(kCorruptLayer);
        }
        ++index_;
        return {};
    }

private:
    // The message is kept, so every later decompress and check_end call returns it again.
    Status fail(const char* what) {
        error_ = what;
        return unexpected(error_);
    }

    // The raw first record, the point count, the layer sizes; the layers are
    // bound in place and every item seeded from the first record.
    Status start(uint8_t* record) {
        bytes::Cursor in(data_.data(), data_.size());
        if (!in.read_into(record, record_size_)) return fail(kTruncated);
        // A short read of the count is caught below through in.failed().
        count_ = in.read<uint32_t>();
        for (auto& item : items_) {
            if (!item->read_layer_sizes(in)) return fail(kTruncated);
        }
        if (in.failed()) return fail(kTruncated);
        // A zero count fails even though the first record was already copied out.
        if (count_ == 0) return fail(kTooFewPoints);
        for (auto& item : items_) {
            if (!item->read_layers(in)) return fail(kLayersTooLong);
        }
        // This counts everything from the chunk's start through the last layer, which is the
        // length bytes_used reports.
        used_ = static_cast<uint64_t>(in.position() - data_.data());
        uint32_t context = 0;
        // The channel starts at 0 for the first record too, as in the compressor.
        for (size_t i = 0; i < items_.size(); ++i) items_[i]->init_first_point(record + offsets_[i], context);
        // The first record counts as read, so the next call decodes record 1.
        index_ = 1;
        return {};
    }

    std::vector<uint32_t> offsets_;
    uint32_t record_size_;
    std::vector<std::unique_ptr<LayeredFieldDecompressor>> items_;
    std::span<const uint8_t> data_;
    uint64_t index_ = 0;
    uint64_t count_ = 0;
    uint64_t used_ = 0;  // the chunk's full length once started, else 0
    std::string error_;
    bool have_chunk_ = false;
};

}  // namespace

Expected<std::unique_ptr<ChunkCompressor>, std::string> make_layered_compressor(const LazVlr& vlr) {
    auto offsets = check_items(vlr);
    if (!offsets) return unexpected(std::move(offsets).error());
    return std::unique_ptr<ChunkCompressor>(std::make_unique<LayeredChunkCompressor>(vlr, std::move(*offsets)));
}

Expected<std::unique_ptr<ChunkDecompressor>, std::string> make_layered_decompressor(const LazVlr& vlr,
                                                                                    DecodeScope scope) {
    auto offsets = check_items(vlr);
    if (!offsets) return unexpected(std::move(offsets).error());
    return std::unique_ptr<ChunkDecompressor>(
        std::make_unique<LayeredChunkDecompressor>(vlr, std::move(*offsets), scope));
}

}  // namespace tevo::laz
