/*
 * Checks set_up_model_projection and transform_features against headers whose only VLR is a
 * LASF_Projection record holding an EPSG definition's WKT. A geographic system (4326) is refused
 * with its code named, a projected one (2227) is accepted, and a header without a CRS fails with a
 * parse message. transform_features keeps empty polylines empty, multiplies heights by the
 * units-per-metre factor read from the header WKT, and fails the whole batch when any vertex
 * cannot be transformed.
 */
#include "tevo/classify/projection.hpp"

#include <gtest/gtest.h>

#include "tevo/crs/epsg.hpp"

using namespace tevo;
using namespace tevo::classify;

namespace {
las::Header header_for(uint16_t code) {
    las::Header h;
    const auto def = crs::epsg_definition(code);
    las::Vlr v;
    v.user_id = "LASF_Projection";
    v.record_id = 2112;
    // Without a definition for the code the record stays empty, and the header then carries no
    // readable CRS.
    if (def) v.data.assign(def->wkt.begin(), def->wkt.end());
    h.vlrs.push_back(std::move(v));
    return h;
}
}  // namespace

TEST(ModelProjection, GeographicFileSystemIsRefusedNamingItsCode) {
    auto p = set_up_model_projection(header_for(4326));
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().find("EPSG:4326"), std::string::npos) << p.error();
    EXPECT_TRUE(set_up_model_projection(header_for(2227)));
    auto none = set_up_model_projection(las::Header{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind("Failed to parse CRS from file: ", 0), 0u) << none.error();
}

TEST(TransformFeatures, HeightScaledByUnitsOthersAsReturned) {
    const las::Header feet = header_for(2227);
    auto p = set_up_model_projection(feet);
    ASSERT_TRUE(p) << p.error();
    const double k = units_per_meter_from_wkt(header_wkt_text(feet));
    EXPECT_NEAR(k, 3.2808333333333337, 1e-12);  // the table writes the foot with 15 digits
    std::vector<Polyline> lines = {{}, {{-122.05, 37.72, 100.0}, {-122.05, 37.72001, 0.0}}};
    auto moved = transform_features(lines, p->source, p->target, k);
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_EQ(moved->size(), 2u);
    EXPECT_TRUE((*moved)[0].empty());
    ASSERT_EQ((*moved)[1].size(), 2u);
    EXPECT_DOUBLE_EQ((*moved)[1][0][2], 100.0 * k);
    EXPECT_EQ((*moved)[1][1][2], 0.0);
    // About 1.11 m north per 1e-5 degree of latitude, in feet.
    EXPECT_NEAR((*moved)[1][1][1] - (*moved)[1][0][1], 1.11 * k, 0.02 * k);

    EXPECT_TRUE(transform_features({}, p->source, p->target, k)->empty());
    // The second polyline's latitude of 1000 cannot be transformed, so the whole call fails even
    // though the first polyline is valid.
    auto bad = transform_features({{{-122.05, 37.72, 0}}, {{0, 1000, 0}}}, p->source, p->target, k);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("Projection transform failed: ", 0), 0u) << bad.error();
}
