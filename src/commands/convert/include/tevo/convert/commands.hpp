// The conversion's commands as the dispatcher calls them: decoded arguments
// in, one JSON answer or error text out. Blocking; the dispatcher runs them
// on its runtime.
#pragma once

#include "tevo/app/app_handle.hpp"

namespace tevo::convert {

app::CommandResult validate_file_command(const app::AppHandlePtr& app, const app::Json& args);
app::CommandResult validate_epsg_command(const app::AppHandlePtr& app, const app::Json& args);
app::CommandResult convert_file_command(const app::AppHandlePtr& app, const app::Json& args);
app::CommandResult cancel_conversion_command(const app::AppHandlePtr& app, const app::Json& args);

}  // namespace tevo::convert
