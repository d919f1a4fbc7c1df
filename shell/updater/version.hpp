#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Release versions as "MAJOR.MINOR.PATCH", with an optional "v" in front, "-pre.release" identifiers and
// "+build" metadata (ignored when comparing).
namespace shell::updater {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;

    static std::optional<Version> parse(std::string_view text);
};

// Negative, zero or positive as `a` is older than, equal to or newer than `b`; a pre-release is older
// than its release, numeric identifiers compare as numbers and below alphanumeric ones.
int compare(const Version& a, const Version& b);

}  // namespace shell::updater
