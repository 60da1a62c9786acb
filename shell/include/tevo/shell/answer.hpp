// The JSON text of an answer to the page. Bytes (a file's, an image's RGBA)
// travel as a binary JSON value, one byte a byte, and are written as the list
// of their numbers straight from the bytes: one JSON value per byte would
// cost the process many times the bytes it answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tevo/app/app_handle.hpp"

namespace tevo::shell {

// A binary value of `bytes`, which the page receives as a list of numbers
// 0-255.
app::Json bytes_answer(std::vector<std::uint8_t> bytes);

// The answer's JSON text: a binary value as the list of its numbers, any
// other value as the JSON writer writes it (text that is not UTF-8 becomes
// U+FFFD).
std::string answer_text(const app::Json& answer);

}  // namespace tevo::shell
