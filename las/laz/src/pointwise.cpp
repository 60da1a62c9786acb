/*
 * Checks a VLR's item list against the item types, sizes and versions the pointwise codecs
 * support, then builds one field codec per item for each direction and wraps them in chunk codecs.
 * The compressor copies a chunk's first record raw and seeds every field codec from it. Each later
 * record is then encoded item by item into one arithmetic encoder, and finish_chunk emits the raw
 * record followed by the code. The decompressor mirrors this order, so both sides must build their
 * codecs from the same item list, pairing codecs and offsets by index.
 */
#include "pointwise.hpp"

#include <fmt/format.h>

#include <cstring>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "byte10.hpp"
#include "byte10_v1.hpp"
#include "gpstime11.hpp"
#include "gpstime11_v1.hpp"
#include "item_codec.hpp"
#include "point10.hpp"
#include "point10_v1.hpp"
#include "rgb12.hpp"
#include "rgb12_v1.hpp"
#include "wavepacket13.hpp"

namespace tevo::laz {

namespace {

// Version 1 items decode always; they are coded only on request (tests),
// since our writers write version 2.
Status check_item(const LazItem& item, bool version1) {
    const auto fail = [&] {
        return Status(unexpected(fmt::format("unsupported LAZ item: type {}, size {}, version {}",
                                             static_cast<uint16_t>(item.type), item.size, item.version)));
    };
    // Version 2 always passes here and version 1 only when `version1` is set; Wavepacket13 below
    // ignores this and accepts version 1 alone.
    const bool v1_or_v2 = item.version == 2 || (version1 && item.version == 1);
    switch (item.type) {
        case ItemType::Point10: return v1_or_v2 && item.size == kPoint10Size ? Status() : fail();
        case ItemType::GpsTime11: return v1_or_v2 && item.size == kGpsTime11Size ? Status() : fail();
        case ItemType::Rgb12: return v1_or_v2 && item.size == kRgb12Size ? Status() : fail();
        case ItemType::Wavepacket13: return item.version == 1 && item.size == kWavepacket13Size ? Status() : fail();
        // A Byte item may have any nonzero size, which make_fields hands to its codec as the byte
        // count.
        case ItemType::Byte: return v1_or_v2 && item.size > 0 ? Status() : fail();
        default: return fail();
    }
}

Status check_items(const LazVlr& vlr, bool version1) {
    // An empty item list is rejected, since it would give records of no size and no codecs.
    if (vlr.items.empty()) return unexpected(std::string("the laszip vlr lists no items"));
    for (const LazItem& item : vlr.items) {
        if (auto s = check_item(item, version1); !s) return s;
    }
    return {};
}

// The item codecs of one direction, by item and version.
struct Compressors {
    using Base = FieldCompressor;
    using Point10v1 = Point10v1Compressor;
    using Point10v2 = Point10Compressor;
    using GpsTimev1 = GpsTime11v1Compressor;
    using GpsTimev2 = GpsTime11Compressor;
    using Rgbv1 = Rgb12v1Compressor;
    using Rgbv2 = Rgb12Compressor;
    using Wavepacket = Wavepacket13Compressor;
    using Bytev1 = Bytev1Compressor;
    using Bytev2 = ByteCompressor;
};
struct Decompressors {
    using Base = FieldDecompressor;
    using Point10v1 = Point10v1Decompressor;
    using Point10v2 = Point10Decompressor;
    using GpsTimev1 = GpsTime11v1Decompressor;
    using GpsTimev2 = GpsTime11Decompressor;
    using Rgbv1 = Rgb12v1Decompressor;
    using Rgbv2 = Rgb12Decompressor;
    using Wavepacket = Wavepacket13Decompressor;
    using Bytev1 = Bytev1Decompressor;
    using Bytev2 = ByteDecompressor;
};

// Any version other than 1 gets the V2 codec; check_items has already limited versions to 1 or 2.
template <class V1, class V2, class Base, class... Args>
std::unique_ptr<Base> by_version(uint16_t version, Args... args) {
    if (version == 1) return std::make_unique<V1>(args...);
    return std::make_unique<V2>(args...);
}

// One codec per item of the record, for one direction, and the items'
// offsets in the record.
template <class K>
std::vector<std::unique_ptr<typename K::Base>> make_fields(const LazVlr& vlr, std::vector<uint32_t>& offsets) {
    using Base = typename K::Base;
    std::vector<std::unique_ptr<Base>> fields;
    uint32_t offset = 0;
    for (const LazItem& item : vlr.items) {
        switch (item.type) {
            case ItemType::Point10:
                fields.push_back(by_version<typename K::Point10v1, typename K::Point10v2, Base>(item.version));
                break;
            case ItemType::GpsTime11:
                fields.push_back(by_version<typename K::GpsTimev1, typename K::GpsTimev2, Base>(item.version));
                break;
            case ItemType::Rgb12:
                fields.push_back(by_version<typename K::Rgbv1, typename K::Rgbv2, Base>(item.version));
                break;
            // Wavepacket13 has one codec, so its version is not consulted.
            case ItemType::Wavepacket13: fields.push_back(std::make_unique<typename K::Wavepacket>()); break;
            // Only Byte items reach this branch after check_items; their size is passed on as the
            // codec's byte count.
            default:
                fields.push_back(
                    by_version<typename K::Bytev1, typename K::Bytev2, Base>(item.version, uint32_t{item.size}));
                break;
        }
        // Offsets accumulate item sizes: an item of size 20 followed by one of size 8 gives
        // offsets 0 and 20.
        offsets.push_back(offset);
        offset += item.size;
    }
    return fields;
}

class PointwiseChunkCompressor final : public ChunkCompressor {
public:
    explicit PointwiseChunkCompressor(const LazVlr& vlr)
        : record_size_(vlr.record_size()), fields_(make_fields<Compressors>(vlr, offsets_)), first_(record_size_) {}

