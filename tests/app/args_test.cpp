/*
 * Tests the argument decoders against exact error texts: scalar type and range faults, required
 * and optional keys, nested structures decoded with the generic helpers, and the parsing of raw
 * argument text. That parsing covers broken surrogates, nesting depth and duplicate keys. Each
 * table maps an input to the exact description expected, with an empty text meaning success.
 */
#include "tevo/app/args.hpp"

#include <gtest/gtest.h>

namespace tevo::app {
namespace {

// Parses with the JSON library directly, so these tests start from values that are already valid.
Json parse(const char* text) { return Json::parse(text); }

// The JSON reader's description of a wrong value, by value and target type.
TEST(ArgsTest, ValueDecodersDescribeFaultsLikeTheJsonReader) {
    // decode turns a JSON value into its error text, or into an empty string when decoding
    // succeeds, so every decoder fits one table.
    struct Case {
        const char* json;
        std::string (*decode)(const Json&);
        const char* description;  // empty: decodes
    };
    // Each lambda adapts one typed decoder to that string-returning shape.
    auto str = [](const Json& v) {
        auto r = decode_string(v);
        return r ? std::string() : r.error();
    };
    auto u16 = [](const Json& v) {
        auto r = decode_u16(v);
        return r ? std::string() : r.error();
    };
    auto u8 = [](const Json& v) {
        auto r = decode_u8(v);
        return r ? std::string() : r.error();
    };
    auto i32 = [](const Json& v) {
        auto r = decode_i32(v);
        return r ? std::string() : r.error();
    };
    auto f64 = [](const Json& v) {
        auto r = decode_f64(v);
        return r ? std::string() : r.error();
    };
    auto boolean = [](const Json& v) {
        auto r = decode_bool(v);
        return r ? std::string() : r.error();
    };
    // The integer cases mark the range edges. u16 accepts 0 and 65535 and refuses 65536 and -1.
    // i32 accepts -2147483648 and refuses one past either end. A float such as 2.0 counts as the
    // wrong type for u16, not the wrong value.
    const Case cases[] = {
        {R"("a")", str, ""},
        {"5", str, "invalid type: integer `5`, expected a string"},
        {"-5", str, "invalid type: integer `-5`, expected a string"},
        {"1.5", str, "invalid type: floating point `1.5`, expected a string"},
        {"5.0", str, "invalid type: floating point `5.0`, expected a string"},
        {"true", str, "invalid type: boolean `true`, expected a string"},
        {"null", str, "invalid type: null, expected a string"},
        {"[1]", str, "invalid type: sequence, expected a string"},
        {R"({"a":1})", str, "invalid type: map, expected a string"},
        {"65535", u16, ""},
        {"0", u16, ""},
        {"65536", u16, "invalid value: integer `65536`, expected u16"},
        {"-1", u16, "invalid value: integer `-1`, expected u16"},
        {"2.0", u16, "invalid type: floating point `2.0`, expected u16"},
        {R"("4326")", u16, "invalid type: string \"4326\", expected u16"},
        {R"("a\"b\\c\n")", u16, "invalid type: string \"a\\\"b\\\\c\\n\", expected u16"},
        {"256", u8, "invalid value: integer `256`, expected u8"},
        {"-2147483648", i32, ""},
        {"2147483648", i32, "invalid value: integer `2147483648`, expected i32"},
        {"-2147483649", i32, "invalid value: integer `-2147483649`, expected i32"},
        {"3", f64, ""},
        {"-3", f64, ""},
        {R"("3")", f64, "invalid type: string \"3\", expected f64"},
        {"1", boolean, "invalid type: integer `1`, expected a boolean"},
    };
    // The JSON text is streamed into the failure message to name the failing case.
    for (const auto& c : cases) EXPECT_EQ(c.decode(parse(c.json)), c.description) << c.json;
}

TEST(ArgsTest, RequiredArgumentTextsNameKeyCommandAndFault) {
    // "path" holds an integer, "inputPath" a string, and "outputPath" is absent, which gives one
    // success and two kinds of failure.
    const auto args = parse(R"({"path": 5, "inputPath": "/a.las", "other": 1})");
    EXPECT_EQ(*required_string(args, "inputPath", "convert_file"), "/a.las");
    // A wrong type keeps the value decoder's own text after the key-and-command prefix.
    EXPECT_EQ(required_string(args, "path", "get_file_serve_url").error(),
              "invalid args `path` for command `get_file_serve_url`: invalid type: integer `5`, expected a string");
    // A missing key gets its own message, naming the command and key once more.
    EXPECT_EQ(
        required_string(args, "outputPath", "convert_file").error(),
        "invalid args `outputPath` for command `convert_file`: command convert_file missing required key outputPath");
    // A null is a present value of the wrong type for a required key.
    EXPECT_EQ(required_u16(parse(R"({"code": null})"), "code", "validate_epsg").error(),
              "invalid args `code` for command `validate_epsg`: invalid type: null, expected u16");
    // Arguments that are not an object have no keys at all.
    EXPECT_EQ(required_string(parse("[]"), "path", "validate_file").error(),
              "invalid args `path` for command `validate_file`: command validate_file missing required key path");
}

TEST(ArgsTest, OptionalArgumentsAcceptAbsentAndNullButNotWrongTypes) {
    const auto args = parse(R"({"a": null, "b": "x", "c": 7})");
    // An explicit null counts as absent for an optional key.
    EXPECT_FALSE(optional_string(args, "a", "cmd")->has_value());
    EXPECT_FALSE(optional_string(args, "missing", "cmd")->has_value());
    EXPECT_EQ(**optional_string(args, "b", "cmd"), "x");
    // A present value of the wrong type is still an error, unlike null or absence.
    EXPECT_EQ(optional_string(args, "c", "cmd").error(),
              "invalid args `c` for command `cmd`: invalid type: integer `7`, expected a string");
    // The same integer 7 that fails as a string decodes as a u16.
    EXPECT_EQ(**optional_u16(args, "c", "cmd"), 7);
}

// A nested object decoded with the generic helpers, the way the commands
// decode their structured arguments.
struct Options {
    std::optional<std::uint16_t> source;
    std::vector<double> values;
};

// Checks the object shape first, so a non-object fails with the struct's name as the expected
// type. "source" may be absent or null, but "values" must be there.
Decoded<Options> decode_options(const Json& v) {
    if (auto ok = expect_object(v, "struct Options"); !ok) return unexpected(ok.error());
    Options o;
    auto source = optional_field(v, "source", decode_u16);
    if (!source) return unexpected(source.error());
    o.source = *source;
    // Array elements are decoded one by one, so one bad element fails the whole field with that
    // element's own text.
    auto values = field(v, "values", [](const Json& a) { return decode_array(a, decode_f64); });
    if (!values) return unexpected(values.error());
    o.values = *values;
    return o;
}

TEST(ArgsTest, NestedObjectsReportTheInnermostFaultUnderTheArgumentKey) {
    struct Case {
        const char* args;
        const char* error;  // empty: decodes
    };
    // A null for the whole argument decodes as absent. Each failing case puts the innermost fault,
    // such as the element "2" or the out-of-range 70000, under the top-level key opts.
    const Case cases[] = {
        {R"({"opts": {"values": [1, 2.5]}})", ""},
        {R"({"opts": {"source": null, "values": []}})", ""},
        {R"({"opts": null})", ""},
        {R"({"opts": "x"})",
         "invalid args `opts` for command `cmd`: invalid type: string \"x\", expected struct Options"},
        {R"({"opts": {}})", "invalid args `opts` for command `cmd`: missing field `values`"},
        {R"({"opts": {"values": [1, "2"]}})",
         "invalid args `opts` for command `cmd`: invalid type: string \"2\", expected f64"},
        {R"({"opts": {"values": {}}})",
         "invalid args `opts` for command `cmd`: invalid type: map, expected a sequence"},
        {R"({"opts": {"source": 70000, "values": []}})",
         "invalid args `opts` for command `cmd`: invalid value: integer `70000`, expected u16"},
    };
    for (const auto& c : cases) {
        // r is an Expected of an optional, so success compares as an empty string here.
        auto r = optional_arg(parse(c.args), "opts", "cmd", decode_options);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.args;
    }
    // The one case that checks decoded values: 4326 fits u16, and the integer 1 in values decodes
    // as a double.
    auto r = optional_arg(parse(R"({"opts": {"source": 4326, "values": [1, 2.5]}})"), "opts", "cmd", decode_options);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->source, 4326);
    EXPECT_EQ((*r)->values, (std::vector<double>{1, 2.5}));
}

