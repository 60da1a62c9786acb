#include "pointwise_stream.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tevo::laz {

namespace {

// One record's coded items take a few symbols per byte of the record, each
// symbol at most three bytes of code; the margin is several times that.
uint64_t record_margin(uint32_t record_size) { return uint64_t{16} * record_size + 4096; }
constexpr uint64_t kMinWindow = uint64_t{1} << 20;

}  // namespace

Expected<std::unique_ptr<PointwiseStream>, std::string> PointwiseStream::create(
    std::span<const uint8_t> memory, std::shared_ptr<const io::PositionalFile> file, uint64_t begin, uint64_t end,
    const LazVlr& vlr, uint64_t point_count) {
    if (begin >= end) {
        return unexpected(fmt::format("the LAZ point data at offset {} lies outside the file of {} bytes", begin, end));
    }
    auto dec = make_pointwise_decompressor(vlr);
    if (!dec) return unexpected(std::move(dec).error());
    std::unique_ptr<PointwiseStream> s(new PointwiseStream());
    s->memory_ = memory;
    s->file_ = std::move(file);
    s->begin_ = begin;
    s->end_ = end;
    s->count_ = point_count;
    s->record_size_ = vlr.record_size();
    s->margin_ = record_margin(s->record_size_);
    s->dec_ = std::move(*dec);
    s->record_.resize(s->record_size_);
    return s;
}

Status PointwiseStream::start() {
    decoded_ = 0;
    window_start_ = begin_;
    if (!file_) {
        window_end_ = end_;
        dec_->reset(memory_.subspan(static_cast<size_t>(begin_), static_cast<size_t>(end_ - begin_)));
        return {};
    }
    window_end_ = begin_;
    window_.clear();
    dec_->reset({});
    return ensure_window();
}

Status PointwiseStream::ensure_window() {
    const uint64_t at = begin_ + dec_->bytes_used();
    if (window_end_ >= end_ || window_end_ - at >= margin_) return {};
    const uint64_t len = std::min(std::max(kMinWindow, 4 * margin_), end_ - at);
    window_.resize(static_cast<size_t>(len));
    auto got = file_->read_at(at, window_.data(), window_.size());
    if (!got) return unexpected(std::move(got).error());
    // A file cut short while it is read ends where its bytes end.
    if (*got < len) end_ = at + *got;
    window_.resize(*got);
    window_start_ = at;
    window_end_ = at + *got;
    if (decoded_ == 0) {
        dec_->reset(window_);
    } else {
        dec_->continue_in(window_);
    }
    return {};
}

Status PointwiseStream::decode_one() {
    if (file_) {
        if (auto s = ensure_window(); !s) return s;
    }
    ++decoded_;
    return dec_->decompress(record_.data());
}

void PointwiseStream::validate() {
    validated_ = true;
    Status s = start();
    uint64_t i = 0;
    for (; s && i < count_; ++i) s = decode_one();
    if (!s) {
        damaged_ = true;
        good_ = i - (i > 0 ? 1 : 0);
        damage_ = std::move(s).error();
    } else if (begin_ + dec_->bytes_used() != end_) {
        // Every record decoded, but the run does not end with the point data:
        // the bytes were not what the encoder wrote.
        damaged_ = true;
        good_ = count_;
    }
    if (!damaged_) {
        if (auto r = start(); !r) {
            damaged_ = true;
            good_ = 0;
            damage_ = std::move(r).error();
        }
    }
}

const uint8_t* PointwiseStream::next(std::string& error) {
    if (!validated_) validate();
    const uint64_t i = served_++;
    if (lost_) {
        error = kLazCorruptChunk;
        return nullptr;
    }
    if (damaged_) {
        if (i < good_) {
            error = kLazCorruptChunk;
        } else if (i == good_) {
            error = damage_;
        } else {
            lost_ = true;
            error = kLazCorruptChunk;
        }
        return nullptr;
    }
    // Validated: only a file changed since then can fail here.
    if (auto s = decode_one(); !s) {
        lost_ = true;
        error = std::move(s).error();
        return nullptr;
    }
    return record_.data();
}

}  // namespace tevo::laz
