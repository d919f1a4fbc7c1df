/*
 * Reads a timestamp from an RFC 3339 string node, turning a wrong kind or unparsable text into an
 * error, and writes one with the Z suffix.
 */
#include "foundation/json/codec.hpp"

namespace foundation::json {

Result<time::Timestamp> Codec<time::Timestamp>::read(const Node& n) {
    if (!n.is_string()) return std::unexpected(invalid_type(n, "an RFC 3339 date-time string"));
    auto t = time::parse_rfc3339(n.as_string());
    if (!t) return fail(t.error());
    return *t;
}

nlohmann::ordered_json Codec<time::Timestamp>::write(const time::Timestamp& v) {
    return time::format_rfc3339(v, time::UtcSuffix::Z);
}

}  // namespace foundation::json
