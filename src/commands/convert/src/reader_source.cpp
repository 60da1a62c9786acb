/*
 * Adapts the LAS reader's status to Pull, one point per call; statuses matched by no case also
 * give Pull::End.
 */
#include "tevo/convert/shuffle_buffer.hpp"

namespace tevo::convert {

Pull ReaderSource::pull(las::Point& out) {
    switch (reader_.read_into(out)) {
        case las::ReadStatus::Point: return Pull::Point;
        case las::ReadStatus::Error: return Pull::Error;
        case las::ReadStatus::End: break;
    }
    return Pull::End;
}

}  // namespace tevo::convert
