#include "gpstime11.hpp"

#include "tevo/common/bytes.hpp"

namespace tevo::laz {

void GpsTime11Compressor::init(const uint8_t* item) { coder_.init(bytes::load<uint64_t>(item)); }

void GpsTime11Compressor::compress(ArithmeticEncoder& enc, const uint8_t* item) {
    coder_.encode(enc, bytes::load<uint64_t>(item));
}

void GpsTime11Decompressor::init(const uint8_t* item) { coder_.init(bytes::load<uint64_t>(item)); }

void GpsTime11Decompressor::decompress(ArithmeticDecoder& dec, uint8_t* item) {
    // Corrupt data that asks for endless switches of sequence leaves the time
    // as it stands; such data soon overruns the chunk, which the chunk's
    // decoder reports.
    coder_.decode(dec);
    bytes::store<uint64_t>(item, coder_.value());
}

}  // namespace tevo::laz
