// The keychain over a real Secret Service: a gnome-keyring daemon of the test's own, on the session bus
// that dbus-run-session gave the test, with a fresh login collection unlocked by a known password.
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/platform/secret_service_keychain.hpp"

extern char** environ;

namespace shell::platform {
namespace {

namespace fs = std::filesystem;

// Asks the bus itself whether some process holds the Secret Service name, waiting at most two
// seconds for the reply. No bus, a failed call and a timeout all count as not owned.
bool secret_service_owned() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // The call takes over the floating parameter tuple, so only the reply needs releasing here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    bool owned = false;
    if (reply) {
        // The "b" format writes a gboolean, which is an int, so a bool cannot receive it directly.
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        owned = has;
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return owned;
}

// The daemon, started with its password on standard input and stopped by its own id.
class KeyringDaemon {
  public:
    // An early return leaves `pid_` at -1, so running() is false and the test is skipped instead
    // of failing.
    KeyringDaemon() {
        const char* path = "/usr/bin/gnome-keyring-daemon";
        if (!fs::exists(path) || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
        char name[] = "/tmp/qm-keyring-XXXXXX";
        // mkdtemp replaces the X characters in `name` itself, hence the writable array.
        root_ = ::mkdtemp(name);
        // Only the daemon's environment points at the temporary folder; the test's own stays as it was.
        std::vector<std::string> env_text = {"XDG_DATA_HOME=" + (root_ / "data").string(),
                                             "XDG_RUNTIME_DIR=" + root_.string()};
        // The inherited values of the two variables are left out, so that the daemon sees only the
        // temporary ones.
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("XDG_RUNTIME_DIR="))
                env_text.emplace_back(entry);
        }
        // These pointers lead into the strings of `env_text`, so that vector must be complete by
        // now and outlive the spawn.
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        int input[2];
        if (::pipe(input) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        // A write end left open in the child would keep its own standard input from ever reaching
        // end of file.
        posix_spawn_file_actions_addclose(&actions, input[1]);
        char* argv[] = {const_cast<char*>(path), const_cast<char*>("--foreground"),
                        const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"), nullptr};
        if (posix_spawn(&pid_, path, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        // The short password fits the pipe's buffer, so the write need not wait for the daemon to
        // read; closing the end afterwards marks where the password stops.
        const std::string password = "keyring test password";
        (void)!::write(input[1], password.data(), password.size());
        ::close(input[1]);
        // Up to 100 pauses of 100 ms, about ten seconds plus the time of the bus queries; after a
        // failed spawn there is no wait.
        for (int i = 0; i < 100 && pid_ > 0 && !secret_service_owned(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~KeyringDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        // The daemon has been waited for by now, so it no longer writes to the folder. With the
        // error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    bool running() const { return pid_ > 0 && secret_service_owned(); }

  private:
    fs::path root_;
    pid_t pid_ = -1;
};

foundation::SecretBytes bytes_of(std::string_view text) {
    return foundation::SecretBytes(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Takes one item through its whole life beside a second one in the same domain, which shows that
// replacing and removing touch only the named item.
TEST(SecretServiceKeychain, StoresReplacesReadsAndRemovesAnItemByDomainAndName) {
    KeyringDaemon daemon;
    if (!daemon.running()) GTEST_SKIP() << "no Secret Service daemon could be started";
    SecretServiceKeychain keychain;

    const auto status = keychain.status();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->is_available);
    EXPECT_EQ(status->type, BiometryType::None);

    EXPECT_FALSE(keychain.read("app.quillmere.test", "key", "why"));
    ASSERT_TRUE(keychain.store("app.quillmere.test", "key", bytes_of("first"))) << "store";
    ASSERT_TRUE(keychain.store("app.quillmere.test", "key", bytes_of("second value")));
    ASSERT_TRUE(keychain.store("app.quillmere.test", "other", bytes_of("other")));

    auto read = keychain.read("app.quillmere.test", "key", "why");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, bytes_of("second value"));

    ASSERT_TRUE(keychain.remove("app.quillmere.test", "key"));
    EXPECT_FALSE(keychain.read("app.quillmere.test", "key", "why"));
    // A second removal finds no match, which remove reports as an error and not as success.
    EXPECT_FALSE(keychain.remove("app.quillmere.test", "key"));
    EXPECT_EQ(*keychain.read("app.quillmere.test", "other", "why"), bytes_of("other"));
}

}  // namespace
}  // namespace shell::platform
