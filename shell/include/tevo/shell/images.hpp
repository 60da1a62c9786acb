// The image command group: images decoded into RGBA and held in the
// resource table (new, from_bytes, from_path, rgba, size).
#pragma once

#include <string_view>

#include "tevo/app/app_handle.hpp"
#include "tevo/shell/fs_plugin.hpp"

namespace tevo::shell {

app::CommandResult image_command(std::string_view command, const app::Json& args, ResourceTable& resources);

}  // namespace tevo::shell
