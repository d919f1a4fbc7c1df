/*
 * Writes small user-dirs files into a temporary folder and reads them back with XDG_CONFIG_HOME
 * set to an absolute and then a relative path, and checks that the home path keeps bytes that are
 * not UTF-8.
 */
#include "foundation/fs/user_dirs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/scoped_env.hpp"

namespace foundation::fs {
namespace {

namespace stdfs = std::filesystem;
using quillmere_testing::ScopedEnv;

TEST(XdgUserDir, ReadsEachNamedEntryOfTheUserDirsFile) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const stdfs::path root = stdfs::temp_directory_path() / ("qm-user-dirs-" + std::to_string(::getpid()));
    stdfs::create_directories(root / "cfg");
    // The unnamed stream is destroyed at the end of this statement, which writes the text out
    // before the first lookup reads it.
    std::ofstream(root / "cfg" / "user-dirs.dirs") << "# xdg-user-dirs-update\n"
                                                      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                      "  XDG_PICTURES_DIR=\"/srv/photos\"\n"
                                                      "XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n"
                                                      "XDG_MUSIC_DIR=\"relative/music\"\n"
                                                      "XDG_TEMPLATES_DIR=\"$HOME\"\n";
    const std::optional<stdfs::path> home = "/home/ana";
    {
        ScopedEnv config("XDG_CONFIG_HOME", (root / "cfg").string());
        EXPECT_EQ(xdg_user_dir("DESKTOP", home), stdfs::path("/home/ana/Schreibtisch"));
        EXPECT_EQ(xdg_user_dir("PICTURES", home), stdfs::path("/srv/photos"));
        // Nothing follows "$HOME", so the result is the home folder with no slash added.
        EXPECT_EQ(xdg_user_dir("TEMPLATES", home), stdfs::path("/home/ana"));
        EXPECT_EQ(xdg_user_dir("DOCUMENTS", home), std::nullopt);  // "$HOMEWORK" is not "$HOME"
        EXPECT_EQ(xdg_user_dir("MUSIC", home), std::nullopt);
        EXPECT_EQ(xdg_user_dir("DOWNLOAD", home), std::nullopt);
        // The file is still found through XDG_CONFIG_HOME, but its "$HOME" has nothing to stand
        // for, so the entry is dropped.
        EXPECT_EQ(xdg_user_dir("DESKTOP", std::nullopt), std::nullopt);
    }
    {
        // A relative XDG_CONFIG_HOME is ignored: home/.config is read instead.
        ScopedEnv config("XDG_CONFIG_HOME", "cfg");
        stdfs::create_directories(root / "h" / ".config");
        std::ofstream(root / "h" / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n";
        EXPECT_EQ(xdg_user_dir("DESKTOP", root / "h"), root / "h" / "Desk");
    }
    stdfs::remove_all(root);
}

TEST(HomePath, KeepsTheBytesOfHome) {
    ScopedEnv home("HOME", "/srv/h\xff");
    EXPECT_EQ(home_path(), stdfs::path("/srv/h\xff"));
    ScopedEnv empty("HOME", "");
    EXPECT_TRUE(home_path().has_value());  // the password database's entry
}

}  // namespace
}  // namespace foundation::fs
