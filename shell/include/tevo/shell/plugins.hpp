// The shell's two plugins: native dialogs (message, ask, confirm, open,
// save; the page's alert and confirm become native dialogs too) and the
// file-system read commands with the scope "**" (every path).
#pragma once

#include "tevo/shell/shell.hpp"

namespace tevo::shell {

Plugin dialog_plugin();
Plugin fs_plugin();

}  // namespace tevo::shell
