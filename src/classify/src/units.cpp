/*
 * Reads the coordinate-system WKT text from a LAS header and works out how many of the file's
 * length units make one metre. `header_wkt_text` takes the first record with id 2112 whose data is
 * valid UTF-8 and not only NULs, searching VLRs before EVLRs. `units_per_meter_from_wkt` walks the
 * brackets of the PROJCS block to find its own UNIT (not one nested deeper), then reads that
 * unit's second field with the strict `parse_decimal`. It returns the reciprocal, or 1.0 on any
 * failure.
 */
#include <cctype>
#include <charconv>
#include <cmath>

#include "tevo/classify/projection.hpp"
#include "tevo/common/text.hpp"

namespace tevo::classify {

std::string header_wkt_text(const las::Header& header) {
    // Fills `out` and returns true for the first usable record; `out` is untouched when it returns
    // false.
    auto pick = [](const std::vector<las::Vlr>& records, std::string& out) {
        for (const auto& r : records) {
            if (r.record_id != 2112) continue;
            if (!utf8::is_valid(r.data.data(), r.data.size())) continue;
            size_t n = r.data.size();
            while (n > 0 && r.data[n - 1] == 0) --n;
            // A record of nothing but NULs is passed over, so a later record can still be chosen.
            if (n == 0) continue;
            out.assign(reinterpret_cast<const char*>(r.data.data()), n);
            return true;
        }
        return false;
    };
    std::string text;
    // EVLRs are searched only when no VLR qualifies.
    if (pick(header.vlrs, text) || pick(header.evlrs, text)) return text;
    return "";
}

namespace {

// A fixed set of six whitespace characters, the same as the C locale's, so the result does not
// depend on the process locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal number with optional sign, fraction and exponent, nothing else.
bool parse_decimal(std::string_view s, double& out) {
    // Accepts "-.5", "3.", "+2e-3"; rejects "", ".", "1e", "inf", "nan" and any surrounding space.
    if (s.empty()) return false;
    size_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    if (i != s.size()) return false;
    std::string_view body = s;
    // `from_chars` does not accept a leading '+', so it is removed once the grammar check has
    // passed.
    if (body[0] == '+') body.remove_prefix(1);
    auto res = std::from_chars(body.data(), body.data() + body.size(), out);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars leaves `out` alone on overflow; the value is +-inf or +-0.
        out = std::strtod(std::string(body).c_str(), nullptr);
        return true;
    }
    // The whole text must be consumed; the grammar check above already ensures this.
    return res.ec == std::errc() && res.ptr == body.data() + body.size();
}

}  // namespace

double units_per_meter_from_wkt(std::string_view wkt) {
    const size_t start = wkt.find("PROJCS[");
    // Text without a PROJCS block, such as a geographic system, is treated as metres.
    if (start == std::string_view::npos) return 1.0;
    int depth = 0;
    size_t unit_pos = std::string_view::npos;
    for (size_t i = start; i < wkt.size(); ++i) {
        const char c = wkt[i];
        if (c == '[') {
            ++depth;
        } else if (c == ']') {
            --depth;
            // Stops at the bracket that closes PROJCS, so a UNIT that comes after it (for example
            // in a vertical part) is never taken.
            if (depth == 0) break;
        } else if (c == 'U' && depth == 1 && wkt.substr(i, 5) == "UNIT[") {
            unit_pos = i;
        }
    }
    if (unit_pos == std::string_view::npos) return 1.0;
    const size_t comma = wkt.find(',', unit_pos);
    if (comma == std::string_view::npos) return 1.0;
    // The value ends at the next ',' or ']', so UNIT["foot",0.3048,AUTHORITY[...]] gives "0.3048".
    const size_t end = wkt.find_first_of(",]", comma + 1);
    if (end == std::string_view::npos) return 1.0;
    std::string_view value = wkt.substr(comma + 1, end - comma - 1);
    while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
    double v = 0;
    if (!parse_decimal(value, v)) return 1.0;
    // Values within 1e-10 of 1 return exactly 1.0.
    if (std::fabs(v - 1.0) < 1e-10) return 1.0;
    // Zero, negative or non-finite unit values have no meaning as a length
    // unit; such files are treated as metre-based.
    if (!(v > 0) || !std::isfinite(v)) return 1.0;
    // For example, 0.3048 metres per foot gives about 3.2808 file units per metre.
    return 1.0 / v;
}

}  // namespace tevo::classify
