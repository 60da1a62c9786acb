#include "pointwise.hpp"

#include <fmt/format.h>

#include <cstring>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "byte10.hpp"
#include "gpstime11.hpp"
#include "item_codec.hpp"
#include "point10.hpp"
#include "rgb12.hpp"
#include "wavepacket13.hpp"

namespace tevo::laz {

namespace {

Status check_item(const LazItem& item) {
    const auto fail = [&] {
        return Status(unexpected(fmt::format("unsupported LAZ item: type {}, size {}, version {}",
                                             static_cast<uint16_t>(item.type), item.size, item.version)));
    };
    switch (item.type) {
        case ItemType::Point10:
            return item.version == 2 && item.size == kPoint10Size ? Status() : fail();
        case ItemType::GpsTime11:
            return item.version == 2 && item.size == kGpsTime11Size ? Status() : fail();
        case ItemType::Rgb12:
            return item.version == 2 && item.size == kRgb12Size ? Status() : fail();
        case ItemType::Wavepacket13:
            return item.version == 1 && item.size == kWavepacket13Size ? Status() : fail();
        case ItemType::Byte:
            return item.version == 2 && item.size > 0 ? Status() : fail();
        default:
            return fail();
    }
}

Status check_items(const LazVlr& vlr) {
    if (vlr.items.empty()) return unexpected(std::string("the laszip vlr lists no items"));
    for (const LazItem& item : vlr.items) {
        if (auto s = check_item(item); !s) return s;
    }
    return {};
}

// One codec per item of the record, for one direction, and the items'
// offsets in the record.
template <class Base, class Point, class GpsTime, class Rgb, class Wavepacket, class Byte>
std::vector<std::unique_ptr<Base>> make_fields(const LazVlr& vlr, std::vector<uint32_t>& offsets) {
    std::vector<std::unique_ptr<Base>> fields;
    uint32_t offset = 0;
    for (const LazItem& item : vlr.items) {
        switch (item.type) {
            case ItemType::Point10: fields.push_back(std::make_unique<Point>()); break;
            case ItemType::GpsTime11: fields.push_back(std::make_unique<GpsTime>()); break;
            case ItemType::Rgb12: fields.push_back(std::make_unique<Rgb>()); break;
            case ItemType::Wavepacket13: fields.push_back(std::make_unique<Wavepacket>()); break;
            default: fields.push_back(std::make_unique<Byte>(item.size)); break;
        }
        offsets.push_back(offset);
        offset += item.size;
    }
    return fields;
}

class PointwiseChunkCompressor final : public ChunkCompressor {
public:
    explicit PointwiseChunkCompressor(const LazVlr& vlr)
        : record_size_(vlr.record_size()),
          fields_(make_fields<FieldCompressor, Point10Compressor, GpsTime11Compressor, Rgb12Compressor,
                              Wavepacket13Compressor, ByteCompressor>(vlr, offsets_)),
          first_(record_size_) {}

    void compress(const uint8_t* record) override {
        if (count_ == 0) {
            std::memcpy(first_.data(), record, record_size_);
            for (size_t i = 0; i < fields_.size(); ++i) fields_[i]->init(record + offsets_[i]);
        } else {
            for (size_t i = 0; i < fields_.size(); ++i) fields_[i]->compress(enc_, record + offsets_[i]);
        }
        ++count_;
    }

    void finish_chunk(std::vector<uint8_t>& out) override {
        if (count_ == 0) return;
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

class PointwiseChunkDecompressor final : public ChunkDecompressor {
public:
    explicit PointwiseChunkDecompressor(const LazVlr& vlr)
        : record_size_(vlr.record_size()),
          fields_(make_fields<FieldDecompressor, Point10Decompressor, GpsTime11Decompressor, Rgb12Decompressor,
                              Wavepacket13Decompressor, ByteDecompressor>(vlr, offsets_)) {}

    void reset(std::span<const uint8_t> data) override {
        data_ = data;
        count_ = 0;
        failed_ = false;
    }

    Status decompress(uint8_t* record) override {
        if (failed_) return unexpected(std::string(kLazCorruptChunk));
        if (count_ == 0) {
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
        if (dec_.overrun()) {
            failed_ = true;
            return unexpected(std::string(kLazCorruptChunk));
        }
        return {};
    }

    uint64_t bytes_used() const override { return count_ == 0 ? 0 : record_size_ + dec_.bytes_consumed(); }

private:
    uint32_t record_size_;
    std::vector<uint32_t> offsets_;  // made with fields_
    std::vector<std::unique_ptr<FieldDecompressor>> fields_;
    std::span<const uint8_t> data_;
    ArithmeticDecoder dec_;
    uint64_t count_ = 0;
    bool failed_ = false;
};

}  // namespace

Expected<std::unique_ptr<ChunkCompressor>, std::string> make_pointwise_compressor(const LazVlr& vlr) {
    if (auto s = check_items(vlr); !s) return unexpected(std::move(s).error());
    return std::unique_ptr<ChunkCompressor>(std::make_unique<PointwiseChunkCompressor>(vlr));
}

Expected<std::unique_ptr<ChunkDecompressor>, std::string> make_pointwise_decompressor(const LazVlr& vlr) {
    if (auto s = check_items(vlr); !s) return unexpected(std::move(s).error());
    return std::unique_ptr<ChunkDecompressor>(std::make_unique<PointwiseChunkDecompressor>(vlr));
}

}  // namespace tevo::laz
