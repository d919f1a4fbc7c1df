/*
 * Points the configuration and home variables at prepared values and checks which folders come
 * from the user-dirs file and which from the fallback names.
 */
#include "shell/xdg/xdg_standard_dirs.hpp"

#include <gtest/gtest.h>

#include "testing/fixtures.hpp"
#include "testing/scoped_env.hpp"

namespace shell::xdg {
namespace {

using platform::StandardDir;
using quillmere_testing::ScopedEnv;

TEST(XdgStandardDirs, UserDirsEntriesElseTheEnglishNamesBelowHome) {
    quillmere_testing::TempDir config;
    // One entry is relative to $HOME and one is absolute outside it, covering both forms.
    // Documents and Pictures have no entry, so they must take the fallback.
    const std::string entries = "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n";
    quillmere_testing::write_file(config / "user-dirs.dirs",
                                  std::vector<std::uint8_t>(entries.begin(), entries.end()));
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    // Results are compared as paths only; the test creates nothing below this home.
    ScopedEnv home("HOME", "/home/ana");
    XdgStandardDirs dirs;
    EXPECT_EQ(dirs.home(), std::filesystem::path("/home/ana"));
    EXPECT_EQ(dirs.folder(StandardDir::Desktop), std::filesystem::path("/home/ana/Bureau"));
    EXPECT_EQ(dirs.folder(StandardDir::Downloads), std::filesystem::path("/data/dl"));
    EXPECT_EQ(dirs.folder(StandardDir::Documents), std::filesystem::path("/home/ana/Documents"));
    EXPECT_EQ(dirs.folder(StandardDir::Pictures), std::filesystem::path("/home/ana/Pictures"));
}

}  // namespace
}  // namespace shell::xdg
