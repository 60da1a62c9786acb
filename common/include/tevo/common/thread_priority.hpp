// Priority of threads that work ahead of others.
#pragma once

namespace tevo {

// Lowers the calling thread's priority below the process's other threads:
// for threads that prepare work ahead (decoding input, touching memory,
// writing spilled records), which then take the cores the others leave
// idle instead of pre-empting them, while the others waiting on them still
// lets them run. Best effort: where the system refuses, nothing changes.
void run_behind_other_threads() noexcept;

}  // namespace tevo