    void compress(const uint8_t* record) override {
        // The first record is kept raw and only seeds each codec's predictions; nothing is encoded
        // for it.
        if (count_ == 0) {
            std::memcpy(first_.data(), record, record_size_);
            for (size_t i = 0; i < fields_.size(); ++i) fields_[i]->init(record + offsets_[i]);
        } else {
            for (size_t i = 0; i < fields_.size(); ++i) fields_[i]->compress(enc_, record + offsets_[i]);
        }
        ++count_;
    }

    void finish_chunk(std::vector<uint8_t>& out) override {
        // An empty chunk writes nothing, and the encoder is not flushed.
        if (count_ == 0) return;
        // The encoder is flushed before its bytes are copied; reset and count_ = 0 make the next
        // record the raw first record of a fresh chunk.
        enc_.done();
        out.insert(out.end(), first_.begin(), first_.end());
        out.insert(out.end(), enc_.bytes().begin(), enc_.bytes().end());
        enc_.reset();
        count_ = 0;
    }

    uint64_t points_in_chunk() const override { return count_; }

private:
    uint32_t record_size_;
    std::vector<uint32_t> offsets_;  // made with fields_
    std::vector<std::unique_ptr<FieldCompressor>> fields_;
    std::vector<uint8_t> first_;
    ArithmeticEncoder enc_;
    uint64_t count_ = 0;
};

class PointwiseChunkDecompressor final : public PointwiseStreamDecompressor {
public:
    explicit PointwiseChunkDecompressor(const LazVlr& vlr)
        : record_size_(vlr.record_size()), fields_(make_fields<Decompressors>(vlr, offsets_)) {}

    // The decoder itself is only started by the first decompress, once the raw record is known to
    // fit in `data`.
    void reset(std::span<const uint8_t> data) override {
        data_ = data;
        count_ = 0;
        consumed_before_ = 0;
        failed_ = false;
    }

    void continue_in(std::span<const uint8_t> rest) override {
        // Bytes consumed from the earlier piece are kept so that bytes_used still counts from the
        // chunk's start.
        consumed_before_ += dec_.bytes_consumed();
        dec_.continue_in(rest.data(), rest.size());
    }

    Status decompress(uint8_t* record) override {
        // A failure is sticky: every later call fails until reset.
        if (failed_) return unexpected(std::string(kLazCorruptChunk));
        if (count_ == 0) {
            // Data shorter than one record cannot hold the raw first record.
            if (data_.size() < record_size_) {
                failed_ = true;
                return unexpected(std::string(kLazCorruptChunk));
            }
            std::memcpy(record, data_.data(), record_size_);
            for (size_t i = 0; i < fields_.size(); ++i) fields_[i]->init(record + offsets_[i]);
            dec_.init(data_.data() + record_size_, data_.size() - record_size_);
        } else {
            for (size_t i = 0; i < fields_.size(); ++i) fields_[i]->decompress(dec_, record + offsets_[i]);
        }
        ++count_;
        // Overrun is checked after the record is written, so `record` may hold decoded bytes even
        // when an error is returned.
        if (dec_.overrun()) {
            failed_ = true;
            return unexpected(std::string(kLazCorruptChunk));
        }
        return {};
    }

    uint64_t bytes_used() const override {
        // For example, with 34-byte records, 100 bytes consumed from an earlier piece and 20 from
        // the current one, this gives 154; it is 0 before the first record.
        return count_ == 0 ? 0 : record_size_ + consumed_before_ + dec_.bytes_consumed();
    }

private:
    uint32_t record_size_;
    std::vector<uint32_t> offsets_;  // made with fields_
    std::vector<std::unique_ptr<FieldDecompressor>> fields_;
    std::span<const uint8_t> data_;
    ArithmeticDecoder dec_;
    uint64_t consumed_before_ = 0;  // by the decoder, before its current bytes
    uint64_t count_ = 0;
    bool failed_ = false;
};

}  // namespace

Expected<std::unique_ptr<ChunkCompressor>, std::string> make_pointwise_compressor(const LazVlr& vlr, bool version1) {
    if (auto s = check_items(vlr, version1); !s) return unexpected(std::move(s).error());
    return std::unique_ptr<ChunkCompressor>(std::make_unique<PointwiseChunkCompressor>(vlr));
}

Expected<std::unique_ptr<PointwiseStreamDecompressor>, std::string> make_pointwise_decompressor(const LazVlr& vlr) {
    // The decompressor always accepts version-1 items.
    if (auto s = check_items(vlr, true); !s) return unexpected(std::move(s).error());
    return std::unique_ptr<PointwiseStreamDecompressor>(std::make_unique<PointwiseChunkDecompressor>(vlr));
}

}  // namespace tevo::laz
