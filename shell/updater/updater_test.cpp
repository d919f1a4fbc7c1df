/*
 * Runs the updater against a test server and a temporary install folder that holds a small script
 * as the installed program. A typical test publishes a manifest, lets check read it and then
 * installs or expects a given refusal, looking at the folder afterwards. The running version is
 * set to 1.3.0 throughout, so a published 1.4.0 counts as newer. Two tests fork: one may have to
 * give up root, the other replaces its own process image.
 */
#include "shell/updater/updater.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/encoding/encoding.hpp"
#include "shell/testing/updater/test_support.hpp"
#include "shell/updater/restart.hpp"
#include "testing/fixtures.hpp"

namespace shell::updater {
namespace {

namespace fs = std::filesystem;
using quillmere_testing::read_file;
using quillmere_testing::TempDir;
using test_support::as_text;
using test_support::base64_of;
using test_support::fixture_bytes;
using test_support::fixture_text;
using test_support::UpdateServer;

constexpr std::string_view kOldProgram = "#!/bin/sh\necho 'quillmere 1.3.0'\n";

// Built anew for each test. `program` is initialised from `install`, so it must stay declared
// after it.
struct UpdaterTest : ::testing::Test {
    UpdateServer server;
    TempDir install;
    fs::path program = install / "quillmere";

    void SetUp() override {
        quillmere_testing::write_file(program,
                                      std::vector<std::uint8_t>(kOldProgram.begin(), kOldProgram.end()));
        fs::permissions(program, fs::perms(0755));
    }

    // Copies `program` as it is at the time of the call, so a test that points it elsewhere must
    // do so first.
    Updater updater(std::string endpoint = {}) {
        UpdaterSettings settings;
        settings.endpoint = endpoint.empty() ? server.endpoint() : endpoint;
        settings.public_key_base64 = base64_of(fixture_text("trusted.pub"));
        settings.current_version = "1.3.0";
        settings.installed_executable = program;
        return Updater::create(std::move(settings), foundation::http::Client::create().value()).value();
    }

    // The install folder holds the old program and nothing else.
    void expect_untouched() {
        // Comparing the complete list of names also catches a leftover temporary file, as the
        // iterator lists names that start with a dot.
        EXPECT_EQ(as_text(read_file(program)), kOldProgram);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(install.path()))
            names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"quillmere"});
    }
};

TEST_F(UpdaterTest, TheConfiguredPublicKeyMustBeTheBase64OfAMinisignKeyFile) {
    // 152 characters are 38 groups of four, which means a key file of 112 to 114 bytes, comment
    // line included.
    EXPECT_EQ(base64_of(fixture_text("trusted.pub")).size(), 152u);
    UpdaterSettings settings;
    settings.endpoint = server.endpoint();
    settings.current_version = "1.3.0";
    // The bare line is valid Base64 itself, so the first decoding succeeds and yields raw key
    // bytes. The refusal then comes from the key parser, which finds no key file text.
    settings.public_key_base64 =
        "RWQwIFX45LWNcDUtmvufcmL4VOmahci1y+GmdCutCujX5K66qE01dbXr";  // the bare key line
    auto refused = Updater::create(settings, foundation::http::Client::create().value());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("the configured update public key does not read"))
        << refused.error().text;
    // The key is made good again, so the missing endpoint is the only thing left to refuse.
    settings.public_key_base64 = base64_of(fixture_text("trusted.pub"));
    settings.endpoint.clear();
    EXPECT_EQ(Updater::create(settings, foundation::http::Client::create().value()).error().text,
              "no update endpoint is configured");
}

TEST_F(UpdaterTest, OnlyANewerVersionIsOffered) {
    const auto u = updater();
    // The same version, a lower one, and a pre-release of the running version, which ranks below
    // its release.
    for (const char* version : {"1.3.0", "1.2.9", "1.3.0-rc.1"}) {
        server.publish(version, "/download/update.bin", fixture_text("update.bin.minisig"));
        EXPECT_EQ(u.check().value(), std::nullopt) << version;
    }
    server.publish("1.4.0", "/download/update.bin", fixture_text("update.bin.minisig"), "Faster restores");
    const auto offered = u.check().value();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->version, "1.4.0");
    EXPECT_EQ(offered->current_version, "1.3.0");
    EXPECT_EQ(offered->body, "Faster restores");
    EXPECT_EQ(offered->signature, fixture_text("update.bin.minisig"));
    // Published again without notes and read through the same updater, which shows that check
    // fetches the manifest anew on each call.
    server.publish("1.4.0", "/download/update.bin", fixture_text("update.bin.minisig"));
    EXPECT_EQ(u.check().value()->body, std::nullopt);
    // The checks alone must not have fetched the file.
    EXPECT_EQ(server.downloads, 0);
}

