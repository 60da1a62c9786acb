// The classification's commands as the dispatcher calls them.
#pragma once

#include "tevo/app/app_handle.hpp"

namespace tevo::classify {

app::CommandResult classify_from_model_command(const app::AppHandlePtr& app, const app::Json& args);
app::CommandResult cancel_classification_command(const app::AppHandlePtr& app, const app::Json& args);

}  // namespace tevo::classify
