// PROJ as the judge of written WKT in tests: what PROJ reads a text as.
#pragma once

#include <proj_experimental.h>

#include <memory>
#include <optional>
#include <string>

namespace tevo::testing {

// The systems PROJ reads a WKT text as, by EPSG code ("" when one has none);
// nothing when PROJ refuses the text.
struct ProjReading {
    PJ_TYPE type = PJ_TYPE_UNKNOWN;
    std::string code;        // of the whole system
    std::string horizontal;  // of a compound's first part, or of the system itself
    std::string vertical;    // of a compound's second part, or of a vertical system
    std::string horizontal_name;
};

namespace detail {

struct Context {
    PJ_CONTEXT* ctx = proj_context_create();
    Context() { proj_context_set_enable_network(ctx, 0); }
    ~Context() { proj_context_destroy(ctx); }
};

inline PJ_CONTEXT* proj_ctx() {
    thread_local Context c;
    return c.ctx;
}

struct PjFree {
    void operator()(PJ* p) const { proj_destroy(p); }
};
using Pj = std::unique_ptr<PJ, PjFree>;

inline std::string epsg_code_of(const PJ* obj) {
    const char* auth = proj_get_id_auth_name(obj, 0);
    const char* code = proj_get_id_code(obj, 0);
    if (!auth || !code || std::string(auth) != "EPSG") return {};
    return code;
}

}  // namespace detail

// WKT of an EPSG system in the given flavour.
inline std::string epsg_wkt_as(const char* code, PJ_WKT_TYPE type) {
    PJ_CONTEXT* ctx = detail::proj_ctx();
    detail::Pj obj(proj_create_from_database(ctx, "EPSG", code, PJ_CATEGORY_CRS, 0, nullptr));
    if (!obj) return {};
    const char* const options[] = {"MULTILINE=NO", nullptr};
    const char* text = proj_as_wkt(ctx, obj.get(), type, options);
    return text ? text : "";
}

// A compound of two EPSG systems, written by PROJ in the given flavour.
inline std::string epsg_compound_as(const char* horizontal, const char* vertical, PJ_WKT_TYPE type) {
    PJ_CONTEXT* ctx = detail::proj_ctx();
    detail::Pj h(proj_create_from_database(ctx, "EPSG", horizontal, PJ_CATEGORY_CRS, 0, nullptr));
    detail::Pj v(proj_create_from_database(ctx, "EPSG", vertical, PJ_CATEGORY_CRS, 0, nullptr));
    if (!h || !v) return {};
    detail::Pj c(proj_create_compound_crs(ctx, "given compound", h.get(), v.get()));
    if (!c) return {};
    const char* const options[] = {"MULTILINE=NO", nullptr};
    const char* text = proj_as_wkt(ctx, c.get(), type, options);
    return text ? text : "";
}

inline std::optional<ProjReading> proj_reading(const std::string& wkt) {
    PJ_CONTEXT* ctx = detail::proj_ctx();
    const char* const options[] = {"STRICT=YES", nullptr};
    detail::Pj obj(proj_create_from_wkt(ctx, wkt.c_str(), options, nullptr, nullptr));
    if (!obj) return std::nullopt;
    ProjReading r;
    r.type = proj_get_type(obj.get());
    r.code = detail::epsg_code_of(obj.get());
    if (r.type == PJ_TYPE_COMPOUND_CRS) {
        detail::Pj h(proj_crs_get_sub_crs(ctx, obj.get(), 0));
        detail::Pj v(proj_crs_get_sub_crs(ctx, obj.get(), 1));
        if (h) {
            r.horizontal = detail::epsg_code_of(h.get());
            r.horizontal_name = proj_get_name(h.get());
        }
        if (v) r.vertical = detail::epsg_code_of(v.get());
    } else if (r.type == PJ_TYPE_VERTICAL_CRS) {
        r.vertical = r.code;
    } else {
        r.horizontal = r.code;
        r.horizontal_name = proj_get_name(obj.get());
    }
    return r;
}

}  // namespace tevo::testing
