/*
 * Decides, from the user's EPSG options and the input header, whether a conversion reprojects and
 * which WKT text the output should carry, and supplies the CRS helpers the passes use. decide_crs
 * picks the source code (option first, else detected from the header), the target, and a WKT: the
 * target's or source's definition, a compound with the vertical system, or the vertical system
 * joined to the file's own horizontal one. projection_for_epsg and transform_point drive the
 * reprojection, converting degrees to radians and back around crs::transform. strip_crs_vlrs,
 * make_wkt_vlr and header_with_wkt replace a header's coordinate-system records with one WKT
 * record, refusing text longer than kMaxVlrData.
 */
#include "tevo/convert/crs_decision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numbers>

#include "tevo/common/text.hpp"
#include "tevo/convert/epsg_lookup.hpp"
#include "tevo/convert/validation.hpp"
#include "tevo/crs/compound.hpp"
#include "tevo/crs/epsg.hpp"

namespace tevo::convert {

namespace {

bool is_projection_user(const las::Vlr& vlr) { return text::equals_ascii_lower(vlr.user_id, "lasf_projection"); }

std::string too_long_text(size_t size) {
    return fmt::format("WKT text too long for a coordinate-system record: {} bytes (at most {})", size, kMaxVlrData);
}

// The file's horizontal system joined to the vertical one: its WKT as PROJ
// reads it, else the EPSG code its records name (a WKT PROJ refuses may still
// carry one, and GeoTIFF keys carry nothing else). A file that describes no
// horizontal system gets the vertical system alone.
Expected<std::string, std::string> join_file_system(const las::Header& header, const CrsDefinition& vertical) {
    const auto own = find_header_wkt(header);
    if (own && own->size() > kMaxVlrData) return unexpected(too_long_text(own->size()));
    bool described = false;
    if (own && !own->empty()) {
        auto joined = crs::join_vertical(*own, vertical.wkt);
        if (joined) return std::move(*joined);
        // Only a join that found no horizontal system leaves `described` false, so a file whose
        // WKT is purely vertical can still fall through to the EPSG code or to the vertical system
        // alone.
        described = joined.error() != crs::JoinError::NoHorizontal;
    }
    if (const auto code = detect_header_epsg(header)) {
        if (const auto table = crs::epsg_definition(*code)) {
            if (auto joined = crs::join_vertical(table->wkt, vertical.wkt)) return std::move(*joined);
        }
        // A detected code counts as a description even when the table lacks it or the join fails,
        // so the error is returned instead of silently dropping the file's horizontal system.
        described = true;
    }
    if (described) return unexpected(std::string(kHorizontalNotRead));
    return vertical.wkt;
}

}  // namespace

// Only trailing NULs go: "abc\0\0" becomes "abc", and a string of NULs alone becomes empty.
std::string trim_trailing_nuls(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && text[n - 1] == '\0') --n;
    return std::string(text.substr(0, n));
}

std::string compound_wkt(std::string_view hn, std::string_view vn, std::string_view hw, std::string_view vw) {
    std::string out;
    // The 20 spare bytes cover the 17 fixed characters appended below.
    out.reserve(hn.size() + vn.size() + hw.size() + vw.size() + 20);
    out += "COMPD_CS[\"";
    out += hn;
    out += " + ";
    out += vn;
    out += "\",";
    out += hw;
    out += ',';
    out += vw;
    out += ']';
    return out;
}

std::optional<std::string> find_header_wkt(const las::Header& header) {
    for (const auto* list : {&header.vlrs, &header.evlrs}) {
        for (const auto& vlr : *list) {
            // VLRs are searched before EVLRs; a matching record that is not valid UTF-8 is
            // skipped, so a later valid one may be returned.
            if (vlr.record_id != 2112 || !is_projection_user(vlr)) continue;
            if (!utf8::is_valid(vlr.data.data(), vlr.data.size())) continue;
            return trim_trailing_nuls(
                std::string_view(reinterpret_cast<const char*>(vlr.data.data()), vlr.data.size()));
        }
    }
    return std::nullopt;
}