TEST_F(UpdaterTest, AVerifiedUpdateReplacesTheProgramWhole) {
    server.publish("1.4.0", "/download/update.bin", fixture_text("update.bin.minisig"));
    // Differs from the 0755 of SetUp and from the 0600 of a fresh temporary file, so the later
    // comparison passes only if the bits were really carried over.
    fs::permissions(program, fs::perms(0750));
    const auto u = updater();
    const auto update = u.check().value().value();
    // The second call in the message runs only if the first one failed; it repeats the whole
    // installation to get at the error text.
    ASSERT_TRUE(u.download_and_install(update)) << u.download_and_install(update).error().text;
    EXPECT_EQ(read_file(program), fixture_bytes("update.bin"));
    EXPECT_EQ(fs::status(program).permissions(), fs::perms(0750));  // the old program's bits
    // The manifest request asks for application/json, so these values come from the download, the
    // last request sent.
    EXPECT_EQ(server.last_accept, "application/octet-stream");
    EXPECT_EQ(server.last_user_agent, "quillmere-updater/1.3.0");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(install.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left beside it
}

TEST_F(UpdaterTest, RefusedUpdatesInstallNothing) {
    const std::string good = fixture_text("update.bin.minisig");
    auto tampered_comment = good;
    // 13 is the length of "version:1.4.0", so the comment changes while its length stays the same.
    tampered_comment.replace(tampered_comment.find("version:1.4.0"), 13, "version:9.0.0");
    auto bad_signature = good;
    // Offset 20 from the newline is character 19 of the line, counted from 0. It belongs to bytes
    // 12 to 14, past the 10 bytes of algorithm and key id. The changed character may or may not
    // still be Base64, so the case expects only the start that both error texts share.
    bad_signature[bad_signature.find('\n') + 20] ^= 0x01;  // one Base64 character of the signature line
    struct Case {
        const char* name;
        std::string path;
        std::string minisig;
        std::string error_start;
    };
    // The truncated transfer is expected to fail in the HTTP client already, before the updater
    // compares any length.
    const std::vector<Case> cases = {
        {"bad signature", "/download/update.bin", bad_signature, "The update signature "},
        {"wrong key id", "/download/update.bin", fixture_text("update.bin.other-key.minisig"),
         "The update signature is not valid: signature was made with key FB02F564911161B3"},
        {"tampered trusted comment", "/download/update.bin", tampered_comment,
         "The update signature is not valid: trusted comment does not match its signature"},
        {"truncated download", "/download/truncated", good, "Download failed: "},
        {"missing download", "/download/missing", good, "Download request failed with status: 404"},
    };
    const auto u = updater();
    for (const auto& c : cases) {
        server.publish("1.4.0", c.path, c.minisig);
        // check removes only the outer Base64 and does not parse the signature, so the damaged
        // texts get through it and must be refused by download_and_install.
        const auto update = u.check().value().value();
        const auto installed = u.download_and_install(update);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_TRUE(installed.error().text.starts_with(c.error_start))
            << c.name << ": " << installed.error().text;
        expect_untouched();
    }

    // A file other than the signed one, served under the signed one's name.
    server.publish("1.4.0", "/download/update.bin", good);
    // The signature is the good one and the file has one byte more, so only the comparison with
    // the contents can refuse it.
    auto other = fixture_bytes("update.bin");
    other.push_back('\n');
    server.set_payload(other);
    const auto installed = u.download_and_install(u.check().value().value());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, "The update signature is not valid: signature does not match the file");
    expect_untouched();
}

TEST_F(UpdaterTest, AnInstallThatCannotBeReplacedIsRefusedBeforeTheDownload) {
    server.publish("1.4.0", "/download/update.bin", fixture_text("update.bin.minisig"));
    // The link leads to a valid program, so the refusal is due to the link itself.
    fs::create_symlink(program, install / "link");
    program = install / "link";
    const auto u = updater();
    EXPECT_EQ(u.download_and_install(u.check().value().value()).error().text,
              "The installed program is not a regular file");
    EXPECT_EQ(server.downloads, 0);
}

