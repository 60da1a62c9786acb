// The global script interface placed into the page before its own scripts:
// window.__TEVO__ with invoke, listen, emit, emitTo and one function per
// granted shell and plugin command, grouped as window.__TEVO__.<group>.
#pragma once

#include <string>

namespace tevo::shell {

std::string interface_script();

}  // namespace tevo::shell
