#include "tevo/crs/epsg.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <proj_experimental.h>

#include "proj_context.hpp"

namespace tevo::crs {

namespace {

struct PjDeleter {
    void operator()(PJ* p) const { proj_destroy(p); }
};
using PjPtr = std::unique_ptr<PJ, PjDeleter>;

std::optional<EpsgDefinition> build(PJ_CONTEXT* ctx, uint16_t code) {
    const std::string name = std::to_string(code);
    PjPtr crs(proj_create_from_database(ctx, "EPSG", name.c_str(), PJ_CATEGORY_CRS, 0, nullptr));
    if (!crs) return std::nullopt;
    switch (proj_get_type(crs.get())) {
        case PJ_TYPE_GEOGRAPHIC_2D_CRS:
        case PJ_TYPE_PROJECTED_CRS: break;
        default:
            // Vertical, compound, geocentric, engineering, and geographic 3D
            // systems (4979), which WKT 1 cannot express: the callers' own
            // tables answer for those, or nothing does.
            return std::nullopt;
    }
    // The datum shift to WGS 84, when the registry knows exactly one, goes into
    // the string as +towgs84 (as projinfo prints it), so that transformations
    // between these strings never depend on a grid search.
    PjPtr bound(proj_crs_create_bound_crs_to_WGS84(ctx, crs.get(), nullptr));
    const char* proj = proj_as_proj_string(ctx, bound ? bound.get() : crs.get(), PJ_PROJ_4, nullptr);
    if (!proj) return std::nullopt;
    EpsgDefinition def;
    def.proj = proj;
    const char* const options[] = {"MULTILINE=NO", nullptr};
    const char* wkt = proj_as_wkt(ctx, crs.get(), PJ_WKT1_GDAL, options);
    if (!wkt) return std::nullopt;
    def.wkt = wkt;
    return def;
}

struct Table {
    std::mutex mutex;
    PJ_CONTEXT* ctx = nullptr;  // guarded by mutex; lives as long as the process
    std::map<uint16_t, std::optional<EpsgDefinition>> cache;
};

Table& table() {
    // Never destroyed: lookups may still run from detached threads at exit.
    static Table* t = new Table;
    return *t;
}

}  // namespace

std::optional<EpsgDefinition> epsg_definition(uint16_t code) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.cache.find(code); it != t.cache.end()) return it->second;
    if (!t.ctx) t.ctx = detail::make_offline_context();
    auto def = build(t.ctx, code);
    t.cache.emplace(code, def);
    return def;
}

}  // namespace tevo::crs
