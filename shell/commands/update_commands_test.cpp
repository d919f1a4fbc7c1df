/*
 * Runs the update commands with a real updater against a test server and a temporary file that
 * plays the installed program. Each test publishes a version, calls the commands and then checks
 * the answer, the number of downloads, the file's bytes and the recorded restarts. The restarter
 * only records, so the test process carries on where a real restart would not return.
 */
#include "shell/commands/update_commands.hpp"

#include <gtest/gtest.h>

#include "shell/testing/updater/test_support.hpp"
#include "testing/fixtures.hpp"

namespace shell::commands {
namespace {

namespace fs = std::filesystem;
using namespace shell::updater::test_support;

class RecordingRestarter final : public updater::Restarter {
  public:
    std::vector<fs::path> restarted;
    // When set, restart fails with this text and records nothing, so the list above holds
    // successful restarts only.
    std::optional<std::string> fail_with;
    std::expected<void, std::string> restart(const fs::path& program) override {
        if (fail_with) return std::unexpected(*fail_with);
        restarted.push_back(program);
        return {};
    }
};

struct UpdateCommands : ::testing::Test {
    UpdateServer server;
    quillmere_testing::TempDir install;
    fs::path program = install / "quillmere";
    RecordingRestarter restarter;

    void SetUp() override {
        // Known old bytes let a test tell whether the file was replaced or left alone.
        quillmere_testing::write_file(program, std::vector<std::uint8_t>{'o', 'l', 'd'});
        fs::permissions(program, fs::perms(0755));
    }
    // Version 1.3.0 is the one each published version is measured against: publishing 1.3.0 offers
    // nothing, 1.4.0 offers an update.
    updater::UpdaterResult<updater::Updater> make() {
        updater::UpdaterSettings settings;
        settings.endpoint = server.endpoint();
        settings.public_key_base64 = base64_of(fixture_text("trusted.pub"));
        settings.current_version = "1.3.0";
        settings.installed_executable = program;
        return updater::Updater::create(std::move(settings), foundation::http::Client::create().value());
    }
};

CommandFailure internal(std::string message) {
    return DirectFailure{"internal", std::move(message)};
}

TEST_F(UpdateCommands, NothingNewerAnswersNullAndDownloadsNothing) {
    server.publish("1.3.0", "/download/update.bin", fixture_text("update.bin.minisig"));
    const auto updater = make();
    EXPECT_EQ(check_for_updates(updater).value(), std::nullopt);
    // Installing with nothing on offer succeeds, and the two checks below show that it neither
    // downloaded nor restarted.
    EXPECT_TRUE(install_update(updater, restarter));
    EXPECT_EQ(server.downloads, 0);
    EXPECT_TRUE(restarter.restarted.empty());
}

TEST_F(UpdateCommands, AnOfferedUpdateIsReportedThenInstalledAndRestarted) {
    server.publish("1.4.0", "/download/update.bin", fixture_text("update.bin.minisig"));
    const auto updater = make();
    const auto info = check_for_updates(updater).value();
    ASSERT_TRUE(info);
    // The missing body is written as an explicit null and the field is not left out.
    EXPECT_EQ(foundation::json::to_json_text(*info),
              R"({"version":"1.4.0","current_version":"1.3.0","body":null})");
    // Checking alone reads the offer without fetching the file; the count reaches 1 only after the
    // installation below.
    EXPECT_EQ(server.downloads, 0);

    // What the second check offers is what gets installed.
    ASSERT_TRUE(install_update(updater, restarter));
    EXPECT_EQ(server.downloads, 1);
    EXPECT_EQ(quillmere_testing::read_file(program), fixture_bytes("update.bin"));
    EXPECT_EQ(restarter.restarted, std::vector<fs::path>{program});
}

TEST_F(UpdateCommands, EveryUpdaterFailureIsAnInternalFailureWithItsText) {
    // The signature comes from a key other than the configured one, so the installation must fail
    // before the program file is touched.
    server.publish("1.4.0", "/download/update.bin", fixture_text("update.bin.other-key.minisig"));
    const auto updater = make();
    auto refused = install_update(updater, restarter);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        std::get<DirectFailure>(refused.error()).message.starts_with("The update signature is not valid"));
    EXPECT_EQ(quillmere_testing::read_file(program), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_TRUE(restarter.restarted.empty());

    // The same updater is used again: it checks anew on each call, so publishing again is enough
    // to change what it meets.
    server.publish("1.4.0", "/download/missing", fixture_text("update.bin.minisig"));
    EXPECT_EQ(install_update(updater, restarter).error(),
              internal("Download request failed with status: 404"));

    // An updater that could not be set up is passed as its error, and both commands hand on that
    // text unchanged.
    const updater::UpdaterResult<updater::Updater> absent =
        std::unexpected(updater::UpdaterError{"no update endpoint is configured"});
    EXPECT_EQ(check_for_updates(absent).error(), internal("no update endpoint is configured"));
    EXPECT_EQ(install_update(absent, restarter).error(), internal("no update endpoint is configured"));

    // Here the download and signature are good and only the restart fails, which still makes the
    // whole command a failure.
    server.publish("1.4.0", "/download/update.bin", fixture_text("update.bin.minisig"));
    restarter.fail_with = "Cannot start the program";
    EXPECT_EQ(install_update(updater, restarter).error(), internal("Cannot start the program"));
}

}  // namespace
}  // namespace shell::commands
