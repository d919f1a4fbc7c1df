#pragma once

#include <cstddef>

// How many service calls one backup or restore run keeps in flight at once, across its files. The
// service is far away: a call's time is mostly the round trip, so calls of different files overlap.
// A small file makes about seven round trips (five calls, and storage's check and write), so at 20 ms
// a call 128 in flight back up some 900 files a second; 32 held a run at a quarter of that (measured),
// and 256 gained little more for a third more memory. A run may keep fewer where the round trip is
// short.
namespace quillmere_core::app_env {

inline constexpr std::size_t kDefaultServiceCallsInFlight = 128;
inline constexpr std::size_t kMaxServiceCallsInFlight = 256;

// The environment's setting when it has one (0 or absent: the default), within the bound.
template <class E>
std::size_t service_calls_in_flight_of(const E& env) {
    std::size_t wanted = 0;
    if constexpr (requires { env.service_calls_in_flight; }) wanted = env.service_calls_in_flight;
    if (wanted == 0) return kDefaultServiceCallsInFlight;
    return wanted < kMaxServiceCallsInFlight ? wanted : kMaxServiceCallsInFlight;
}

}  // namespace quillmere_core::app_env
