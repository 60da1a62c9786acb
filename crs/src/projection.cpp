/*
 * Checks coordinate system definitions with PROJ and transforms single points between them.
 * Projection::create builds the system once on the calling thread only to validate and classify
 * it, then keeps just text, kind and a process-wide id. transform looks the pair of ids up in a
 * per-thread cache of operations, builds and caches one on a miss from the stored texts, converts
 * geographic radians to the degrees the normalised operation expects, and converts the result
 * back. Copies of a Projection share its id, so they share the cached operation.
 */
#include "tevo/crs/projection.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "proj_context.hpp"

namespace tevo::crs {

namespace {

struct PjDeleter {
    void operator()(PJ* p) const { proj_destroy(p); }
};
using PjPtr = std::unique_ptr<PJ, PjDeleter>;

constexpr double kDegPerRad = 180.0 / std::numbers::pi;
constexpr double kRadPerDeg = std::numbers::pi / 180.0;

// Starts at 1, so no created projection carries the default id 0; relaxed ordering is enough
// because only uniqueness matters.
std::atomic<uint64_t> next_id{1};

// An error number of 0, or one without text, gives the fallback message.
std::string context_error(PJ_CONTEXT* ctx) {
    const int err = proj_context_errno(ctx);
    const char* text = err ? proj_context_errno_string(ctx, err) : nullptr;
    return text ? text : "unknown PROJ error";
}

// A bare "+proj=..." string describes an operation to PROJ; marking it as a
// coordinate system makes it a CRS with the same meaning.
std::string crs_text_for(std::string_view definition) {
    std::string text(definition);
    // For example "+proj=utm +zone=10" becomes "+proj=utm +zone=10 +type=crs"; WKT, "EPSG:4326"
    // and strings already containing type=crs are left unchanged.
    const bool proj_string = text.starts_with("+") || text.starts_with("proj=");
    if (proj_string && text.find("type=crs") == std::string::npos) text += " +type=crs";
    return text;
}

// proj_create may also build operations or other objects; create rejects every type not listed
// here.
bool is_crs_type(PJ_TYPE t) {
    switch (t) {
        case PJ_TYPE_GEODETIC_CRS:
        case PJ_TYPE_GEOCENTRIC_CRS:
        case PJ_TYPE_GEOGRAPHIC_CRS:
        case PJ_TYPE_GEOGRAPHIC_2D_CRS:
        case PJ_TYPE_GEOGRAPHIC_3D_CRS:
        case PJ_TYPE_VERTICAL_CRS:
        case PJ_TYPE_PROJECTED_CRS:
        case PJ_TYPE_COMPOUND_CRS:
        case PJ_TYPE_TEMPORAL_CRS:
        case PJ_TYPE_ENGINEERING_CRS:
        case PJ_TYPE_BOUND_CRS:
        case PJ_TYPE_OTHER_CRS: return true;
        default: return false;
    }
}

// Geocentric systems are not counted, so their coordinates pass through transform unscaled.
bool is_geographic_type(PJ_TYPE t) {
    return t == PJ_TYPE_GEOGRAPHIC_2D_CRS || t == PJ_TYPE_GEOGRAPHIC_3D_CRS || t == PJ_TYPE_GEOGRAPHIC_CRS;
}

// A PROJ string with +towgs84 builds a bound CRS around the real system.
PJ_TYPE effective_type(PJ_CONTEXT* ctx, PJ* crs) {
    // For example a longlat string with +towgs84 is a bound system whose source is geographic, so
    // it is classified as geographic.
    PJ_TYPE t = proj_get_type(crs);
    if (t == PJ_TYPE_BOUND_CRS) {
        PjPtr base(proj_get_source_crs(ctx, crs));
        if (base) t = proj_get_type(base.get());
    }
    return t;
}

// The transformations of one thread, keyed by the pair of systems. Bounded so
// that code which creates projections per run does not grow it forever.
class TransformCache {
public:
    struct Entry {
        uint64_t from = 0, to = 0;
        PjPtr op;
    };

    ~TransformCache() {
        // Operations before the context they were made on.
        entries_.clear();
    }

    Entry* find(uint64_t from, uint64_t to) {
        // The last entry is checked first, which makes a run of points over one pair a single
        // comparison.
        if (last_ && last_->from == from && last_->to == to) return last_;
        for (auto& e : entries_) {
            if (e.from == from && e.to == to) return last_ = &e;
        }
        return nullptr;
    }

