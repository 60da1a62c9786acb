// The argument of classify_from_model: the pole-and-wire model with its paths
// and class codes, accepted as an object or as an array in field order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tevo/app/app_handle.hpp"
#include "tevo/classify/wires.hpp"

namespace tevo::classify {

struct ClassificationCodes {
    uint8_t poles = 0;
    uint8_t primary_wires = 0;
    uint8_t secondary_wires = 0;
    uint8_t telecom_wires = 0;
    uint8_t underbuilt_wires = 0;
    uint8_t guy_wires = 0;
    uint8_t service_wires = 0;
    uint8_t crossarms = 0;
};

struct ClassifyInput {
    std::string input_path;
    std::string output_path;
    std::vector<Polyline> poles;
    std::vector<Polyline> primary_wires;
    std::vector<Polyline> secondary_wires;
    std::vector<Polyline> telecom_wires;
    std::vector<Polyline> underbuilt_wires;
    std::vector<Polyline> guy_wires;
    std::vector<Polyline> service_wires;
    std::vector<Polyline> crossarms;
    ClassificationCodes classes;
};

// Each returns the value or the JSON reader's description of the first fault.
Expected<ClassifyInput, std::string> decode_classify_input(const app::Json& value);
Expected<std::vector<Polyline>, std::string> decode_polyline_list(const app::Json& value);
Expected<ClassificationCodes, std::string> decode_classification_codes(const app::Json& value);
Expected<uint8_t, std::string> decode_class_code(const app::Json& value);

}  // namespace tevo::classify
