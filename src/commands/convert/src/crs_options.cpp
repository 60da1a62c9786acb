/*
 * Decodes a JSON value into CrsOptions. The value may be an object with the optional keys
 * sourceEpsg, targetEpsg and verticalEpsg, or an array of exactly three entries in that order.
 * Each entry goes through decode_code, and the first entry that fails to decode ends the call with
 * its error. Any other JSON type fails with the invalid-type text naming "struct CrsOptions".
 */
#include "tevo/convert/crs_options.hpp"

#include <array>

#include "tevo/app/args.hpp"

namespace tevo::convert {

namespace {

constexpr const char* kExpected = "struct CrsOptions";

app::Decoded<std::optional<uint16_t>> decode_code(const app::Json& v) {
    return app::decode_optional(v, app::decode_u16);
}

}  // namespace

Expected<CrsOptions, std::string> decode_crs_options(const app::Json& value) {
    CrsOptions out;
    // Index i names the same member in both branches, whether it comes from kKeys[i] or from array
    // element i.
    std::array<std::optional<uint16_t>*, 3> fields = {&out.source_epsg, &out.target_epsg, &out.vertical_epsg};

    if (value.is_object()) {
        // The three keys in ascending byte order, as the object model visits
        // them; any other member is skipped unread.
        static constexpr std::array<const char*, 3> kKeys = {"sourceEpsg", "targetEpsg", "verticalEpsg"};
        for (size_t i = 0; i < kKeys.size(); ++i) {
            auto it = value.find(kKeys[i]);
            // An absent key leaves that member as CrsOptions default-constructs it.
            if (it == value.end()) continue;
            auto code = decode_code(*it);
            if (!code) return unexpected(std::move(code).error());
            *fields[i] = *code;
        }
        return out;
    }
    if (value.is_array()) {
        const size_t n = value.size();
        // At most three elements are decoded, and a decode error is reported before any length
        // error. For example, [1, 2] fills two members and then fails with the short-length text,
        // while a four-element array decodes three and then fails with the long-length text.
        for (size_t i = 0; i < n && i < fields.size(); ++i) {
            auto code = decode_code(value[i]);
            if (!code) return unexpected(std::move(code).error());
            *fields[i] = *code;
        }
        if (n < fields.size()) return unexpected(app::invalid_length_text(n, "struct CrsOptions with 3 elements"));
        if (n > fields.size()) return unexpected(app::invalid_length_text(n, "fewer elements in array"));
        return out;
    }
    return unexpected(app::invalid_type_text(value, kExpected));
}

}  // namespace tevo::convert
