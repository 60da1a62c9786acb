/*
 * Tests Projection::create and the free transform function. make and make_epsg build projections
 * and report a failed creation through EXPECT instead of stopping the test. cs2cs runs PROJ's
 * command-line tool through a shell pipe as an independent reference for the numbers. The tests
 * cover which definitions create and whether they count as geographic, agreement with cs2cs to a
 * millimetre in metres and US feet, and radians on geographic sides with the same axis order
 * whatever the definition's form. They also cover failure outside the domain that leaves the pair
 * usable, and four threads transforming with shared projections.
 */
#include "tevo/crs/projection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tevo/crs/epsg.hpp"

namespace tevo::crs {
namespace {

// Degrees to radians: 45 degrees times this gives about 0.785398.
constexpr double kRad = std::numbers::pi / 180.0;
const std::string kWgs84 = "+proj=longlat +datum=WGS84 +no_defs";

Projection make(const std::string& definition) {
    auto p = Projection::create(definition);
    // p.error() is reached only when p holds no value, so the message never reads an absent error.
    EXPECT_TRUE(p.has_value()) << definition << ": " << (p ? "" : p.error());
    return std::move(*p);
}

Projection make_epsg(uint16_t code) {
    const auto def = epsg_definition(code);
    EXPECT_TRUE(def.has_value()) << code;
    return make(def->proj);
}

// PROJ's own command line, offline: "cs2cs -f %.6f FROM TO" on one point.
Xyz cs2cs(const std::string& from, const std::string& to, const std::string& input) {
    // PROJ_NETWORK=OFF keeps cs2cs from fetching grids, matching the offline library. 2>&1 sends
    // its errors into out so they appear in failure messages. -f %.6f gives six decimals, far
    // finer than the 1e-3 tolerance.
    const std::string cmd = "echo '" + input + "' | PROJ_NETWORK=OFF cs2cs -f %.6f " + from + " " + to + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
    // pclose gives the shell's exit status; -1 marks a failed popen so the check below reports it.
    const int rc = pipe ? pclose(pipe) : -1;
    EXPECT_EQ(rc, 0) << out;
    std::istringstream in(out);
    Xyz r;
    in >> r.x >> r.y >> r.z;
    EXPECT_FALSE(in.fail()) << "cs2cs said: " << out;
    return r;
}

// command -v exits with 0 only when cs2cs is on the PATH.
bool have_cs2cs() { return std::system("command -v cs2cs >/dev/null 2>&1") == 0; }

TEST(Projection, CreateAndKind) {
    struct Case {
        std::string definition;
        bool ok;
        bool geographic;
    };
    // Each case gives the definition, whether create must succeed, and, if it does, whether the
    // system is geographic.
    const Case cases[] = {
        {kWgs84, true, true},
        {"+proj=utm +zone=10 +datum=WGS84 +units=m +no_defs +type=crs", true, false},
        {"+proj=utm +zone=10 +datum=WGS84 +units=m +no_defs", true, false},
        {epsg_definition(2227)->proj, true, false},                                  // +towgs84 makes a bound system
        {"+proj=longlat +ellps=GRS80 +towgs84=0,0,0,0,0,0,0 +no_defs", true, true},  // bound, geographic base
        {"EPSG:4326", true, true},
        {"+proj=nonsense +type=crs", false, false},
        {"", false, false},
        {"+proj=pipeline +step +proj=axisswap +order=2,1", false, false},
        {"EPSG:5703", true, false},  // vertical: a system, just not a geographic one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.definition);
        const auto p = Projection::create(c.definition);
        ASSERT_EQ(p.has_value(), c.ok);
        if (p) {
            EXPECT_EQ(p->is_geographic(), c.geographic);
            // The definition is kept verbatim, including EPSG: forms and absent +type=crs.
            EXPECT_EQ(p->definition(), c.definition);
        } else {
            EXPECT_FALSE(p.error().empty());
        }
    }
}

TEST(Transform, AgreesWithCs2csToOneMillimetre) {
    if (!have_cs2cs()) GTEST_SKIP() << "cs2cs (proj-bin) not installed";
    const Projection wgs84 = make(kWgs84);
    const Projection utm10 = make_epsg(32610);
    const Projection ca3 = make_epsg(2227);

    const auto in_utm = transform(wgs84, utm10, -122.5 * kRad, 45.0 * kRad, 100.0);
    ASSERT_TRUE(in_utm.has_value()) << in_utm.error();
    // cs2cs takes EPSG:4326 latitude first.
    const Xyz want_utm = cs2cs("EPSG:4326", "EPSG:32610", "45 -122.5 100");
    EXPECT_NEAR(in_utm->x, want_utm.x, 1e-3);
    EXPECT_NEAR(in_utm->y, want_utm.y, 1e-3);
    EXPECT_NEAR(in_utm->z, want_utm.z, 1e-3);

    // Into US survey feet.
    const auto in_feet = transform(utm10, ca3, want_utm.x, want_utm.y, want_utm.z);
    ASSERT_TRUE(in_feet.has_value()) << in_feet.error();
    char input[128];
    // Six decimals, matching the precision cs2cs printed.
    std::snprintf(input, sizeof input, "%.6f %.6f %.6f", want_utm.x, want_utm.y, want_utm.z);
    const Xyz want_feet = cs2cs("EPSG:32610", "EPSG:2227", input);
    EXPECT_NEAR(in_feet->x, want_feet.x, 1e-3);
    EXPECT_NEAR(in_feet->y, want_feet.y, 1e-3);
    EXPECT_NEAR(in_feet->z, want_feet.z, 1e-3);
}

TEST(Transform, GeographicSidesAreRadians) {
    const Projection wgs84 = make(kWgs84);
    const Projection registry4326 = make("EPSG:4326");  // latitude first in the registry
    const Projection utm10 = make_epsg(32610);
    const double lon = -122.5 * kRad, lat = 45.0 * kRad;

    const auto a = transform(wgs84, utm10, lon, lat, 100.0);
    const auto b = transform(registry4326, utm10, lon, lat, 100.0);
    ASSERT_TRUE(a && b);
    // Both sources take longitude in x, so the registry's latitude-first order must be handled
    // inside transform.
    EXPECT_NEAR(a->x, b->x, 1e-6) << "axis order must not depend on the definition's form";
    EXPECT_NEAR(a->y, b->y, 1e-6);
    // Same datum on both sides, so height passes through exactly.
    EXPECT_EQ(a->z, 100.0) << "no vertical shift";

    const auto back = transform(utm10, wgs84, a->x, a->y, a->z);
    ASSERT_TRUE(back.has_value());
    // 1e-10 radians is under a millimetre on the ground, so the round trip must be near lossless.
    EXPECT_NEAR(back->x, lon, 1e-10);
    EXPECT_NEAR(back->y, lat, 1e-10);
    EXPECT_NEAR(back->z, 100.0, 1e-6);

    // Both sides are WGS 84 geographic, differing only in declared axis order, so coordinates must
    // come out unchanged.
    const auto geo = transform(wgs84, registry4326, lon, lat, 5.0);
    ASSERT_TRUE(geo.has_value());
    EXPECT_NEAR(geo->x, lon, 1e-12);
    EXPECT_NEAR(geo->y, lat, 1e-12);
}

TEST(Transform, PointOutsideTheDomainFails) {
    const Projection wgs84 = make(kWgs84);
    const Projection utm10 = make_epsg(32610);
    // Latitude 100°.
    const auto r = transform(wgs84, utm10, -122.5 * kRad, 100.0 * kRad, 0.0);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    // The same pair keeps working afterwards.
    EXPECT_TRUE(transform(wgs84, utm10, -122.5 * kRad, 45.0 * kRad, 0.0).has_value());
}

// Each thread keeps its own PROJ objects; a shared one would corrupt results
// (and trip the sanitizers).
TEST(Transform, ThreadsShareProjectionsSafely) {
    const Projection wgs84 = make(kWgs84);
    const Projection utm10 = make_epsg(32610);
    const auto want = transform(wgs84, utm10, -122.5 * kRad, 45.0 * kRad, 1.0);
    ASSERT_TRUE(want.has_value());
    // One counter per thread, so each thread writes only its own slot and needs no lock.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Captures by reference but copies t, so each thread keeps its own index.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const auto got = transform(wgs84, utm10, -122.5 * kRad, 45.0 * kRad, 1.0);
                // Exact equality: the same inputs must give the same result as the single-threaded
                // reference.
                if (!got || *got != *want) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace tevo::crs
