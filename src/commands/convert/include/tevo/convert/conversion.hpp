// One LAS/LAZ-to-COPC conversion: the passes over the input (bounds scan,
// optional reprojection or rewrite into a temporary LAZ file), the COPC write
// through a shuffle buffer, and the verification of the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tevo/app/app_handle.hpp"
#include "tevo/common/expected.hpp"
#include "tevo/convert/crs_decision.hpp"
#include "tevo/convert/crs_options.hpp"
#include "tevo/las/header.hpp"
#include "tevo/pipeline/input_identity.hpp"
#include "tevo/pipeline/shuffle_buffer.hpp"
#include "tevo/pipeline/worker.hpp"

namespace tevo::convert {

// What `convert_file` hands to its worker.
struct ConversionJob {
    app::AppHandlePtr app;
    std::string input_path;
    std::string event_file;  // the `file` of every event
    std::string cancel_key;
    std::string output_path;
    std::string output_text;  // the success result
    CrsOptions crs;
};

inline constexpr const char* kConversionCancelled = "Conversion cancelled";
inline constexpr const char* kConversionThreadPanicked = "Conversion thread panicked";
// The input was replaced or written to while the run read it: its passes
// would have read different files.
inline constexpr const char* kInputChangedDuringConversion = "Input file changed during conversion: {}";
inline constexpr double kHeaderBoundTolerance = 1e-6;
inline constexpr double kReprojectedScale = 0.001;
// x and y of a reprojection into a geographic system: about a centimetre.
inline constexpr double kReprojectedAngleScale = 1e-7;

struct BoundsScan {
    uint64_t count = 0;
    double min_x, min_y, min_z, max_x, max_y, max_z;
    BoundsScan();
};

struct ReprojectedScan {
    uint64_t valid = 0;
    uint64_t failed = 0;
    double min_x, min_y, min_z;
    ReprojectedScan();
};

// Progress interval of the scan and write passes: max(total / 100, 1000).
uint64_t pass_step(uint64_t total);

// The bounds of every readable record, with "Scanning bounds..." events;
// "Conversion cancelled" when the job's flag is set.
Expected<BoundsScan, std::string> scan_bounds(pipeline::RecordSource& source, const ConversionJob& job, uint64_t total);

// Transforms every readable record; counts successes and failures and keeps
// the minima, with "Scanning reprojected bounds..." events.
Expected<ReprojectedScan, std::string> scan_reprojected_bounds(pipeline::RecordSource& source, const ConversionJob& job,
                                                               uint64_t total, const crs::Projection& from,
                                                               const crs::Projection& to);

// Whether scanned bounds lie inside the header's box (within the tolerance).
bool bounds_agree(const BoundsScan& scan, const las::Header& header);

// The header's box grown to hold the scanned bounds: the box from which the
// COPC writer builds its root cube must hold every point read.
las::Bounds enclosing_box(const las::Header& header, const BoundsScan& scan);

// ceil(total * 46 / 2^20), saturating.
uint64_t estimated_memory_mb(uint64_t total);
// The memory warning of the COPC step, for estimates above 1024 MB.
std::optional<std::string> memory_warning(uint64_t total);

// Streams the source file's points in random order into a COPC file at the
// job's output path, then reopens it and reads part of it back. When the
// source is the run's input (`input`), it must still be the file the run
// first opened when it is opened here and once its points are written.
pipeline::RunResult write_copc_and_verify(const ConversionJob& job, const std::string& source_path, las::Header header,
                                          uint64_t total, const pipeline::RunInput* input = nullptr);

// The whole conversion on the calling (worker) thread.
pipeline::RunResult run_conversion(const ConversionJob& job);

}  // namespace tevo::convert