Expected<CrsDecision, std::string> decide_crs(const CrsOptions& options, const las::Header& header) {
    CrsDecision decision;
    const auto& s = options.source_epsg;
    const auto& t = options.target_epsg;
    const auto& v = options.vertical_epsg;

    if (t) {
        decision.source_epsg = s ? s : detect_header_epsg(header);
        if (!decision.source_epsg) return unexpected(std::string(kSourceNotDetected));
        decision.target_epsg = t;
        // Equal codes still set target_epsg but skip the reprojection; the WKT below is attached
        // either way.
        decision.reproject = *decision.source_epsg != *t;
    }

    if (s || t) {
        // The target's definition wins over the source's, since it describes the coordinates the
        // output will hold.
        const uint16_t h = t ? *t : *s;
        auto a = lookup_crs(h);
        if (!v) {
            if (a) decision.wkt = std::move(a->wkt);
        } else {
            auto b = lookup_crs(*v);
            // If either lookup fails, no WKT is set at all, rather than the horizontal one alone.
            if (a && b) decision.wkt = compound_wkt(a->name, b->name, a->wkt, b->wkt);
        }
    } else if (v) {
        // An unknown vertical code leaves the decision without WKT and raises no error.
        if (auto b = lookup_crs(*v)) {
            auto joined = join_file_system(header, *b);
            if (!joined) return unexpected(std::move(joined).error());
            decision.wkt = std::move(*joined);
        }
    }

    // Refused before any pass: the text could never be written as a record.
    if (decision.wkt && decision.wkt->size() > kMaxVlrData) return unexpected(too_long_text(decision.wkt->size()));
    return decision;
}

Expected<crs::Projection, std::string> projection_for_epsg(uint16_t code) {
    auto def = crs::epsg_definition(code);
    if (!def) return unexpected(fmt::format("Unknown EPSG code: {}", code));
    auto projection = crs::Projection::create(def->proj);
    if (!projection)
        return unexpected(fmt::format("Failed to create projection for EPSG:{}: {}", code, projection.error()));
    return std::move(*projection);
}

Expected<crs::Xyz, std::string> transform_point(const crs::Projection& source, const crs::Projection& target, double x,
                                                double y, double z) {
    constexpr double kToRadians = std::numbers::pi / 180.0;
    constexpr double kToDegrees = 180.0 / std::numbers::pi;
    // Geographic coordinates arrive in degrees and crs::transform takes radians, so they are
    // converted here and converted back for a geographic target.
    if (source.is_geographic()) {
        x *= kToRadians;
        y *= kToRadians;
    }
    auto out = crs::transform(source, target, x, y, z);
    if (!out) return out;
    if (target.is_geographic()) {
        out->x *= kToDegrees;
        out->y *= kToDegrees;
    }
    return out;
}

bool is_crs_record(const las::Vlr& vlr) {
    switch (vlr.record_id) {
        case 2112:
        case 34735:
        case 34736:
        // WKT (2112) and the GeoTIFF key records count only under the projection user id, compared
        // case-insensitively.
        case 34737: return is_projection_user(vlr);
        default: return false;
    }
}

void strip_crs_vlrs(std::vector<las::Vlr>& vlrs) { std::erase_if(vlrs, is_crs_record); }

Expected<las::Vlr, std::string> make_wkt_vlr(std::string_view wkt) {
    if (wkt.size() > kMaxVlrData) return unexpected(too_long_text(wkt.size()));
    las::Vlr vlr;
    vlr.user_id = "LASF_Projection";
    vlr.record_id = 2112;
    vlr.description.clear();
    vlr.data.assign(wkt.begin(), wkt.end());
    return vlr;
}

Expected<las::Header, std::string> header_with_wkt(const las::Header& header, std::string_view wkt) {
    auto wkt_vlr = make_wkt_vlr(wkt);
    if (!wkt_vlr) return unexpected(std::move(wkt_vlr).error());
    auto raw = header.into_raw();
    if (!raw) return unexpected("Header raw conversion: " + raw.error());
    auto builder = las::Builder::from_raw(std::move(*raw));
    if (!builder) return unexpected("Builder creation: " + builder.error());
    builder->point_format = header.point_format;
    builder->vlrs = header.vlrs;
    builder->evlrs = header.evlrs;
    // Stripping before the push leaves the new WKT record as the header's only coordinate-system
    // record.
    strip_crs_vlrs(builder->vlrs);
    strip_crs_vlrs(builder->evlrs);
    builder->vlrs.push_back(std::move(*wkt_vlr));
    auto built = std::move(*builder).into_header();
    if (!built) return unexpected("Header build: " + built.error());
    return std::move(*built);
}

}  // namespace tevo::convert
