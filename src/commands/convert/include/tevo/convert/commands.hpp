// The conversion's commands as the dispatcher calls them: decoded arguments
// in, one JSON answer or error text out. Blocking; the dispatcher runs them
// on its runtime, except the conversion itself, which it starts with
// `start_convert_file`.
#pragma once

#include "tevo/app/app_handle.hpp"

namespace tevo::convert {

app::CommandResult validate_file_command(const app::AppHandlePtr& app, const app::Json& args);
app::CommandResult validate_epsg_command(const app::AppHandlePtr& app, const app::Json& args);
app::CommandResult convert_file_command(const app::AppHandlePtr& app, const app::Json& args);
// Checks the call, sends the first event and hands the run to the process's
// worker queue; the run answers through `done` when it ends (a refused call
// at once). `convert_file_command` is the same call, waiting for the answer.
void start_convert_file(const app::AppHandlePtr& app, const app::Json& args, app::Resolver& done);
app::CommandResult cancel_conversion_command(const app::AppHandlePtr& app, const app::Json& args);

}  // namespace tevo::convert
