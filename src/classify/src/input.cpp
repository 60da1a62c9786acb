/*
 * Decodes a classify request from JSON into a ClassifyInput and its nested ClassificationCodes.
 * Each record is described by a table of FieldSpec entries, each pairing a key with a decoder that
 * writes one member, and decode_record walks that table for either the object form or the
 * positional array form. Paths, lists of polylines of three-number vertices, and 8-bit class codes
 * go through the app decoders. The first failing field ends the decode and its text is returned.
 */
#include "tevo/classify/input.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "tevo/app/args.hpp"

namespace tevo::classify {

using app::Json;

namespace {

constexpr const char* kInputStruct = "struct ClassifyInput";
// The expectation text reported when an array form has too few elements, naming the record's field
// count.
constexpr const char* kInputArray = "struct ClassifyInput with 11 elements";
constexpr const char* kCodesStruct = "struct ClassificationCodes";
constexpr const char* kCodesArray = "struct ClassificationCodes with 8 elements";
// The expectation text reported when an array holds more elements than the record has fields.
constexpr const char* kFewerElements = "fewer elements in array";

// Decodes one field from a JSON value into the record; the description of the
// fault on failure.
template <class Record>
using FieldDecoder = std::function<Status(const Json&, Record&)>;

// A spec's key is matched against object member names, and its position in the table is both its
// array index and its place in the missing-field order.
template <class Record>
struct FieldSpec {
    const char* key;
    FieldDecoder<Record> decode;
};

// Object form: members in ascending byte order of their keys (how the JSON
// object model orders them), unknown keys skipped unseen, then the first
// absent field in declaration order. Array form: element i is field i.
template <class Record, size_t N>
Expected<Record, std::string> decode_record(const Json& value, const std::array<FieldSpec<Record>, N>& fields,
                                            const char* struct_text, const char* array_text) {
    Record record;
    if (value.is_object()) {
        std::vector<std::pair<std::string, const Json*>> members;
        // The stored pointers point into value, so they stay valid for the whole decode.
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
        // Sorting by key makes the decode order, and so which fault is reported first, independent
        // of the object's own iteration order.
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::array<bool, N> seen{};
        for (const auto& [key, v] : members) {
            for (size_t i = 0; i < N; ++i) {
                // Keys are compared exactly, and a member whose key matches no spec is passed
                // over.
                if (key != fields[i].key) continue;
                // The first decoder failure returns at once, so later members are never decoded.
                if (auto s = fields[i].decode(*v, record); !s) return unexpected(std::move(s).error());
                seen[i] = true;
            }
        }
        // When several fields are absent, the first in table order is named; an object lacking
        // both "outputPath" and "poles" reports "outputPath".
        for (size_t i = 0; i < N; ++i)
            if (!seen[i]) return unexpected(app::missing_field_text(fields[i].key));
        return record;
    }
    if (value.is_array()) {
        const size_t n = value.size();
        // Elements are decoded before the length is checked, so a short array with a bad element
        // reports that element's fault; three valid elements for an 11-field record report an
        // invalid length of 3.
        for (size_t i = 0; i < std::min(n, N); ++i)
            if (auto s = fields[i].decode(value[i], record); !s) return unexpected(std::move(s).error());
        if (n < N) return unexpected(app::invalid_length_text(n, array_text));
        if (n > N) return unexpected(app::invalid_length_text(n, kFewerElements));
        return record;
    }
    // Anything other than an object or an array is a type fault naming the record.
    return unexpected(app::invalid_type_text(value, struct_text));
}

// Uses the same order as records: a bad number is reported before a wrong length, so [1, 2] fails
// on its length of 2.
Expected<std::array<double, 3>, std::string> decode_vertex(const Json& v) {
    if (!v.is_array()) return unexpected(app::invalid_type_text(v, "an array of length 3"));
    std::array<double, 3> out{};
    const size_t n = v.size();
    for (size_t i = 0; i < std::min<size_t>(n, 3); ++i) {
        auto d = app::decode_f64(v[i]);
        if (!d) return unexpected(std::move(d).error());
        out[i] = *d;
    }
    if (n < 3) return unexpected(app::invalid_length_text(n, "an array of length 3"));
    if (n > 3) return unexpected(app::invalid_length_text(n, kFewerElements));
    return out;
}

// A polyline is an array of vertices, each decoded by decode_vertex.
Expected<Polyline, std::string> decode_polyline(const Json& v) { return app::decode_array(v, decode_vertex); }

template <class Record>
FieldSpec<Record> path_field(const char* key, std::string Record::*member) {
    // Captures a pointer-to-member so that one factory serves every string field; the member is
    // written only when decode_path succeeds.
    return {key, [member](const Json& v, Record& r) -> Status {
                auto s = app::decode_path(v);
                if (!s) return unexpected(std::move(s).error());
                r.*member = std::move(*s);
                return {};
            }};
}

template <class Record>
FieldSpec<Record> lines_field(const char* key, std::vector<Polyline> Record::*member) {
    return {key, [member](const Json& v, Record& r) -> Status {
                auto s = decode_polyline_list(v);
                if (!s) return unexpected(std::move(s).error());
                r.*member = std::move(*s);
                return {};
            }};
}

// Not a template, since only ClassificationCodes holds class codes.
FieldSpec<ClassificationCodes> code_field(const char* key, uint8_t ClassificationCodes::*member) {
    return {key, [member](const Json& v, ClassificationCodes& r) -> Status {
                auto c = decode_class_code(v);
                if (!c) return unexpected(std::move(c).error());
                r.*member = *c;
                return {};
            }};
}

}  // namespace

Expected<std::vector<Polyline>, std::string> decode_polyline_list(const Json& value) {
    return app::decode_array(value, decode_polyline);
}

Expected<uint8_t, std::string> decode_class_code(const Json& value) { return app::decode_u8(value); }

Expected<ClassificationCodes, std::string> decode_classification_codes(const Json& value) {
    using C = ClassificationCodes;
    // Built once, on the first call, and shared by later calls; the order here is also the element
    // order of the array form.
    static const std::array<FieldSpec<C>, 8> fields = {
        code_field("poles", &C::poles),
        code_field("primaryWires", &C::primary_wires),
        code_field("secondaryWires", &C::secondary_wires),
        code_field("telecomWires", &C::telecom_wires),
        code_field("underbuiltWires", &C::underbuilt_wires),
        code_field("guyWires", &C::guy_wires),
        code_field("serviceWires", &C::service_wires),
        code_field("crossarms", &C::crossarms),
    };
    return decode_record(value, fields, kCodesStruct, kCodesArray);
}

Expected<ClassifyInput, std::string> decode_classify_input(const Json& value) {
    using I = ClassifyInput;
    // The trailing "classes" entry is a nested record, so it accepts its own object or array form
    // independently of the outer form.
    static const std::array<FieldSpec<I>, 11> fields = {
        path_field("inputPath", &I::input_path),
        path_field("outputPath", &I::output_path),
        lines_field("poles", &I::poles),
        lines_field("primaryWires", &I::primary_wires),
        lines_field("secondaryWires", &I::secondary_wires),
        lines_field("telecomWires", &I::telecom_wires),
        lines_field("underbuiltWires", &I::underbuilt_wires),
        lines_field("guyWires", &I::guy_wires),
        lines_field("serviceWires", &I::service_wires),
        lines_field("crossarms", &I::crossarms),
        FieldSpec<I>{"classes",
                     [](const Json& v, I& r) -> Status {
                         auto c = decode_classification_codes(v);
                         if (!c) return unexpected(std::move(c).error());
                         r.classes = *c;
                         return {};
                     }},
    };
    return decode_record(value, fields, kInputStruct, kInputArray);
}

}  // namespace tevo::classify
