// Number rendering shared by every user-visible text.
#pragma once

#include <string>

namespace tevo::numfmt {

// Shortest decimal that reads back to the same double, never in exponent
// form: 1000000000000000, 0.01, 1, -0, NaN, inf, -inf.
std::string shortest(double v);
std::string shortest(float v);

// Exactly `decimals` digits after the point ("{:.2}" style texts).
std::string fixed(double v, int decimals);

// Diagnostic form: shortest round-trip digits with at least one fractional
// digit ("1.0", "0.25"); exponent form ("1e16", "1.5e-5") from 1e16 upwards
// and below 1e-4 in magnitude (zero excepted).
std::string debug(double v);

}  // namespace tevo::numfmt
