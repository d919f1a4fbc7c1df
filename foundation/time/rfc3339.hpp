#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

// RFC 3339 date-times on a nanosecond UTC time point.
namespace foundation::time {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"

// Four-digit year; a fraction only when non-zero, with 3, 6 or 9 digits (the fewest that hold it).
std::string format_rfc3339(Timestamp t, UtcSuffix suffix = UtcSuffix::Z);

// Accepts any offset ("Z", "z", "+hh:mm", "-hh:mm"), 'T' or 't' or ' ' as separator, any number of
// fraction digits up to nine; the result is converted to UTC. Second 60 (leap seconds) and instants a
// Timestamp cannot hold (outside about 1677-2262) are refused, never clamped.
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

Timestamp now();

}  // namespace foundation::time
