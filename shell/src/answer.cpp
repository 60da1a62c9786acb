/*
 * Turns command answers into the JSON text sent back to the page. Byte answers travel as JSON
 * binary values and are written as a list of decimal numbers; every other answer is dumped as
 * compact JSON.
 */
#include "tevo/shell/answer.hpp"

#include <array>
#include <string_view>

namespace tevo::shell {
namespace {

// Each byte's decimal digits, and how many there are.
struct Digits {
    // Up to three digit characters per byte; only the first length[b] of them are used.
    std::array<std::array<char, 3>, 256> text{};
    std::array<std::uint8_t, 256> length{};
    // Filled at compile time: 205 gives "205" with length 3, and 7 gives "7" with length 1.
    constexpr Digits() {
        for (int b = 0; b < 256; ++b) {
            int n = 0;
            if (b >= 100) text[b][n++] = static_cast<char>('0' + b / 100);
            if (b >= 10) text[b][n++] = static_cast<char>('0' + b / 10 % 10);
            text[b][n++] = static_cast<char>('0' + b % 10);
            length[b] = static_cast<std::uint8_t>(n);
        }
    }
};
constexpr Digits kDigits;

// "[1,2,3]" in one allocation of the exact size.
std::string number_list(const std::vector<std::uint8_t>& bytes) {
    // Two brackets, one comma between each pair, then the digits: {7, 205} needs 2 + 1 + 1 + 3 = 7
    // characters, "[7,205]".
    size_t size = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
    for (std::uint8_t b : bytes) size += kDigits.length[b];
    std::string out(size, '\0');
    char* at = out.data();
    *at++ = '[';
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) *at++ = ',';
        const std::uint8_t b = bytes[i];
        for (int d = 0; d < kDigits.length[b]; ++d) *at++ = kDigits.text[b][d];
    }
    *at = ']';
    return out;
}

}  // namespace

app::Json bytes_answer(std::vector<std::uint8_t> bytes) { return app::Json::binary(std::move(bytes)); }

std::string answer_text(const app::Json& answer) {
    if (answer.is_binary()) return number_list(answer.get_binary());
    // Compact output (indent -1); invalid UTF-8 in strings is replaced instead of making dump
    // throw.
    return answer.dump(-1, ' ', false, app::Json::error_handler_t::replace);
}

}  // namespace tevo::shell