TEST_F(UpdaterTest, AFolderThisUserCannotWriteIsRefused) {
    // Others need search permission on the folder; without it the child's lstat would fail first,
    // with a different error.
    fs::permissions(install.path(), fs::perms(0755));
    const std::string expected =
        "The installed program's folder " + install.path().string() + " is not writable by this user";
    if (::geteuid() != 0) {
        fs::permissions(install.path(), fs::perms(0555));
        const auto refused = check_replaceable(program);
        // Restored before the assertions, because a failing ASSERT returns at once and would leave
        // a folder that cannot be emptied.
        fs::permissions(install.path(), fs::perms(0755));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text, expected);
        return;
    }
    // As root every folder is writable: the check runs as "nobody" in a child process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is no longer root, setgid would be refused. Exit
        // code 2 tells a failed switch apart from a wrong answer, which gives 1.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The child ends through _exit, so it runs no destructors of the fixture it shares with
        // the parent and reports no test results of its own.
        const auto refused = check_replaceable(program);
        ::_exit(!refused && refused.error().text == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(UpdaterTest, UnreachableOrMalformedManifests) {
    // Starting and stopping a server yields an address where nothing listens any more, so the
    // request fails without an HTTP status.
    quillmere_testing::LoopbackServer closed;
    closed.start();
    const std::string dead = closed.url() + "/stable/latest-updater.json";
    closed.stop();
    EXPECT_TRUE(updater(dead).check().error().text.starts_with("Could not fetch the update manifest: "));

    const auto u = updater();
    // The cases follow the order of the checks in check, each text getting further than the one
    // before. 2.0.0 is newer than 1.3.0, which is what lets the last two reach the platforms.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "The update manifest is not a JSON object"},
        {"{\"version\": 2}", "The update manifest has no version"},
        {"{\"version\": \"next\"}", "The update manifest's version `next` is not a version"},
        {"{\"version\": \"2.0.0\"}", "The update manifest has no platforms"},
        {"{\"version\": \"2.0.0\", \"platforms\": {\"windows-x86_64\": {}}}",
         "The update manifest has no entry for " + UpdaterSettings::default_target()},
    };
    for (const auto& [manifest, error] : cases) {
        server.set_manifest(manifest);
        EXPECT_EQ(u.check().error().text, error) << manifest;
    }
}

TEST_F(UpdaterTest, OnlyARegularFileIsReplaced) {
    const auto bytes = fixture_bytes("update.bin");
    // A relative path is refused before the file system is asked.
    EXPECT_EQ(replace_executable("quillmere", bytes).error().text,
              "The installed program's location is not known");
    EXPECT_TRUE(replace_executable(install / "absent", bytes)
                    .error()
                    .text.starts_with("The installed program cannot be read"));
    fs::create_directory(install / "folder");
    EXPECT_EQ(replace_executable(install / "folder", bytes).error().text,
              "The installed program is not a regular file");
    fs::create_symlink(program, install / "link");
    EXPECT_EQ(replace_executable(install / "link", bytes).error().text,
              "The installed program is not a regular file");
    // The link pointed to this program, so unchanged contents show that nothing was written
    // through it.
    EXPECT_EQ(as_text(read_file(program)), kOldProgram);
}

TEST_F(UpdaterTest, TheRestartStartsTheInstalledProgram) {
    // The new file takes over the 0755 bits from SetUp, without which execv could not start it.
    ASSERT_TRUE(replace_executable(program, fixture_bytes("update.bin")));
    const fs::path marker = install / "started";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The environment survives execv, so the started program can find the marker path. The exit
    // code 127 is reached only if execv fails, so a status of 0 comes from the new program.
    if (child == 0) {
        ::setenv("QM_RESTART_MARKER", marker.c_str(), 1);
        ExecRestarter restarter;
        (void)restarter.restart(program);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(as_text(read_file(marker)), "quillmere 1.4.0\n");

    // Can run in the test process itself: execv fails on a missing file and returns, leaving the
    // process as it was.
    ExecRestarter restarter;
    EXPECT_TRUE(restarter.restart(install / "absent").error().starts_with("Cannot start "));
}

}  // namespace
}  // namespace shell::updater
