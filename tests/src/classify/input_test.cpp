/*
 * Checks decode_classify_input, which turns a JSON value into a classify input record or an error
 * text. valid_object builds a complete object-form model with one two-vertex pole, empty feature
 * lists and eight class codes. error_of reduces a decode result to one string, so each case
 * compares a single value. The first test rebuilds the same model as an 11-element array and
 * checks that both forms decode alike and that wrong lengths fail. The second applies one edit per
 * case to a fresh valid object and checks the exact message, including which of several faults is
 * reported first.
 */
#include "tevo/classify/input.hpp"

#include <gtest/gtest.h>

using namespace tevo;
using namespace tevo::classify;
using app::Json;

namespace {

// The pole mixes integers with a fraction, so the decoder must accept both as doubles. The eight
// codes 1 to 8 follow the order of the `classes` keys, which lets the array form reuse them
// positionally.
Json valid_object() {
    return Json::parse(R"({
        "inputPath": "in.copc.laz", "outputPath": "out.copc.laz",
        "poles": [[[7, -45, 100], [7, -45, 110.5]]], "primaryWires": [], "secondaryWires": [],
        "telecomWires": [], "underbuiltWires": [], "guyWires": [], "serviceWires": [], "crossarms": [],
        "classes": {"poles": 1, "primaryWires": 2, "secondaryWires": 3, "telecomWires": 4,
                    "underbuiltWires": 5, "guyWires": 6, "serviceWires": 7, "crossarms": 8}})");
}

// Success maps to the marker "<ok>", so a case that expects success lists that marker in place of
// an error text.
std::string error_of(const Json& v) {
    auto r = decode_classify_input(v);
    return r ? std::string("<ok>") : r.error();
}

}  // namespace

TEST(ClassifyInputDecoding, ObjectAndArrayFormsGiveTheSameRecord) {
    auto obj = decode_classify_input(valid_object());
    ASSERT_TRUE(obj) << obj.error();
    EXPECT_EQ(obj->input_path, "in.copc.laz");
    ASSERT_EQ(obj->poles.size(), 1u);
    // The JSON integers 7 and -45 come back as the doubles 7.0 and -45.0.
    EXPECT_EQ(obj->poles[0][0], (std::array<double, 3>{7.0, -45.0, 100.0}));
    EXPECT_EQ(obj->classes.crossarms, 8);

    Json arr = Json::array();
    // The array form is positional. The ten values taken from the object in this order, followed
    // by the codes, make up the 11 elements the decoder maps onto fields.
    for (const char* k : {"inputPath", "outputPath", "poles", "primaryWires", "secondaryWires", "telecomWires",
                          "underbuiltWires", "guyWires", "serviceWires", "crossarms"})
        arr.push_back(valid_object()[k]);
    // The codes are also given positionally here, as an 8-element array in the same order as the
    // object's keys.
    arr.push_back(Json::parse("[1, 2, 3, 4, 5, 6, 7, 8]"));
    auto from_array = decode_classify_input(arr);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(from_array->poles, obj->poles);
    EXPECT_EQ(from_array->classes.poles, 1);
    EXPECT_EQ(from_array->classes.crossarms, 8);

    Json ten = arr;
    // Erasing index 10 drops the codes and leaves 10 elements. Appending a null makes 12; unlike
    // an extra key in object form, it is rejected by length rather than ignored.
    ten.erase(10);
    EXPECT_EQ(error_of(ten), "invalid length 10, expected struct ClassifyInput with 11 elements");
    Json twelve = arr;
    twelve.push_back(nullptr);
    EXPECT_EQ(error_of(twelve), "invalid length 12, expected fewer elements in array");
}

