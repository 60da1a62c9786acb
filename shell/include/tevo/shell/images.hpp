// The image command group: images decoded into RGBA and held in the
// resource table (new, from_bytes, from_path, rgba, size). An image has at
// most kMaxImagePixels pixels; a larger one is refused before its pixels are
// decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "tevo/app/app_handle.hpp"
#include "tevo/shell/fs_plugin.hpp"

namespace tevo::shell {

// 4096 x 4096: the RGBA of the largest image is 64 MiB.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 24;

// Runs one image command; blocking (the shell runs it off the main thread).
// Every failure, to decode or to find memory, is an error text.
app::CommandResult image_command(std::string_view command, const app::Json& args, ResourceTable& resources);
// Runs one image command as the shell serves it: decodes and pixel answers
// first take a ReadSlot, and `answer` gets the result while they hold it.
void serve_image_command(std::string_view command, const app::Json& args, ResourceTable& resources,
                         const std::function<void(app::CommandResult)>& answer);

}  // namespace tevo::shell
