// Decoding of command arguments with the bridge's rejection texts. A command
// takes its arguments from one JSON object; every fault in one argument
// rejects the call with
//   "invalid args `KEY` for command `COMMAND`: DESCRIPTION"
// where DESCRIPTION is "command COMMAND missing required key KEY" for an
// absent required key, and otherwise the JSON reader's description of the
// fault ("invalid type: integer `5`, expected a string", "missing field `x`").
//
// Two levels:
//  - value decoders (`decode_string`, `decode_u16`, `decode_array`, ...) turn
//    one JSON value into a C++ value or a description; nested objects use
//    `expect_object`, `field` and `optional_field`;
//  - argument helpers (`required_arg`, `optional_arg`, `required_string`, ...)
//    apply a decoder to one key of the arguments and wrap its description
//    into the full rejection text.
//
// Example:
//   auto path = required_string(args, "inputPath", "convert_file");
//   if (!path) return unexpected(path.error());
//   auto crs = optional_arg(args, "crs", "convert_file", decode_crs_options);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tevo/app/app_handle.hpp"
#include "tevo/common/expected.hpp"

namespace tevo::app {

// ---- The bridge's texts ----------------------------------------------------

// "invalid args `{key}` for command `{command}`: {description}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view description);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "Command {name} not found"
std::string command_not_found_text(std::string_view name);
// "Command {name} failed: {what}" (without ": {what}" when it is empty), for
// a command that ended by an exception
std::string command_failed_text(std::string_view name, std::string_view what);

// ---- The JSON reader's descriptions ------------------------------------------

// How a value is named in a description: "integer `5`", "integer `-5`",
// "floating point `1.5`", "boolean `true`", "string \"abc\"", "null",
// "sequence", "map".
std::string describe_value(const Json& value);
// "invalid type: {describe_value(value)}, expected {expected}"
std::string invalid_type_text(const Json& value, std::string_view expected);
// "invalid value: {describe_value(value)}, expected {expected}"
std::string invalid_value_text(const Json& value, std::string_view expected);
// "missing field `{name}`"
std::string missing_field_text(std::string_view name);
// "invalid length {actual}, expected {expected}"
std::string invalid_length_text(size_t actual, std::string_view expected);

// ---- Value decoders ----------------------------------------------------------
// Each returns the value or the description of the fault. Integers accept
// JSON integers in range ("invalid value: integer `70000`, expected u16"
// otherwise); floats are refused ("invalid type: floating point `1.5`,
// expected u16"). `decode_f64` accepts any JSON number.

template <class T>
using Decoded = Expected<T, std::string>;

Decoded<std::string> decode_string(const Json& v);  // expected "a string"
Decoded<bool> decode_bool(const Json& v);           // expected "a boolean"
Decoded<std::uint8_t> decode_u8(const Json& v);     // expected "u8"
Decoded<std::uint16_t> decode_u16(const Json& v);   // expected "u16"
Decoded<std::uint32_t> decode_u32(const Json& v);   // expected "u32"
Decoded<std::uint64_t> decode_u64(const Json& v);   // expected "u64"
Decoded<std::int32_t> decode_i32(const Json& v);    // expected "i32"
Decoded<std::int64_t> decode_i64(const Json& v);    // expected "i64"
Decoded<double> decode_f64(const Json& v);          // expected "f64"
Decoded<float> decode_f32(const Json& v);           // expected "f32"

// A file path: a text without NUL characters. The operating system ends a
// path at its first NUL, so such a text would name another file than the
// one the page sent ("a.txt\0.copc.laz" would open "a.txt"); it names none.
// Every path the page sends goes through here.
Decoded<std::string> decode_path(const Json& v);  // expected "a path without NUL characters"

// The type a decoder yields: decoder_value_t<decltype(decode_u16)> is uint16_t.
template <class R>
struct DecodedValue;
template <class T>
struct DecodedValue<Expected<T, std::string>> {
    using type = T;
};
template <class F>
using decoder_value_t = typename DecodedValue<std::invoke_result_t<F, const Json&>>::type;

// A JSON null becomes nullopt; anything else goes through `decode`.
template <class F>
Decoded<std::optional<decoder_value_t<F>>> decode_optional(const Json& v, F&& decode) {
    if (v.is_null()) return std::optional<decoder_value_t<F>>{};
    auto r = decode(v);
    if (!r) return unexpected(std::move(r).error());
    return std::optional<decoder_value_t<F>>(std::move(*r));
}

// A JSON array whose every element goes through `decode` (expected "a sequence").
template <class F>
Decoded<std::vector<decoder_value_t<F>>> decode_array(const Json& v, F&& decode) {
    if (!v.is_array()) return unexpected(invalid_type_text(v, "a sequence"));
    std::vector<decoder_value_t<F>> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto r = decode(item);
        if (!r) return unexpected(std::move(r).error());
        out.push_back(std::move(*r));
    }
    return out;
}

