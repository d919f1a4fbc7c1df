#include "shell/commands/use_case_commands.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/applications/config/tasks.hpp"
#include "shell/system/machine_id.hpp"
#include "shell/testing/commands/command_test_fixture.hpp"

namespace shell::commands {
namespace {

namespace tasks = quillmere_core::applications::config::tasks;
namespace rs = api_types::remote_storage;
using nlohmann::json;

// Compared as text through dump(). The JSON library sorts object keys, so "code" comes before
// "message" just as in the command's answer.
json internal(const std::string& message) {
    return {{"code", "internal"}, {"message", message}};
}

class UseCaseCommands : public testing::CommandTest {
  protected:
    // The base fixture has to be set up before signing in. The encryption stays locked here, which
    // the first test relies on.
    void SetUp() override {
        CommandTest::SetUp();
        sign_in();
    }

    // A device, a folder storage and one configuration over `source`, made through the use cases.
    std::string make_config(const std::string& source = "/srv/docs") {
        // Uses the fixture's keys directly and not the app's slot, so a test must still call
        // unlock before it lists the result through a command. The checks are EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        auto device = tasks::get_or_create_device(env(), "Laptop", std::string("machine-1"));
        EXPECT_TRUE(device) << device.error();
        std::filesystem::create_directories(tmp_ / "storage");
        auto storage = tasks::add_storage(env(), foundation::SecretArray<32>(dek_.bytes()), "Folder",
                                          rs::LocalFilesystemConfig{(tmp_ / "storage").string()});
        EXPECT_TRUE(storage) << storage.error();
        auto created =
            tasks::create_backup_config(env(), keys_, {storage->id, "Docs", device->id, source, {}, {}});
        EXPECT_TRUE(created) << created.error();
        return created ? created->id.to_string() : "";
    }
};

// Commands that open or seal names need the derived keys and send nothing without them; the others run
// while the encryption is locked.
TEST_F(UseCaseCommands, KeysAreNeededOnlyWhereNamesAreOpenedOrSealed) {
    const std::string id = foundation::Uuid::new_v4().to_string();
    // One row per command. Paths are counted separately, so each row shows whether its own request
    // went out.
    struct Case {
        std::string command;
        json args;
        std::string path;     // the service path it would call
        std::string refusal;  // empty: it reaches the service
    };
    const std::vector<Case> cases = {
        {"list_backed_up_files",
         {{"backup_config_id", id}},
         "api/remote_file_version/list_backed_up_files",
         "Encryption not unlocked"},
        {"list_bin_versions",
         {{"backup_config_id", id}},
         "api/remote_file_version/list_bin",
         "Encryption not unlocked"},
        {"list_backup_configs",
         {{"physical_device_id", "m"}},
         "api/backup_config/list_config_with_storage",
         "Encryption not unlocked."},
        {"list_all_backup_configs", json::object(), "api/backup_config/list_all", "Encryption not unlocked."},
        {"update_backup_exclusions",
         {{"id", id}, {"exclusion_config", {{"entries", json::array()}}}},
         "api/backup_config/update-exclusions",
         "Encryption not unlocked."},
        {"toggle_backup_config",
         {{"request", {{"id", id}, {"is_active", false}}}},
         "api/backup_config/toggle-active",
         ""},
        {"rename_backup_config",
         {{"request", {{"id", id}, {"display_name", ""}}}},
         "api/backup_config/rename",
         ""},
        {"update_cleanup_type",
         {{"request", {{"id", id}, {"cleanup_type", "NoCleanup"}}}},
         "api/backup_config/update-cleanup-type",
         ""},
        {"list_gc_runs", json::object(), "api/gc/list_runs", ""},
        {"get_retention_settings", json::object(), "api/gc/retention_settings", ""},
        {"get_dashboard_stats", json::object(), "api/dashboard/stats", ""},
        {"list_all_devices", json::object(), "api/local_device/list-all", ""},
        {"get_pending_policies", json::object(), "api/policy/pending", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Counted anew for each row, so requests made by earlier rows do not matter.
        const std::size_t before = calls(c.path);
        const models::Answer answer = call(c.command, c.args);
        if (c.refusal.empty()) {
            // Only the arrival of the request is checked. The id is random, so the service may
            // well refuse it, and that is no concern of this row.
            EXPECT_EQ(calls(c.path), before + 1);
        } else {
            EXPECT_EQ(answer, (models::Answer{false, internal(c.refusal).dump()}));
            // The count must not move: a locked command fails before it talks to the service.
            EXPECT_EQ(calls(c.path), before);
        }
    }
    // The service's refusal of an unknown configuration keeps its kind.
    EXPECT_EQ(failed("toggle_backup_config", {{"request", {{"id", id}, {"is_active", false}}}})["code"],
              "not_found");
}

TEST_F(UseCaseCommands, ConfigurationsListOpenedAndChangesAnswerWhatTheServiceKept) {
    unlock();
    // With the keys present and nothing created yet, the answer is an empty list and not a
    // failure.
    EXPECT_EQ(ok("list_backup_configs", {{"physical_device_id", "machine-1"}}), json::array());
    const std::string id = make_config();

    const json listed = ok("list_backup_configs", {{"physical_device_id", "machine-1"}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["config_id"], id);
    // The folder comes back as plain text, so the listing has opened the sealed configuration.
    EXPECT_EQ(listed[0]["source_directory"], "/srv/docs");
    EXPECT_EQ(listed[0]["exclusion_config"], json({{"entries", json::array()}}));
    // There is only one device, so the listing for that device and the listing of all devices must
    // be equal.
    EXPECT_EQ(ok("list_all_backup_configs"), listed);

    const json rules = {{"entries", {{{"kind", "Glob"}, {"data", "*.tmp"}}}}};
    EXPECT_EQ(ok("update_backup_exclusions", {{"id", id}, {"exclusion_config", rules}}), json({{"id", id}}));
    // Read back through a listing, which shows that the rules survive being sealed, kept by the
    // service and opened again.
    EXPECT_EQ(ok("list_all_backup_configs")[0]["exclusion_config"], rules);
    // A fresh nonce each time, so the same rules never seal alike.
    ok("update_backup_exclusions", {{"id", id}, {"exclusion_config", rules}});
    const auto sent = bodies("api/backup_config/update-exclusions");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0]["encrypted_exclusion_config"], sent[1]["encrypted_exclusion_config"]);

    EXPECT_EQ(ok("toggle_backup_config", {{"request", {{"id", id}, {"is_active", false}}}}),
              json({{"id", id}, {"is_active", false}}));
    EXPECT_EQ(ok("rename_backup_config", {{"request", {{"id", id}, {"display_name", "Papers"}}}}),
              json({{"id", id}, {"display_name", "Papers"}}));
    // A cleanup type that carries a number is an object with one key, while one without data is a
    // bare string such as "NoCleanup".
    const json days = {{"DaysAfterLastBackup", 30}};
    EXPECT_EQ(ok("update_cleanup_type", {{"request", {{"id", id}, {"cleanup_type", days}}}}),
              json({{"id", id}, {"cleanup_type", days}}));
    // A fresh listing confirms that the three changes were kept together and that none undid
    // another.
    const json now = ok("list_all_backup_configs")[0];
    EXPECT_EQ(now["display_name"], "Papers");
    EXPECT_EQ(now["is_active"], false);
    EXPECT_EQ(now["cleanup_type"], days);
}

TEST_F(UseCaseCommands, DeviceCommandsKeepTheIdTheServiceAnswered) {
    // No device exists yet, so nothing is resolved and no id may be stored.
    EXPECT_EQ(ok("resolve_mobile_device"), json({{"type", "NoneFound"}}));
    EXPECT_FALSE(app_->local_device_id->has_value());

    const json device = ok("get_or_create_device", {{"display_name", "Laptop"}});
    EXPECT_EQ(device["was_created"], true);
    EXPECT_EQ(device["platform"], "linux");
    // The expected value depends on the computer that runs the test: its own identifier, or the
    // empty text where that cannot be read.
    const auto machine = system::read_machine_id();
    EXPECT_EQ(device["physical_device_id"], machine ? *machine : "");
    EXPECT_EQ(app_->local_device_id->get()->to_string(), device["id"]);
    // The second call finds the device by the same machine identifier, so it gives the same id and
    // creates nothing.
    const json again = ok("get_or_create_device", {{"display_name", "Laptop"}});
    EXPECT_EQ(again["was_created"], false);
    EXPECT_EQ(again["id"], device["id"]);

    EXPECT_EQ(ok("get_local_device", {{"physical_device_id", device["physical_device_id"]}})["id"],
              device["id"]);
    // An unknown device is a successful null and not a "not_found" failure.
    EXPECT_EQ(ok("get_local_device", {{"physical_device_id", "unknown-machine"}}), nullptr);

    // Clearing the slot shows that resolving fills it again from the single device, and that the
    // id is not just left over.
    app_->local_device_id->clear();
    const json resolved = ok("resolve_mobile_device");
    EXPECT_EQ(resolved["type"], "Resolved");
    EXPECT_EQ(resolved["device"]["id"], device["id"]);
    EXPECT_EQ(app_->local_device_id->get()->to_string(), device["id"]);

    const json other =
        ok("register_local_device",
           {{"request",
             {{"physical_device_id", "machine-2"}, {"display_name", nullptr}, {"platform", "linux"}}}});
    // Registering a second device replaces the stored id with the new one, even though a first was
    // already known.
    EXPECT_EQ(app_->local_device_id->get()->to_string(), other["id"]);
    // The first id is put back so the next step can tell "left as it was" from "overwritten by one
    // of the two".
    app_->local_device_id->set(*foundation::Uuid::parse(device["id"].get<std::string>()));
    const json several = ok("resolve_mobile_device");
    EXPECT_EQ(several["type"], "MultipleFound");
    EXPECT_EQ(several["devices"].size(), 2u);
    EXPECT_EQ(app_->local_device_id->get()->to_string(), device["id"]) << "left as it was";
    EXPECT_EQ(ok("list_all_devices")["devices"].size(), 2u);

    // A lookup while the service is unreachable answers null too.
    standin().answer_next("api/local_device/get", 500, "{}");
    // This device was registered above, so the null comes from the failed request and not from an
    // unknown identifier.
    EXPECT_EQ(ok("get_local_device", {{"physical_device_id", "machine-2"}}), nullptr);
}

TEST_F(UseCaseCommands, GcHistoryRetentionAndDashboardPassTheServiceRecordsThrough) {
    // Three ways to give the limit: left out, a number and null. The first and the last must reach
    // the service as the same null.
    ok("list_gc_runs");
    ok("list_gc_runs", {{"limit", 5}});
    ok("list_gc_runs", {{"limit", nullptr}});
    const auto sent = bodies("api/gc/list_runs");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], json({{"limit", nullptr}}));
    EXPECT_EQ(sent[1], json({{"limit", 5}}));
    EXPECT_EQ(sent[2], json({{"limit", nullptr}}));
    EXPECT_EQ(ok("list_gc_runs"), json({{"runs", json::array()}}));

