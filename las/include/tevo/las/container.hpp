// The parts of a LAS file around its points: the header, the records before
// and after the point data, the padding, and where each record's data lies.
// The LAS and the COPC readers both read them here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tevo/common/expected.hpp"
#include "tevo/common/io.hpp"
#include "tevo/las/header.hpp"

namespace tevo::las {

// Io: the file could not be read or positioned; Format: what it holds is not
// a LAS container (a short read of a header or record counts as this).
enum class ContainerErrorKind { Io, Format };

struct ContainerError {
    ContainerErrorKind kind;
    std::string text;
};

struct Container {
    Header header;
    uint64_t offset_to_points = 0;
    // The first extended record, when the header announces any.
    std::optional<uint64_t> evlr_start;
    // Where the data of each of header.vlrs and header.evlrs starts.
    std::vector<uint64_t> vlr_positions;
    std::vector<uint64_t> evlr_positions;
};

// Reads the container of a file of `file_size` bytes from `in`, which stands
// at its first byte. Every length the file states is checked against what the
// file holds before memory is reserved for it.
Expected<Container, ContainerError> read_container(io::FileReader& in, uint64_t file_size);

}  // namespace tevo::las
