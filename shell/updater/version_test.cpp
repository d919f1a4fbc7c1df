/*
 * Parses version texts and checks the sign of compare along an ascending list, then gives parse
 * malformed texts that must yield no value.
 */
#include "shell/updater/version.hpp"

#include <gtest/gtest.h>

namespace shell::updater {
namespace {

TEST(Version, OrderOfReleasesAndPreReleases) {
    // Each is older than the next.
    const std::vector<std::string> ordered = {
        "0.9.9",        "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
        "1.0.1",        "1.2.0",         "1.10.0",        "2.0.0"};
    // Comparing neighbours in both directions also catches an order that is not antisymmetric. The
    // step from beta.2 to beta.11 fails if numbers are compared as text, where "11" sorts before
    // "2".
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        const auto a = Version::parse(ordered[i]).value();
        const auto b = Version::parse(ordered[i + 1]).value();
        EXPECT_LT(compare(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(compare(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
    }
    EXPECT_EQ(compare(Version::parse("v1.2.3+build.7").value(), Version::parse("1.2.3").value()), 0);
}

TEST(Version, TextsThatAreNoVersion) {
    // The last text has twenty nines, above the 64-bit maximum 18446744073709551615, so overflow
    // must be refused, not wrapped.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                             "1.2.3+", " 1.2.3", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(Version::parse(text)) << text;
    }
}

}  // namespace
}  // namespace shell::updater