    // Zero days is a valid setting. The command has no value to return, so its success is answered
    // as null.
    EXPECT_EQ(ok("update_retention_settings", {{"bin_retention_days", 0}}), nullptr);
    EXPECT_EQ(bodies("api/gc/update_retention_settings").back(), json({{"bin_retention_days", 0}}));
    EXPECT_EQ(ok("get_retention_settings"), json({{"bin_retention_days", 0}}));
    // A negative number of days is refused, and the refusal keeps its "validation" code on the way
    // to the page.
    EXPECT_EQ(failed("update_retention_settings", {{"bin_retention_days", -1}})["code"], "validation");

    EXPECT_EQ(failed("get_gc_run_detail", {{"gc_run_id", foundation::Uuid::new_v4().to_string()}})["code"],
              "not_found");

    const json stats = ok("get_dashboard_stats");
    EXPECT_EQ(stats["total_files_protected"], 0);
    // Fixes the number of fields, so one added or dropped in the record shows up here.
    EXPECT_EQ(stats.size(), 7u);
    // The statistics were fetched once in this test, so exactly one such event is expected.
    EXPECT_EQ(events("Dashboard stats fetched").size(), 1u);
}

TEST_F(UseCaseCommands, PoliciesGoToTheServiceAsSentAndComeBackAsAnswered) {
    EXPECT_EQ(ok("get_pending_policies"), json({{"list", json::array()}}));
    // The ids come back in the order the policies were given: ids[0] is the privacy policy with
    // one skip allowed, ids[1] the terms with none.
    const json ids = standin().set_policies({{{"policy_type", "privacy_policy"},
                                              {"policy_title", "Privacy"},
                                              {"version", 2},
                                              {"content", "..."},
                                              {"max_skips", 1}},
                                             {{"policy_type", "terms_of_service"},
                                              {"policy_title", "Terms"},
                                              {"version", 1},
                                              {"content", "..."},
                                              {"max_skips", 0}}});
    const json pending = ok("get_pending_policies")["list"];
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["policy_version_id"], ids[0]);
    EXPECT_EQ(pending[0]["times_skipped"], 0);

    const json skipped = ok("skip_policy", {{"request", {{"policy_version_id", ids[0]}}}});
    // One skip was allowed and this call uses it: 1 - 1 = 0 remain.
    EXPECT_EQ(skipped["remaining_skips"], 0);
    EXPECT_TRUE(skipped.contains("id"));
    // Optional fields the page left out are sent as explicit nulls; nothing is filled in on the
    // way.
    EXPECT_EQ(bodies("api/policy/skip").back(), json({{"policy_version_id", ids[0]},
                                                      {"ip_address", nullptr},
                                                      {"user_agent", nullptr},
                                                      {"physical_device_id", nullptr}}));

    ok("accept_policy", {{"request", {{"policy_version_id", ids[1]}, {"user_agent", "QuillMere"}}}});
    // The user agent the page gave arrives unchanged, while its absent neighbours are still null.
    EXPECT_EQ(bodies("api/policy/accept").back(), json({{"policy_version_id", ids[1]},
                                                        {"ip_address", nullptr},
                                                        {"user_agent", "QuillMere"},
                                                        {"physical_device_id", nullptr}}));
    // Two policies were pending; after one skip and one acceptance a single one is left.
    EXPECT_EQ(ok("get_pending_policies")["list"].size(), 1u);
}

