/*
 * Checks the quoting of Exec values against a table, then drives enable, is_enabled and disable on
 * real files. XDG_CONFIG_HOME points into a temporary folder, so the tests work on an autostart
 * folder of their own. The failure test walks through a relative program path, a blocked folder
 * and a path that is not UTF-8, then checks the fallback below the home folder. Its steps share
 * one folder, so their order matters.
 */
#include "shell/xdg/xdg_autostart.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/fixtures.hpp"
#include "testing/scoped_env.hpp"

namespace shell::xdg {
namespace {

namespace fs = std::filesystem;
using quillmere_testing::ScopedEnv;
using quillmere_testing::TempDir;

TEST(DesktopExecValue, QuotesAndEscapesAsDesktopEntriesNeed) {
    struct Case {
        std::string program, exec;
    };
    // The expected texts carry C++ escaping on top of the entry's own. In the back\slash case the
    // one backslash becomes two by quoting and four by the string escapes, which the literal
    // spells as eight. A newline forces quotes but gets no backslash from the quoting; the string
    // escapes then turn it into \n.
    const std::vector<Case> cases = {
        {"/opt/quillmere/quillmere", "/opt/quillmere/quillmere"},
        {"/home/a b/quillmere", "\"/home/a b/quillmere\""},
        {"/opt/100%/q", "/opt/100%%/q"},
        {"/opt/\"x\"/q", "\"/opt/\\\\\"x\\\\\"/q\""},  // \" in the quoting, its backslash escaped again
        {"/opt/$HOME/q", "\"/opt/\\\\$HOME/q\""},
        {"/opt/`id`/q", "\"/opt/\\\\`id\\\\`/q\""},
        {"/opt/back\\slash/q", "\"/opt/back\\\\\\\\slash/q\""},
        {"/opt/new\nline/q", "\"/opt/new\\nline/q\""},
        {"/opt/a;b&c|d/q", "\"/opt/a;b&c|d/q\""},
        {"/opt/50% off/q", "\"/opt/50%% off/q\""},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.program), c.exec) << c.program;
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    XdgAutostart autostart("app.quillmere", "QuillMere", "/opt/Quill Mere/quillmere");
    const fs::path entry = config / "autostart/app.quillmere.desktop";
    EXPECT_EQ(autostart.entry_path().value(), entry);

    // The autostart folder does not exist yet, so this also checks that a missing parent folder
    // reads as off and not as an error.
    EXPECT_FALSE(autostart.is_enabled().value());
    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(autostart.is_enabled().value());
    const auto bytes = quillmere_testing::read_file(entry);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "[Desktop Entry]\nType=Application\nName=QuillMere\nExec=\"/opt/Quill Mere/quillmere\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    // The exact mode is expected under any umask, because enable sets it with fchmod, which the
    // umask does not affect.
    EXPECT_EQ(fs::status(entry).permissions(), fs::perms(0644));
    ASSERT_TRUE(autostart.enable());  // again: replaced, no second file
    // Directory iteration also lists names that start with a dot, so a temporary file left by
    // either enable call would raise the count to 2.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(config / "autostart")) ++files;
    EXPECT_EQ(files, 1u);

    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(autostart.is_enabled().value());
    EXPECT_TRUE(autostart.disable());  // nothing to remove is no failure

    // An entry the user hid in the session settings counts as off.
    const std::string hidden = "[Desktop Entry]\nType=Application\nExec=q\nHidden=true\n";
    quillmere_testing::write_file(entry, std::vector<std::uint8_t>(hidden.begin(), hidden.end()));
    EXPECT_FALSE(autostart.is_enabled().value());
}

TEST(XdgAutostart, FailuresAnswerTheirReason) {
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    // The relative path is refused before any folder is created, which leaves the name "autostart"
    // free for the plain file written next.
    EXPECT_EQ(XdgAutostart("app.quillmere", "QuillMere", "quillmere").enable().error(),
              "the program's location is not known");
    // "autostart" is a file, so the folder cannot be made.
    quillmere_testing::write_file(config / "autostart", std::vector<std::uint8_t>{'x'});
    auto refused = XdgAutostart("app.quillmere", "QuillMere", "/opt/q").enable();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("cannot create ")) << refused.error();

    // Found by fuzzing: a path that is not UTF-8 made an entry GLib cannot read, so starting at login
    // silently did nothing. It is refused, and nothing is written.
    fs::remove(config / "autostart");
    // Byte E9 opens a three-byte UTF-8 sequence, but "M" follows where a continuation byte is
    // needed, so the text is invalid.
    auto not_utf8 = XdgAutostart("app.quillmere", "QuillMere", "/opt/Quill\xE9Mere/quillmere").enable();
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error(),
              "the program's location is not UTF-8 text, which an autostart entry cannot hold");
    // The blocking file is gone by now, so the absence of the entry comes from the refusal and not
    // from a folder that could not be made.
    EXPECT_FALSE(fs::exists(config / "autostart/app.quillmere.desktop"));

    ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", config.path().string());
    EXPECT_EQ(XdgAutostart("app.quillmere", "QuillMere", "/opt/q").entry_path().value(),
              config / ".config/autostart/app.quillmere.desktop");
}

}  // namespace
}  // namespace shell::xdg
