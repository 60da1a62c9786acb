// Placeholder until the conversion lands.
#include "tevo/convert/commands.hpp"

namespace tevo::convert {
namespace {
// Every conversion command in this build answers with this error, whatever arguments it is given.
app::CommandResult not_ready() { return unexpected(std::string("The conversion is not available in this build")); }
}  // namespace
app::CommandResult validate_file_command(const app::AppHandlePtr&, const app::Json&) { return not_ready(); }
app::CommandResult validate_epsg_command(const app::AppHandlePtr&, const app::Json&) { return not_ready(); }
app::CommandResult convert_file_command(const app::AppHandlePtr&, const app::Json&) { return not_ready(); }
app::CommandResult cancel_conversion_command(const app::AppHandlePtr&, const app::Json&) { return not_ready(); }
}  // namespace tevo::convert