TEST(ClassifyInputDecoding, ErrorTable) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        const char* want;
    };
    // Each case is a name, an edit applied to a valid object, and the exact expected text.
    const Case cases[] = {
        {"extra key ignored",
         [](Json& j) {
             j["zzz"] = Json::object({{"x", nullptr}});
         },
         "<ok>"},
        {"missing classes", [](Json& j) { j.erase("classes"); }, "missing field `classes`"},
        {"first missing in declaration order",
         [](Json& j) {
             // Both fields are missing, but the error names `inputPath`. Missing fields are
             // reported in declaration order, not key order.
             j.erase("classes");
             j.erase("inputPath");
         },
         "missing field `inputPath`"},
        {"sorted keys: classes before poles",
         [](Json& j) {
             // Both fields have the wrong type, and the error concerns `classes`. Type errors
             // follow sorted key order (`classes` before `poles`), unlike missing fields.
             j["poles"] = 5;
             j["classes"] = "x";
         },
         "invalid type: string \"x\", expected struct ClassificationCodes"},
        {"sorted keys: crossarms before inputPath",
         [](Json& j) {
             // `crossarms` sorts before `inputPath`, so its sequence error is the one reported.
             j["inputPath"] = 5;
             j["crossarms"] = "s";
         },
         "invalid type: string \"s\", expected a sequence"},
        {"null field", [](Json& j) { j["guyWires"] = nullptr; }, "invalid type: null, expected a sequence"},
        {"empty lists and short polylines",
         [](Json& j) {
             // An empty polyline, a one-vertex polyline and an empty input path all decode; none
             // of them is checked at this stage.
             j["poles"] = Json::parse("[[], [[1, 2, 3]]]");
             j["inputPath"] = "";
         },
         "<ok>"},
        {"vertex too short", [](Json& j) { j["poles"] = Json::parse("[[[1, 2]]]"); },
         "invalid length 2, expected an array of length 3"},
        {"vertex too long", [](Json& j) { j["poles"] = Json::parse("[[[1, 2, 3, 4]]]"); },
         "invalid length 4, expected fewer elements in array"},
        {"vertex element not a number", [](Json& j) { j["poles"] = Json::parse(R"([[["1", 2, 3]]])"); },
         "invalid type: string \"1\", expected f64"},
        {"short vertex with a string: type error first", [](Json& j) { j["poles"] = Json::parse(R"([[[1, "2"]]])"); },
         "invalid type: string \"2\", expected f64"},
        {"vertex not an array", [](Json& j) { j["poles"] = Json::parse("[[5]]"); },
         "invalid type: integer `5`, expected an array of length 3"},
        {"code 256", [](Json& j) { j["classes"]["poles"] = 256; }, "invalid value: integer `256`, expected u8"},
        {"code -1", [](Json& j) { j["classes"]["poles"] = -1; }, "invalid value: integer `-1`, expected u8"},
        {"code 3.0", [](Json& j) { j["classes"]["poles"] = 3.0; }, "invalid type: floating point `3.0`, expected u8"},
        {"code as text", [](Json& j) { j["classes"]["poles"] = "3"; }, "invalid type: string \"3\", expected u8"},
        {"codes 0 and 255",
         [](Json& j) {
             // 0 and 255 are the bounds of u8 and are accepted. 256 and -1 above fail as values,
             // while 3.0 and "3" fail as types.
             j["classes"]["poles"] = 0;
             j["classes"]["crossarms"] = 255;
         },
         "<ok>"},
        {"seven codes", [](Json& j) { j["classes"] = Json::parse("[1, 2, 3, 4, 5, 6, 7]"); },
         "invalid length 7, expected struct ClassificationCodes with 8 elements"},
        {"missing code", [](Json& j) { j["classes"].erase("guyWires"); }, "missing field `guyWires`"},
        {"nine codes", [](Json& j) { j["classes"] = Json::parse("[1, 2, 3, 4, 5, 6, 7, 8, 9]"); },
         "invalid length 9, expected fewer elements in array"},
        {"sorted keys inside classes: crossarms before poles",
         [](Json& j) {
             // Inside `classes` the sorted order also holds: `crossarms`' value error wins over
             // the type error on `poles`.
             j["classes"]["poles"] = "x";
             j["classes"]["crossarms"] = -1;
         },
         "invalid value: integer `-1`, expected u8"},
        {"empty output path", [](Json& j) { j["outputPath"] = ""; }, "<ok>"},
    };
    // Each case edits a fresh copy, so edits never accumulate across cases.
    for (const auto& c : cases) {
        Json j = valid_object();
        c.edit(j);
        EXPECT_EQ(error_of(j), c.want) << c.name;
    }
    // A scalar at the top level is rejected with a message naming the struct; only that substring
    // is checked.
    for (const char* scalar : {"null", "5", "\"text\""})
        EXPECT_NE(error_of(Json::parse(scalar)).find("expected struct ClassifyInput"), std::string::npos) << scalar;
}