TEST_F(UseCaseCommands, BrowsingAsksForFiftyFilesByDefaultAndAnswersEmptyListsAsTheyCame) {
    unlock();
    const std::string id = make_config();
    // A configuration without backed-up files gives a complete record with an empty list and a
    // null cursor, not a failure.
    EXPECT_EQ(
        ok("list_backed_up_files", {{"backup_config_id", id}}),
        json({{"files", json::array()}, {"has_more", false}, {"next_cursor", nullptr}, {"total_files", 0}}));
    // Any limit goes to the service unchecked; only the service refuses it.
    EXPECT_EQ(
        failed("list_backed_up_files", {{"backup_config_id", id}, {"cursor", {1, 2}}, {"limit", 0}})["code"],
        "validation");
    const auto sent = bodies("api/remote_file_version/list_backed_up_files");
    ASSERT_EQ(sent.size(), 2u);
    // The page sent neither a cursor nor a limit: the cursor goes out as null, but the limit is
    // filled in as 50.
    EXPECT_EQ(sent[0], json({{"backup_config_id", id}, {"cursor", nullptr}, {"limit", 50}}));
    // The 0 was sent as it came and not replaced by 50, because the default stands in only for an
    // absent limit.
    EXPECT_EQ(sent[1]["limit"], 0);
    EXPECT_EQ(ok("list_bin_versions", {{"backup_config_id", id}}), json({{"files", json::array()}}));
}