// A nested object must be a JSON object: otherwise
// "invalid type: ..., expected {what}" (what is e.g. "struct CrsOptions").
Status expect_object(const Json& v, std::string_view what);

// A field of a nested object (checked with expect_object first): absent
// gives "missing field `{name}`".
template <class F>
Decoded<decoder_value_t<F>> field(const Json& object, std::string_view name, F&& decode) {
    auto it = object.find(name);
    if (it == object.end()) return unexpected(missing_field_text(name));
    return decode(*it);
}

// An optional field: absent or null gives nullopt.
template <class F>
Decoded<std::optional<decoder_value_t<F>>> optional_field(const Json& object, std::string_view name, F&& decode) {
    auto it = object.find(name);
    if (it == object.end()) return std::optional<decoder_value_t<F>>{};
    return decode_optional(*it, std::forward<F>(decode));
}

// ---- The arguments' text -------------------------------------------------------

// Arrays and objects nested deeper than this are refused while the text is
// parsed: whatever copies, compares or prints a value follows its nesting on
// the stack, and the page may send any depth.
inline constexpr size_t kMaxArgsDepth = 128;
// "recursion limit exceeded: arrays and objects nested more than 128 deep"
std::string max_depth_text();

// Parses the page's argument text for `command`, in time linear in its length
// however many keys an object holds. A text that is not JSON (a lone
// surrogate such as "\ud800", which a page's JSON.stringify writes for a
// broken string), or that nests deeper than kMaxArgsDepth (the arguments'
// object counts as one level), is refused with the rejection text, naming
// the top-level key whose value or name holds the fault, or `args` when the
// fault lies outside every key; the description is the JSON reader's, or
// max_depth_text(). A key given twice in one object keeps its first place and
// its last value.
Expected<Json, std::string> parse_args_text(std::string_view command, std::string_view text);

// ---- Argument helpers ----------------------------------------------------------
// Each returns the value or the full rejection text, ready to answer the call.

// The argument's JSON value, or nullptr when `args` is not an object or has
// no such key.
const Json* find_arg(const Json& args, std::string_view key);

template <class F>
Expected<decoder_value_t<F>, std::string> required_arg(const Json& args, std::string_view key, std::string_view command,
                                                       F&& decode) {
    const Json* v = find_arg(args, key);
    if (v == nullptr) return unexpected(invalid_args_text(key, command, missing_key_text(command, key)));
    auto r = decode(*v);
    if (!r) return unexpected(invalid_args_text(key, command, r.error()));
    return std::move(*r);
}

// Absent or null gives nullopt.
template <class F>
Expected<std::optional<decoder_value_t<F>>, std::string> optional_arg(const Json& args, std::string_view key,
                                                                      std::string_view command, F&& decode) {
    const Json* v = find_arg(args, key);
    if (v == nullptr || v->is_null()) return std::optional<decoder_value_t<F>>{};
    auto r = decode(*v);
    if (!r) return unexpected(invalid_args_text(key, command, r.error()));
    return std::optional<decoder_value_t<F>>(std::move(*r));
}

Expected<std::string, std::string> required_string(const Json& args, std::string_view key, std::string_view command);
Expected<std::optional<std::string>, std::string> optional_string(const Json& args, std::string_view key,
                                                                  std::string_view command);
Expected<std::string, std::string> required_path(const Json& args, std::string_view key, std::string_view command);
Expected<std::optional<std::string>, std::string> optional_path(const Json& args, std::string_view key,
                                                                std::string_view command);
Expected<std::uint16_t, std::string> required_u16(const Json& args, std::string_view key, std::string_view command);
Expected<std::optional<std::uint16_t>, std::string> optional_u16(const Json& args, std::string_view key,
                                                                 std::string_view command);

}  // namespace tevo::app
