/*
 * Checks tilde expansion twice: with a home folder passed in, which needs no environment, and with
 * one read from HOME, which the second test changes and puts back.
 */
#include "foundation/fs/home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace foundation::fs {
namespace {

TEST(ExpandTilde, OnlyTheCurrentUsersLeadingTildeIsExpanded) {
    const std::optional<std::string> home = "/home/someone";
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    for (const Case& c :
         {Case{"", ""}, Case{"~", "/home/someone"}, Case{"~/Documents", "/home/someone/Documents"},
          Case{"~\\data", "/home/someone\\data"}, Case{"~user/Documents", "~user/Documents"},
          Case{"~~/x", "~~/x"}, Case{"/a/~/b", "/a/~/b"}, Case{"Docs~", "Docs~"}}) {
        EXPECT_EQ(expand_tilde(c.in, home), c.out) << c.in;
    }
    EXPECT_EQ(expand_tilde("~/Documents", std::nullopt), "~/Documents");
}

TEST(ExpandTilde, UsesHomeFromTheEnvironment) {
    const char* saved = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::string restore = saved ? saved : "";
    setenv("HOME", "/srv/h\xff", 1);
    // The lone byte 0xFF is not UTF-8, so it comes back as the three bytes EF BF BD, which encode
    // U+FFFD.
    EXPECT_EQ(expand_tilde("~/x"), "/srv/h\xEF\xBF\xBD/x");
    if (saved) {
        setenv("HOME", restore.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

}  // namespace
}  // namespace foundation::fs
