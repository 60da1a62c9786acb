// PROJ contexts as this library uses them: offline and silent.
#pragma once

#include <proj.h>

namespace tevo::crs::detail {

// A fresh context that never reaches for the network and logs nothing (errors
// come back as values instead of lines on standard error).
PJ_CONTEXT* make_offline_context();

// The context of the calling thread, made on first use and destroyed when the
// thread ends. PROJ objects made on it must stay on this thread.
PJ_CONTEXT* thread_context();

}  // namespace tevo::crs::detail
