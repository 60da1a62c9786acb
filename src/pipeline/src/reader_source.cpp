/*
 * Turns a LAS reader's per-point and per-record statuses into the pipeline's Pull values.
 */
#include "tevo/pipeline/shuffle_buffer.hpp"

namespace tevo::pipeline {

namespace {

Pull to_pull(las::ReadStatus status) {
    switch (status) {
        case las::ReadStatus::Point: return Pull::Point;
        case las::ReadStatus::Error: return Pull::Error;
        // End, and any value not listed, falls through to Pull::End.
        case las::ReadStatus::End: break;
    }
    return Pull::End;
}

}  // namespace

Pull ReaderSource::pull(las::Point& out) { return to_pull(reader_.read_into(out)); }

Pull ReaderSource::pull_record(const uint8_t*& record) { return to_pull(reader_.read_record(record)); }

}  // namespace tevo::pipeline
