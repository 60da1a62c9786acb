/*
 * Formats floating-point values as text. shortest_digits splits to_chars' shortest round-trip
 * scientific output into a sign, significant digits and a point position, and positional lays
 * these out without an exponent. debug forces a ".0" and switches to exponent form at extreme
 * magnitudes, while fixed prints a set number of decimals. NaN and infinities get fixed words.
 */
#include "tevo/common/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tevo::numfmt {

namespace {

std::string non_finite(double v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

// Shortest round-trip digits and decimal exponent: value = 0.d1d2... x 10^exp10
// is awkward, so take to_chars' scientific form and re-lay it positionally.
struct Digits {
    bool negative = false;
    std::string digits;  // no leading zeros, at least one digit
    int point = 0;       // position of the decimal point from the digits' start
};

template <class F>
Digits shortest_digits(F v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    Digits d;
    size_t i = 0;
    if (s[i] == '-') {
        d.negative = true;
        ++i;
    }
    const size_t e = s.find('e');
    for (; i < e; ++i)
        if (s[i] != '.') d.digits.push_back(s[i]);
    const int exp = std::atoi(s.c_str() + e + 1);
    // Example: 1234.5 prints as "1.2345e+03"; the characters before 'e', minus the point, give
    // "12345", and exponent 3 puts the point after 4 digits.
    d.point = exp + 1;
    // Trailing zeros carry no information ("1e16" has the digit "1" only).
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

std::string positional(const Digits& d, bool force_fraction) {
    std::string out;
    if (d.negative) out.push_back('-');
    const int n = static_cast<int>(d.digits.size());
    // Zero, including negative zero with its sign kept, comes out as "0", or as "0.0" when a
    // fraction is forced.
    if (d.digits == "0") {
        out += force_fraction ? "0.0" : "0";
        return out;
    }
    // Example: 0.00012 has digits "12" and point -3, giving "0.", then three zeros, then "12".
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= n) {
        out += d.digits;
        out.append(static_cast<size_t>(d.point - n), '0');
        if (force_fraction) out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<size_t>(d.point));
        out.push_back('.');
        out.append(d.digits, static_cast<size_t>(d.point), std::string::npos);
    }
    return out;
}

template <class F>
std::string shortest_impl(F v) {
    if (!std::isfinite(v)) return non_finite(static_cast<double>(v));
    return positional(shortest_digits(v), false);
}

}  // namespace

std::string shortest(double v) { return shortest_impl(v); }
std::string shortest(float v) { return shortest_impl(v); }

std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return non_finite(v);
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    // to_chars fails when the fixed form does not fit the 512-byte buffer, and the value then
    // falls back to shortest form.
    if (res.ec != std::errc()) return shortest(v);
    return std::string(buf, res.ptr);
}

std::string debug(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    const double a = std::fabs(v);
    // Nonzero magnitudes of 1e16 and up, or below 1e-4, use exponent form: 1e-5 has the digit "1"
    // and point -4, which prints as "1e-5" with no exponent padding.
    if (a != 0 && (a >= 1e16 || a < 1e-4)) {
        Digits d = shortest_digits(v);
        std::string out;
        if (d.negative) out.push_back('-');
        out.push_back(d.digits[0]);
        if (d.digits.size() > 1) {
            out.push_back('.');
            out.append(d.digits, 1, std::string::npos);
        }
        out += 'e';
        out += std::to_string(d.point - 1);
        return out;
    }
    return positional(shortest_digits(v), true);
}

}  // namespace tevo::numfmt
