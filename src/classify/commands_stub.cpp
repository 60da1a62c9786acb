// Placeholder until the classification lands.
#include "tevo/classify/commands.hpp"

namespace tevo::classify {
namespace {
// Every command in this build fails with this same text.
app::CommandResult not_ready() { return unexpected(std::string("The classification is not available in this build")); }
}  // namespace
// Both commands ignore their handle and arguments.
app::CommandResult classify_from_model_command(const app::AppHandlePtr&, const app::Json&) { return not_ready(); }
app::CommandResult cancel_classification_command(const app::AppHandlePtr&, const app::Json&) { return not_ready(); }
}  // namespace tevo::classify
