// The seven distances of a classification run, in file length units.
#pragma once

namespace tevo::classify {

// The defaults are metre values. from_units_per_meter gives the same distances in file units.
struct ClassificationThresholds {
    double pole_distance = 0.2;
    double wire_distance = 0.3;
    double crossarm_distance = 0.3;
    double guy_wire_distance = 0.2;
    double pole_search_padding = 0.5;
    double cluster_radius = 0.2;
    double min_height_above_ground = 1.0;

    // For a file in feet (about 3.2808 units per metre), pole_distance becomes about 0.656 and
    // min_height_above_ground about 3.2808. The initialiser list must follow the declaration order
    // of the fields.
    static ClassificationThresholds from_units_per_meter(double units_per_meter) {
        return ClassificationThresholds{0.2 * units_per_meter, 0.3 * units_per_meter, 0.3 * units_per_meter,
                                        0.2 * units_per_meter, 0.5 * units_per_meter, 0.2 * units_per_meter,
                                        units_per_meter};
    }
};

}  // namespace tevo::classify
