#pragma once

#include <chrono>
#include <cstddef>

// Faults of syncfs(2) for the whole test process: a program linked with this file calls the stand-in
// below instead of the system's, which passes every call on until a fault is armed.
namespace quillmere_testing {

// The next `count` calls fail with `error`, each after `delay` (so that work beside the sync goes on
// meanwhile, as beside a slow disk). Calls after them reach the system again.
void fail_next_syncs(int count, int error, std::chrono::milliseconds delay = {});
// Every call from now on waits `delay` before it goes on, as on a busy disk (for probes, never tests).
void delay_syncs(std::chrono::milliseconds delay);
// The next call waits, before anything else, until `release_held_sync`; then it reaches the system,
// whatever fault is armed meanwhile (that one is for the calls after it). A latch for tests that look at
// what others see while a sync is under way.
void hold_next_sync();
// Returns once the held call waits.
void wait_for_held_sync();
void release_held_sync();
// Calls made since the process started, failed ones included.
std::size_t syncs_called();
// Calls that have returned since the process started.
std::size_t syncs_returned();

}  // namespace quillmere_testing
