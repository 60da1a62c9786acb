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

// Builds the arguments' value from the parse, without the JSON library's own
// builder: that one looks every key up in the insertion-ordered object it
// fills, so that an object of n keys costs n² steps, and it takes nesting of
// any depth, which whatever later copies or prints the value follows on the
// stack. Here a key is appended at once and repeated keys are merged when
// their object closes (the first place, the last value, as the library's own
// builder keeps them); nesting stops at kMaxArgsDepth. When the parse fails it
// tells which top-level key holds the fault.
class ArgsBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit ArgsBuilder(std::string_view text) : text_(text) {}
    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool b) override { return value(Json(b)); }
    bool number_integer(number_integer_t n) override { return value(Json(n)); }
    bool number_unsigned(number_unsigned_t n) override { return value(Json(n)); }
    bool number_float(number_float_t n, const string_t&) override { return value(Json(n)); }
    bool string(string_t& s) override { return value(Json(std::move(s))); }
    bool binary(binary_t& b) override {
        return value(Json::binary(std::move(static_cast<binary_t::container_type&>(b))));
    }
    bool start_object(std::size_t) override { return open(Json::value_t::object); }
    bool start_array(std::size_t) override { return open(Json::value_t::array); }
    bool end_object() override {
        merge_repeated_keys(*open_.back());
        return close();
    }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (open_.size() == 1) {
            key_ = k;
            in_value_ = true;
        }
        auto& members = open_.back()->get_ref<Json::object_t&>();
        members.Container::emplace_back(std::move(k), Json());
        slot_ = &members.back().second;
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
        if (!in_value_ && open_.size() == 1 && last_token.starts_with('"') && position >= last_token.size()) {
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

    Json take() { return std::move(root_); }
    std::string key() const { return in_value_ ? key_ : std::string("args"); }
    const std::string& description() const { return description_; }

private:
    // Where the next value goes: the root, the end of the open array, or the
    // member whose key came last.
    Json* place(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool value(Json v) {
        place(std::move(v));
        if (open_.size() == 1) in_value_ = false;
        return true;
    }
    bool open(Json::value_t type) {
        if (open_.size() >= kMaxArgsDepth) {
            description_ = max_depth_text();
            return false;
        }
        open_.push_back(place(Json(type)));
        return true;
    }
    bool close() {
        open_.pop_back();
        if (open_.size() == 1) in_value_ = false;
        return true;
    }

    // An object with a key given more than once keeps one member for it, at
    // the key's first place, with its last value.
    static void merge_repeated_keys(Json& object) {
        // By place: the map's own [] looks a key up.
        auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
        const size_t n = members.size();
        if (n < 2) return;
        std::vector<std::uint32_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        // Sorted rather than hashed: the page chooses the keys, and no choice
        // of keys makes a sort slower.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return members[a].first < members[b].first; });
        std::vector<bool> dropped;
        size_t run = 0;  // where the run of the current key starts in `order`
        for (size_t i = 1; i < n; ++i) {
            if (members[order[i]].first != members[order[run]].first) {
                run = i;
                continue;
            }
            if (dropped.empty()) dropped.assign(n, false);
            // A run of one key is in place order: its first member takes each
            // later value in turn, and the later members go.
            members[order[run]].second = std::move(members[order[i]].second);
            dropped[order[i]] = true;
        }
        if (dropped.empty()) return;
        Json::object_t::Container kept;
        kept.reserve(n);
        for (size_t i = 0; i < n; ++i)
            if (!dropped[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
        members.swap(kept);
    }

    std::string_view text_;
    Json root_;
    std::vector<Json*> open_;
    Json* slot_ = nullptr;
    std::string key_;
    bool in_value_ = false;
    std::string description_;
};

}  // namespace

std::string max_depth_text() {
    return fmt::format("recursion limit exceeded: arrays and objects nested more than {} deep", kMaxArgsDepth);
}

Expected<Json, std::string> parse_args_text(std::string_view command, std::string_view text) {
    ArgsBuilder builder(text);
    if (Json::sax_parse(text, &builder)) return builder.take();
    return unexpected(invalid_args_text(builder.key(), command, builder.description()));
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
