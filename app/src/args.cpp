#include "tevo/app/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "tevo/common/numfmt.hpp"
#include "tevo/common/text.hpp"

namespace tevo::app {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view description) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string command_failed_text(std::string_view name, std::string_view what) {
    if (what.empty()) return fmt::format("Command {} failed", name);
    return fmt::format("Command {} failed: {}", name, what);
}

namespace {

template <class T>
Decoded<T> decode_integer(const Json& v, std::string_view expected) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return unexpected(invalid_value_text(v, expected));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) return unexpected(invalid_value_text(v, expected));
            if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return unexpected(invalid_value_text(v, expected));
        } else {
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return unexpected(invalid_value_text(v, expected));
        }
        return static_cast<T>(i);
    }
    return unexpected(invalid_type_text(v, expected));
}

// Follows a parse of the arguments' text to tell which top-level key holds
// the fault where the parse fails.
class FaultLocator final : public nlohmann::json_sax<Json> {
public:
    explicit FaultLocator(std::string_view text) : text_(text) {}
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ == 1) {
            key_ = k;
            in_value_ = true;
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& e) override {
        std::string_view what = e.what();
        // The reader's own tag ("[json.exception.parse_error.101] ") is no
        // part of the description.
        if (what.starts_with('[')) {
            if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        description_ = what;
        if (!in_value_ && depth_ == 1 && last_token.starts_with('"') && position >= last_token.size()) {
            // The fault lies in a key's own name: name it as it was written,
            // up to its closing quote.
            const size_t start = position - last_token.size() + 1;
            size_t end = start;
            while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
            key_ = text_.substr(start, std::min(end, text_.size()) - start);
            in_value_ = true;
        }
        return false;
    }

    std::string key() const { return in_value_ ? key_ : std::string("args"); }
    const std::string& description() const { return description_; }

private:
    bool value() {
        if (depth_ == 1) in_value_ = false;
        return true;
    }
    bool open() {
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return value();
    }

    std::string_view text_;
    int depth_ = 0;
    std::string key_;
    bool in_value_ = false;
    std::string description_;
};

}  // namespace

Expected<Json, std::string> parse_args_text(std::string_view command, std::string_view text) {
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
    FaultLocator locator(text);
    Json::sax_parse(text, &locator);
    return unexpected(invalid_args_text(locator.key(), command, locator.description()));
}

std::string describe_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", numfmt::debug(value.get<double>()));
        case Json::value_t::string: return "string " + text::quoted(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "unknown value";
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

std::string invalid_value_text(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_value(value), expected);
}

std::string missing_field_text(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string invalid_length_text(size_t actual, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", actual, expected);
}

Decoded<std::string> decode_string(const Json& v) {
    if (!v.is_string()) return unexpected(invalid_type_text(v, "a string"));
    return v.get<std::string>();
}

Decoded<bool> decode_bool(const Json& v) {
    if (!v.is_boolean()) return unexpected(invalid_type_text(v, "a boolean"));
    return v.get<bool>();
}

Decoded<std::uint8_t> decode_u8(const Json& v) { return decode_integer<std::uint8_t>(v, "u8"); }
Decoded<std::uint16_t> decode_u16(const Json& v) { return decode_integer<std::uint16_t>(v, "u16"); }
Decoded<std::uint32_t> decode_u32(const Json& v) { return decode_integer<std::uint32_t>(v, "u32"); }
Decoded<std::uint64_t> decode_u64(const Json& v) { return decode_integer<std::uint64_t>(v, "u64"); }
Decoded<std::int32_t> decode_i32(const Json& v) { return decode_integer<std::int32_t>(v, "i32"); }
Decoded<std::int64_t> decode_i64(const Json& v) { return decode_integer<std::int64_t>(v, "i64"); }

Decoded<double> decode_f64(const Json& v) {
    if (!v.is_number()) return unexpected(invalid_type_text(v, "f64"));
    return v.get<double>();
}

Decoded<float> decode_f32(const Json& v) {
    if (!v.is_number()) return unexpected(invalid_type_text(v, "f32"));
    return static_cast<float>(v.get<double>());
}

Decoded<std::string> decode_path(const Json& v) {
    if (!v.is_string()) return unexpected(invalid_type_text(v, "a string"));
    const auto& text = v.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) return unexpected(invalid_value_text(v, "a path without NUL characters"));
    return text;
}

Status expect_object(const Json& v, std::string_view what) {
    if (!v.is_object()) return unexpected(invalid_type_text(v, what));
    return {};
}

const Json* find_arg(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end()) return nullptr;
    return &*it;
}

Expected<std::string, std::string> required_string(const Json& args, std::string_view key, std::string_view command) {
    return required_arg(args, key, command, decode_string);
}

Expected<std::optional<std::string>, std::string> optional_string(const Json& args, std::string_view key,
                                                                  std::string_view command) {
    return optional_arg(args, key, command, decode_string);
}

Expected<std::string, std::string> required_path(const Json& args, std::string_view key, std::string_view command) {
    return required_arg(args, key, command, decode_path);
}

Expected<std::optional<std::string>, std::string> optional_path(const Json& args, std::string_view key,
                                                                std::string_view command) {
    return optional_arg(args, key, command, decode_path);
}

Expected<std::uint16_t, std::string> required_u16(const Json& args, std::string_view key, std::string_view command) {
    return required_arg(args, key, command, decode_u16);
}

Expected<std::optional<std::uint16_t>, std::string> optional_u16(const Json& args, std::string_view key,
                                                                 std::string_view command) {
    return optional_arg(args, key, command, decode_u16);
}

}  // namespace tevo::app
