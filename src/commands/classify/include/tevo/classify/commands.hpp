// The classification's commands as the dispatcher calls them.
#pragma once

#include "tevo/app/app_handle.hpp"

namespace tevo::classify {

app::CommandResult classify_from_model_command(const app::AppHandlePtr& app, const app::Json& args);
// Decodes the call and hands the run to the process's worker queue; the run
// answers through `done` when it ends (a refused call at once).
// `classify_from_model_command` is the same call, waiting for the answer.
void start_classify_from_model(const app::AppHandlePtr& app, const app::Json& args, app::Resolver& done);
app::CommandResult cancel_classification_command(const app::AppHandlePtr& app, const app::Json& args);

}  // namespace tevo::classify
