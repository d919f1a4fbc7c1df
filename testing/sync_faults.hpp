#pragma once

#include <chrono>
#include <cstddef>

// Faults of syncfs(2) for the whole test process: a program linked with this file calls the stand-in
// below instead of the system's, which passes every call on until a fault is armed.
namespace quillmere_testing {

// The next `count` calls fail with `error`, each after `delay` (so that work beside the sync goes on
// meanwhile, as beside a slow disk). Calls after them reach the system again.
void fail_next_syncs(int count, int error, std::chrono::milliseconds delay = {});
// Calls made since the process started, failed ones included.
std::size_t syncs_called();

}  // namespace quillmere_testing