TEST_F(UseCaseCommands, ThePreviewNamesExcludedFilesBelowTheSourceFolder) {
    const auto src = tmp_ / "preview";
    std::filesystem::create_directories(src / "build");
    // The temporary stream is closed at the end of the statement, so all 5 bytes are on disk
    // before the preview reads the folder.
    std::ofstream(src / "build" / "out.o") << "12345";
    std::ofstream(src / "keep.txt") << "12";
    // Of the two files only build/out.o matches the pattern, which gives 1 excluded file of 5
    // bytes and 1 included file of 2 bytes. Although the sample limit is 0, the excluded file is
    // still listed as a sample, with its path relative to the source folder.
    const json request = {{"source_directory", src.string()},
                          {"exclusions", {{"entries", {{{"kind", "Glob"}, {"data", "**/*.o"}}}}}},
                          {"sample_limit", 0}};
    EXPECT_EQ(
        ok("preview_backup_exclusions", {{"request", request}}),
        json({{"included_files", 1},
              {"excluded_files", 1},
              {"included_bytes", 2},
              {"excluded_bytes", 5},
              {"sample_excluded_files", {{{"path", "build/out.o"}, {"size", 5}, {"matched_rule", "**/*.o"}}}},
              {"errors", json::array()}}));

    // A pattern that cannot be parsed fails the whole command; it is not reported in the "errors"
    // list of a successful preview.
    json bad = request;
    bad["exclusions"]["entries"][0]["data"] = "{a";
    EXPECT_EQ(failed("preview_backup_exclusions", {{"request", bad}}),
              internal("Invalid exclusion glob pattern `{a`: unclosed alternate group; missing '}'"));
}

}  // namespace
}  // namespace shell::commands
