// Little-endian reads and writes of fixed-width values. Every byte layout in
// the project goes through these, never through struct casts.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tevo::bytes {

static_assert(std::endian::native == std::endian::little, "byte helpers assume a little-endian host");

template <class T>
inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
inline void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// Appends a value to a growing byte buffer.
template <class T>
inline void append(std::vector<uint8_t>& out, T v) {
    const size_t n = out.size();
    out.resize(n + sizeof(T));
    std::memcpy(out.data() + n, &v, sizeof(T));
}

inline void append_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

// Writes `text` into a fixed-size field, NUL-filled. Returns false when the
// text is longer than the field.
inline bool append_fixed_text(std::vector<uint8_t>& out, std::string_view text, size_t field) {
    if (text.size() > field) return false;
    append_bytes(out, text.data(), text.size());
    out.resize(out.size() + (field - text.size()), 0);
    return true;
}

// Text of a fixed-size field up to its first NUL byte.
inline std::string fixed_text(const uint8_t* p, size_t field) {
    size_t n = 0;
    while (n < field && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// A bounds-checked little-endian cursor over a byte range. Reading past the end
// sets `failed` and yields zeros, so parsers check once at the end.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    template <class T>
    T read() {
        if (static_cast<size_t>(end_ - p_) < sizeof(T)) {
            failed_ = true;
            p_ = end_;
            return T{};
        }
        T v = load<T>(p_);
        p_ += sizeof(T);
        return v;
    }
    bool read_into(void* dst, size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) {
            failed_ = true;
            p_ = end_;
            std::memset(dst, 0, n);
            return false;
        }
        std::memcpy(dst, p_, n);
        p_ += n;
        return true;
    }
    void skip(size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) {
            failed_ = true;
            p_ = end_;
        } else {
            p_ += n;
        }
    }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    const uint8_t* position() const { return p_; }
    bool failed() const { return failed_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    bool failed_ = false;
};

}  // namespace tevo::bytes