// The arguments' text as the page's JSON.stringify writes it: a broken string
// (a lone surrogate) makes it no JSON, and the refusal names the top-level key
// that holds the fault.
TEST(ArgsTest, ArgumentTextThatIsNotJsonIsRefusedUnderTheKeyThatHoldsTheFault) {
    // The fault text for a high surrogate with no low surrogate after it.
    const std::string lone_lead = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
    struct Case {
        std::string text;
        std::string key;  // empty: parses
        std::string fault;
    };
    // The first case is a valid surrogate pair and parses. A fault inside a nested value is
    // reported under its top-level key. A fault in a key itself is reported with that key's
    // escapes as written. Text that is empty or not JSON at all falls back to the key args.
    const Case cases[] = {
        {R"({"path":"/a\ud83d\ude00.las"})", "", ""},
        {R"({"path":"/a\ud800.las"})", "path", lone_lead},
        {R"({"other":1,"path":"\ud800"})", "path", lone_lead},
        {R"({"path":"/a.las","junk":["x",{"y":"\udc00"}]})", "junk",
         "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
        {R"({"input":{"inputPath":"/in.copc.laz","outputPath":"/o\ud800.copc.laz"}})", "input", lone_lead},
        {R"({"path":"/a.las","bad\ud800key":1})", "bad\\ud800key", lone_lead},
        {R"({"path":)", "path", "unexpected end of input"},
        {"", "args", "unexpected end of input"},
        {"nonsense", "args", "invalid literal"},
    };
    for (const auto& c : cases) {
        // The command name is always exists, so only the key and the fault change between cases.
        auto r = parse_args_text("exists", c.text);
        if (c.key.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        // Only the prefix is compared, because the column differs from case to case.
        EXPECT_TRUE(
            r.error().starts_with("invalid args `" + c.key + "` for command `exists`: parse error at line 1, column "))
            << c.text << " -> " << r.error();
        // The fault only needs to appear somewhere after the line and column.
        EXPECT_NE(r.error().find(c.fault), std::string::npos) << c.text << " -> " << r.error();
    }
}

// Returns depth openings followed by depth closings, for example "[[]]" for "[", "]" and 2.
std::string nested(const std::string& open, const std::string& close, size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
}

// `depth` objects, each the value of the one before under the key "a".
std::string objects(size_t depth) {
    std::string s;
    // For example, depth 2 gives {"a":{"a":1}}.
    for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
    return s + "1" + std::string(depth, '}');
}

// Whatever copies or prints a value follows its nesting on the stack, so
// nesting beyond the bound is refused while the text is parsed, under the
// top-level key that holds it; brackets inside a text are no nesting.
TEST(ArgsTest, NestingBeyondTheBoundIsRefusedWhileParsing) {
    // The bound counts every level, the outer one included.
    const std::string too_deep = "recursion limit exceeded: arrays and objects nested more than 128 deep";
    struct Case {
        std::string name;
        std::string text;
        std::string key;  // empty: parses
    };
    // The top-level object plus 127 arrays makes 128 levels and parses, while 128 arrays make 129
    // and fail under x. objects(128) parses and objects(129) fails under a. A bare 129-deep array
    // fails under args. An unclosed run of brackets is still refused for depth rather than for
    // early end of input.
    const Case cases[] = {
        {"arrays at the bound", R"({"code":4326,"x":)" + nested("[", "]", 127) + "}", ""},
        {"arrays one past it", R"({"code":4326,"x":)" + nested("[", "]", 128) + "}", "x"},
        {"arrays far past it", R"({"code":4326,"x":)" + nested("[", "]", 105'000) + "}", "x"},
        {"objects at the bound", objects(128), ""},
        {"objects one past it", objects(129), "a"},
        {"the arguments themselves", nested("[", "]", 129), "args"},
        {"an unclosed nesting", R"({"x":)" + std::string(200'000, '['), "x"},
        {"brackets inside a text", R"({"x":")" + std::string(1000, '[') + R"("})", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_args_text("validate_epsg", c.text);
        if (c.key.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        // Unlike the surrogate test, the full text is compared, with no position in it.
        EXPECT_EQ(r.error(), "invalid args `" + c.key + "` for command `validate_epsg`: " + too_deep) << c.name;
    }
}

// The arguments' value is the JSON reader's own, key order and repeated keys
// included (a key given twice keeps its first place and its last value), at
// any number of keys.
TEST(ArgsTest, ParsedArgumentsMatchTheJsonReader) {
    // 3000 entries cycle through k0 to k999, so each key appears three times and keeps the value
    // of its last pass. k999, for example, ends at 2999.
    std::string many = "{";
    for (int i = 0; i < 3000; ++i) many += "\"k" + std::to_string(i % 1000) + "\":" + std::to_string(i) + ",";
    // Repeated keys inside a nested object are also checked, including the case where a repeat
    // swaps an integer for an array.
    many += R"("last":{"b":1,"a":2,"b":[3,{"c":4,"c":5}]}})";
    const std::string texts[] = {
        R"({"b":1,"a":2,"b":3})",
        R"({"a":1,"a":2,"a":3,"a":4})",
        R"({"x":[{"b":1,"a":2,"b":null},[],{}],"y":-5,"z":1.5,"w":18446744073709551615,"v":"t","u":true})",
        R"([1,{"a":1,"a":{"a":1,"a":2}}])",
        many,
    };
    for (const auto& text : texts) {
        auto r = parse_args_text("exists", text);
        ASSERT_TRUE(r) << text << ": " << r.error();
        // Comparing the dumps checks key order and values together against the JSON library's own
        // parse.
        EXPECT_EQ(r->dump(), Json::parse(text).dump()) << text;
    }
    auto r = parse_args_text("exists", many);
    ASSERT_TRUE(r);
    // The 1000 distinct k keys plus "last" give 1001 members.
    EXPECT_EQ(r->size(), 1001u);
    EXPECT_EQ(r->at("k999"), 2999);
}

}  // namespace
}  // namespace tevo::app
