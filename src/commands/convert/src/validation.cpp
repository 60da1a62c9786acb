#include "tevo/convert/validation.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "tevo/crs/reader.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::convert {

Expected<las::Reader, std::string> open_las_reader(const std::string& path) {
    // Every pass reads its file from start to end: LAZ chunks are decoded
    // ahead on all usable cores.
    return las::Reader::open(path, las::ReadOptions{.threads = 0});
}

Expected<las::Reader, std::string> open_las_coordinate_reader(const std::string& path) {
    return las::Reader::open(path, las::ReadOptions{.threads = 0, .coordinates_only = true});
}

bool is_copc(const las::Header& header) {
    // Other tools leave "copc" records in the LAZ files they rewrite; only
    // the records in place and chunks of variable size, one per node, make
    // a file that a COPC reader can read.
    if (header.vlrs.empty()) return false;
    const las::Vlr& first = header.vlrs.front();
    if (first.user_id != "copc" || first.record_id != 1) return false;
    const las::Vlr* laszip = header.find_laszip_vlr();
    if (laszip == nullptr) return false;
    auto record = laz::LazVlr::parse(laszip->data);
    return record && record->variable_chunks();
}

std::optional<uint16_t> detect_header_epsg(const las::Header& header) {
    auto codes = crs::horizontal_and_vertical_epsg(header);
    if (!codes) return std::nullopt;
    return codes->horizontal;
}

bool has_crs_vlr(const las::Header& header) {
    for (const auto& vlr : header.vlrs) {
        if (vlr.user_id == "LASF_Projection" || vlr.user_id == "liblas") return true;
        if (vlr.record_id == 34735 || vlr.record_id == 2112) return true;
    }
    return false;
}

Expected<app::Json, std::string> validate_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return unexpected(fmt::format("File not found: {}", path));
    uint64_t file_size = 0;
    if (::stat(path.c_str(), &st) == 0) file_size = static_cast<uint64_t>(st.st_size);

    auto reader = open_las_reader(path);
    if (!reader) return unexpected(fmt::format("Invalid file: {}", reader.error()));
    const las::Header& header = reader->header();

    auto format = header.point_format.to_u8();
    const bool copc = is_copc(header);
    const bool has_crs = has_crs_vlr(header);
    const auto epsg = detect_header_epsg(header);

    app::Json j = app::Json::object();
    j["valid"] = true;
    j["isCopc"] = copc;
    j["hasCrs"] = has_crs;
    j["epsgCode"] = epsg ? app::Json(*epsg) : app::Json(nullptr);
    j["pointCount"] = header.number_of_points;
    j["pointFormat"] = format ? *format : 0;
    j["fileSize"] = file_size;
    if (copc) {
        j["message"] = "File is already in COPC format";
    } else if (!has_crs) {
        j["message"] = "Warning: No CRS information found. Output may not display correctly.";
    } else {
        j["message"] = nullptr;
    }
    return j;
}

}  // namespace tevo::convert