    Entry* insert(uint64_t from, uint64_t to, PjPtr op) {
        // When full, the oldest insertion is evicted, regardless of use; reserving once means
        // push_back never reallocates, and last_ is reset below because erase shifts the remaining
        // entries.
        if (entries_.size() == kCapacity) {
            entries_.erase(entries_.begin());
        } else if (entries_.capacity() < kCapacity) {
            entries_.reserve(kCapacity);
        }
        entries_.push_back({from, to, std::move(op)});
        return last_ = &entries_.back();
    }

private:
    static constexpr size_t kCapacity = 16;
    std::vector<Entry> entries_;  // capacity fixed up front: pointers stay valid until erase
    Entry* last_ = nullptr;
};

TransformCache& thread_cache() {
    thread_local TransformCache cache;
    return cache;
}

Expected<PjPtr, std::string> make_operation(PJ_CONTEXT* ctx, const std::string& from, const std::string& to) {
    // Both texts are parsed again here because a Projection holds no PROJ objects, only the text
    // needed to rebuild them on this thread.
    PjPtr src(proj_create(ctx, from.c_str()));
    PjPtr dst(proj_create(ctx, to.c_str()));
    if (!src || !dst) return unexpected(context_error(ctx));
    PjPtr op(proj_create_crs_to_crs_from_pj(ctx, src.get(), dst.get(), nullptr, nullptr));
    if (!op) return unexpected(context_error(ctx));
    // Longitude first and degrees for geographic systems, whatever axis order
    // the registry declares (EPSG:4326 itself is latitude first).
    PjPtr normalised(proj_normalize_for_visualization(ctx, op.get()));
    if (!normalised) return unexpected(context_error(ctx));
    return normalised;
}

}  // namespace

// The PROJ object built here serves only the checks and is destroyed on return.
Expected<Projection, std::string> Projection::create(std::string_view definition) {
    PJ_CONTEXT* ctx = detail::thread_context();
    Projection p;
    p.definition_ = std::string(definition);
    p.crs_text_ = crs_text_for(definition);
    PjPtr crs(proj_create(ctx, p.crs_text_.c_str()));
    if (!crs) return unexpected(context_error(ctx));
    if (!is_crs_type(proj_get_type(crs.get())))
        return unexpected("not a coordinate reference system: " + p.definition_);
    p.geographic_ = is_geographic_type(effective_type(ctx, crs.get()));
    // Every call gets a new id, so two projections from the same text have separate cache entries.
    p.id_ = next_id.fetch_add(1, std::memory_order_relaxed);
    return p;
}

Expected<Xyz, std::string> transform(const Projection& from, const Projection& to, double x, double y, double z) {
    TransformCache& cache = thread_cache();
    TransformCache::Entry* entry = cache.find(from.id_, to.id_);
    // A failed build is not cached; the next call with the same pair tries again.
    if (!entry) {
        PJ_CONTEXT* ctx = detail::thread_context();
        auto op = make_operation(ctx, from.crs_text_, to.crs_text_);
        if (!op) return unexpected(std::move(op.error()));
        entry = cache.insert(from.id_, to.id_, std::move(*op));
    }
    PJ_COORD c;
    if (from.geographic_) {
        // The normalised operation takes degrees for geographic input, e.g. x = π/2 becomes 90.
        c = proj_coord(x * kDegPerRad, y * kDegPerRad, z, 0);
    } else {
        c = proj_coord(x, y, z, 0);
    }
    PJ* op = entry->op.get();
    // Reset so that an error left by an earlier point does not fail this one.
    proj_errno_reset(op);
    const PJ_COORD out = proj_trans(op, PJ_FWD, c);
    const int err = proj_errno(op);
    // Non-finite x or y is treated as failure even when PROJ sets no error number; z is not
    // checked.
    if (err || !std::isfinite(out.xyz.x) || !std::isfinite(out.xyz.y)) {
        const char* text = err ? proj_context_errno_string(detail::thread_context(), err) : nullptr;
        return unexpected(std::string(text ? text : "coordinate cannot be transformed"));
    }
    Xyz r{out.xyz.x, out.xyz.y, out.xyz.z};
    // Back to radians, e.g. 90 becomes π/2.
    if (to.geographic_) {
        r.x *= kRadPerDeg;
        r.y *= kRadPerDeg;
    }
    return r;
}

}  // namespace tevo::crs
