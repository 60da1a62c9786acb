/*
 * Joins a horizontal and a vertical system, each given as WKT, into one compound system and
 * returns its WKT text. Both inputs are read strictly on the calling thread's PROJ context, and
 * the horizontal one is reduced to its 2D horizontal part before the compound is built. The
 * compound is then written as WKT 1 (GDAL flavour) and, failing that, as WKT 2 2019; the first
 * text that PROJ reads back as the same system is the answer. Every PROJ object is held in a
 * PjPtr, so it is released on the same thread that made it.
 */
#include "tevo/crs/compound.hpp"

#include <memory>
#include <optional>
#include <string>

#include <proj_experimental.h>

#include "proj_context.hpp"

namespace tevo::crs {

namespace {

struct PjDeleter {
    void operator()(PJ* p) const { proj_destroy(p); }
};
using PjPtr = std::unique_ptr<PJ, PjDeleter>;

// Copying into a std::string supplies the terminating null that a string_view need not have. Text
// PROJ cannot read strictly and objects that are not coordinate systems (a datum, an operation)
// both come back as null, so callers handle them the same way.
PjPtr read(PJ_CONTEXT* ctx, std::string_view wkt) {
    const std::string text(wkt);
    // Strict: a text PROJ only guesses at is not one other readers agree on.
    const char* const options[] = {"STRICT=YES", nullptr};
    PjPtr obj(proj_create_from_wkt(ctx, text.c_str(), options, nullptr, nullptr));
    if (obj && !proj_is_crs(obj.get())) obj.reset();
    return obj;
}

// A failure to obtain the coordinate system counts as not 3D.
bool is_3d(PJ_CONTEXT* ctx, const PJ* crs) {
    PjPtr cs(proj_crs_get_coordinate_system(ctx, crs));
    return cs && proj_cs_get_axis_count(ctx, cs.get()) == 3;
}

// The horizontal system that `crs` describes, in its 2D form; nothing, with
// `vertical_only` set, for a vertical system alone.
PjPtr horizontal_part(PJ_CONTEXT* ctx, PjPtr crs, bool& vertical_only) {
    // Reset first, so callers see false unless the vertical case sets it.
    vertical_only = false;
    // Only sub-system 0 of a compound is looked at; a failed lookup leaves null, which returns
    // nothing with vertical_only still false.
    if (proj_get_type(crs.get()) == PJ_TYPE_COMPOUND_CRS) crs.reset(proj_crs_get_sub_crs(ctx, crs.get(), 0));
    if (!crs) return nullptr;
    switch (proj_get_type(crs.get())) {
        case PJ_TYPE_VERTICAL_CRS: vertical_only = true; return nullptr;
        // A bound system is judged by its source but returned whole, so its datum shift to WGS 84
        // stays in the compound; a 3D source yields nothing rather than being demoted.
        case PJ_TYPE_BOUND_CRS: {
            PjPtr base(proj_get_source_crs(ctx, crs.get()));
            if (base && proj_get_type(base.get()) == PJ_TYPE_VERTICAL_CRS) vertical_only = true;
            if (base && is_3d(ctx, base.get())) return nullptr;
            return crs;
        }
        case PJ_TYPE_GEOGRAPHIC_3D_CRS:
        case PJ_TYPE_PROJECTED_CRS:
            // Demoted so that height in the compound comes only from the vertical system; if
            // demotion fails the null result becomes Unjoinable.
            if (is_3d(ctx, crs.get())) {
                PjPtr flat(proj_crs_demote_to_2D(ctx, nullptr, crs.get()));
                return flat;
            }
            return crs;
        // Other kinds are passed on as they are; proj_create_compound_crs decides whether they can
        // be combined.
        default: return crs;
    }
}

// The text of `compound` in `type` when PROJ reads it back as the same system.
std::optional<std::string> faithful_wkt(PJ_CONTEXT* ctx, const PJ* compound, PJ_WKT_TYPE type) {
    const char* const options[] = {"MULTILINE=NO", nullptr};
    const char* wkt = proj_as_wkt(ctx, compound, type, options);
    if (!wkt) return std::nullopt;
    std::string text(wkt);
    // The round trip rejects a text that does not carry the whole system in this form, so the
    // caller moves on to the next form; axis order of geographic parts is ignored in the
    // comparison.
    PjPtr back = read(ctx, text);
    if (!back || !proj_is_equivalent_to_with_ctx(ctx, back.get(), compound, PJ_COMP_EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS))
        return std::nullopt;
    return text;
}

}  // namespace

Expected<std::string, JoinError> join_vertical(std::string_view horizontal_wkt, std::string_view vertical_wkt) {
    // All objects below are made on, and destroyed on, this thread's context.
    PJ_CONTEXT* ctx = detail::thread_context();
    PjPtr given = read(ctx, horizontal_wkt);
    if (!given) return unexpected(JoinError::UnreadableHorizontal);
    bool vertical_only = false;
    PjPtr horizontal = horizontal_part(ctx, std::move(given), vertical_only);
    // Checked before the null test because the vertical-only case also returns null.
    if (vertical_only) return unexpected(JoinError::NoHorizontal);
    if (!horizontal) return unexpected(JoinError::Unjoinable);
    PjPtr vertical = read(ctx, vertical_wkt);
    if (!vertical) return unexpected(JoinError::Unjoinable);

    const char* hn = proj_get_name(horizontal.get());
    const char* vn = proj_get_name(vertical.get());
    // A name PROJ does not report becomes an empty side, e.g. "A" and no name give "A + ".
    const std::string name = std::string(hn ? hn : "") + " + " + (vn ? vn : "");
    PjPtr compound(proj_create_compound_crs(ctx, name.c_str(), horizontal.get(), vertical.get()));
    if (!compound) return unexpected(JoinError::Unjoinable);
    // WKT 1 is tried first; if neither form survives the round trip the join fails as Unjoinable.
    for (PJ_WKT_TYPE type : {PJ_WKT1_GDAL, PJ_WKT2_2019}) {
        if (auto text = faithful_wkt(ctx, compound.get(), type)) return std::move(*text);
    }
    return unexpected(JoinError::Unjoinable);
}

}  // namespace tevo::crs
