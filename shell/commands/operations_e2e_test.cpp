// The road of backups and restores as the page drives it: command names and JSON arguments through the
// bridge, progress read from the event hub, against the service stand-in and each kind of storage the
// peers of scripts/test provide.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/adapters/storage/storage_factory.hpp"
#include "shell/testing/commands/operations_fixture.hpp"
#include "testing/peers/s3_peer.hpp"
#include "testing/peers/sftp_peer.hpp"

namespace shell::commands::testing {
namespace {

namespace stdfs = std::filesystem;
using quillmere_testing::noise_bytes;
using quillmere_testing::read_file;

constexpr std::size_t kMiB = 1024 * 1024;

// The order of the records is kept, so front() and back() of the result still mean the first and
// last event of a run.
std::vector<std::string> names_of(const std::vector<json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(variant_of(r));
    return out;
}

// One instance runs per storage kind, the parameter being its name. storage_settings() has to run
// before anything touches storage: for s3 it also writes the peer's endpoint into the app's
// storage options, which stored() reads later.
class OperationsRoad : public OperationsTest, public ::testing::WithParamInterface<std::string> {
  protected:
    // Nothing when the storage's peer is not running (outside scripts/test).
    std::optional<rs::RemoteStorageConfig> storage_settings() {
        const std::string& kind = GetParam();
        if (kind == "local") {
            return local_storage();
        }
        if (kind == "s3") {
            auto peer = quillmere_testing::s3_peer_with_fresh_bucket("qm-ops-");
            if (!peer) return std::nullopt;
            // The endpoint travels in the app's storage options, apart from the returned
            // credentials, so returning the credentials alone would leave stored() without the
            // peer's address.
            app_->env->storage_options.s3_endpoint = peer->endpoint;
            return peer->credentials;
        }
        // Everything that is neither "local" nor "s3" lands here, so a new storage kind needs its
        // own branch above or it would be run against the sftp peer.
        const auto peer = quillmere_testing::sftp_peer_from_env();
        if (!peer) return std::nullopt;
        return peer->key_credentials(quillmere_testing::fresh_remote_dir(*peer, "ops", "road"));
    }

    // Whether the storage still holds the object under `key`.
    bool stored(const rs::RemoteStorageConfig& settings, const std::string& key) {
        // Asks the storage directly through a port of its own, bypassing the commands under test.
        // A port or lookup error also returns false, but the EXPECT has by then failed the test,
        // so an error can't pass for a deleted object.
        auto port = qc::adapters::storage::create_storage_port(settings, storage_id, false,
                                                               app_->env->storage_options);
        EXPECT_TRUE(port) << port.error();
        if (!port) return false;
        auto present = (*port)->exists(qc::ports::ObjectKey(key));
        EXPECT_TRUE(present) << present.error();
        return present && *present;
    }

    // Object keys of the chunks one version refers to. A set drops repeats and lets the caller add
    // and subtract versions; a failed lookup marks the test failed and yields an empty set.
    std::set<std::string> chunk_keys(const foundation::Uuid& version_id) {
        std::set<std::string> out;
        auto chunks = static_cast<const qc::ports::api::ChunkApiPort&>(env().chunk_api)
                          .get_chunks_for_version({version_id});
        EXPECT_TRUE(chunks) << chunks.error();
        if (chunks)
            for (const auto& c : chunks->chunks) out.insert(c.storage_meta.object_store().key);
        return out;
    }
};

// Builds one entry of the selection array that a restore takes: the path comes from the file, the
// rest from the version.
json selection_of(const api_types::remote_file_version::BackedUpFile& file,
                  const api_types::remote_file_version::FileVersionSummary& version) {
    return {{"version_id", version.version_id.to_string()},
            {"file_path", file.path},
            {"size", version.size},
            {"version", version.version}};
}

// One long scenario whose stages build on each other: the job counts, the bin and the collection
// all depend on exactly two backups and two restores having run before them, so an added run
// shifts the later numbers.
TEST_P(OperationsRoad, BackUpTwiceRestoreEveryVersionReadTheHistoryBinAndCollect) {
    const auto settings = storage_settings();
    if (!settings)
        GTEST_SKIP() << "the peer for " << GetParam() << " is not running (scripts/test starts it)";
    // Three chunks; the second version changes only the middle one.
    const Bytes first = noise_bytes(5 * kMiB + 3, 1);
    Bytes second = first;
    // XOR with a non-zero value changes each of the 100 bytes from offset 2097152 on, while the
    // length stays 5242883, so nothing before or after that range differs.
    for (std::size_t i = 2 * kMiB; i < 2 * kMiB + 100; ++i) second[i] ^= 0x5a;
    const Bytes note = {'h', 'i', '\n'};
    put(source / "reports" / "changed.bin", first);
    put(source / "note.txt", note);
    set_up_account(*settings);
    // An ASSERT that fails inside a helper only leaves that helper, so the test has to stop itself
    // here.
    if (HasFatalFailure()) return;
    const foundation::Uuid config_id = create_config();

    auto run = backup_now(config_id);
    ASSERT_EQ(variant_of(run.back()), "CleanupCompleted") << run.back();
    EXPECT_EQ(variant_of(run.front()), "ConfigLoaded");
    EXPECT_EQ(run.front()["ConfigLoaded"]["config_id"], config_id.to_string());
    // Completed is not the last record, CleanupCompleted is, so it is looked up by its key. Its
    // total_bytes should be 5242883 + 3 = 5242886.
    const auto completed =
        std::find_if(run.begin(), run.end(), [](const json& r) { return r.contains("Completed"); });
    ASSERT_NE(completed, run.end());
    EXPECT_EQ((*completed)["Completed"]["total_files"], 2);
    EXPECT_EQ((*completed)["Completed"]["total_bytes"], first.size() + note.size());

    put(source / "reports" / "changed.bin", second);
    // Reassigning run invalidates the completed iterator, which must not be used from here on.
    run = backup_now(config_id);
    ASSERT_EQ(variant_of(run.back()), "CleanupCompleted") << run.back();
    // contains() goes first because reading an absent key of a const json object is undefined.
    const auto uploaded = std::count_if(run.begin(), run.end(), [](const json& r) {
        return r.contains("ChunkUploaded") && !r["ChunkUploaded"]["deduplicated"].get<bool>();
    });
    EXPECT_EQ(uploaded, 1) << "only the changed chunk is new";

    // Every version of the changed file, each into its own folder, byte for byte.
    const auto files = backed_up(config_id);
    ASSERT_EQ(files.size(), 2u);
    // Takes no listing order for granted: with exactly two files, whichever is not changed.bin is
    // the note. Both references point into files.
    const auto& changed = files[0].path.ends_with("changed.bin") ? files[0] : files[1];
    const auto& other = files[0].path.ends_with("changed.bin") ? files[1] : files[0];
    ASSERT_EQ(changed.path, (source / "reports" / "changed.bin").string());
    ASSERT_EQ(changed.versions.size(), 2u);
    // Maps version number to id, for the bin and collection steps below, which pick versions 1 and
    // 2 by number.
    std::map<std::uint32_t, foundation::Uuid> version_ids;
    for (const auto& version : changed.versions) {
        version_ids[version.version] = version.version_id;
        // A folder per version keeps one restore from passing on bytes the other left behind.
        const stdfs::path into = tmp_ / ("restored-v" + std::to_string(version.version));
        const auto restored = restore_now(config_id, json::array({selection_of(changed, version)}),
                                          {{"CustomPath", into.string()}});
        ASSERT_EQ(variant_of(restored.back()), "Completed") << restored.back();
        EXPECT_EQ(restored.back()["Completed"]["total_files"], 1);
        EXPECT_EQ(names_of(restored).front(), "ConfigLoaded");
        EXPECT_EQ(read_file(into / "reports" / "changed.bin"), version.version == 1 ? first : second)
            << "version " << version.version;
    }

    // The history as the page reads it: two backup jobs, two restore jobs, names opened.
    const json backups = ok("list_backup_jobs", {{"request", {{"page", 1}, {"page_size", 10}}}});
    ASSERT_EQ(backups["total_count"], 2);
    const json latest = ok("get_latest_backup_job");
    ASSERT_TRUE(latest["job"].is_object()) << latest;
    EXPECT_EQ(latest["job"]["backup_config_id"], config_id.to_string());
    const json detail = ok("get_backup_job_detail", {{"request", {{"id", latest["job"]["id"]}}}});
    ASSERT_EQ(detail["job"]["files"].size(), 1u) << detail;  // the second run backed up one file
    EXPECT_EQ(detail["job"]["files"][0]["file_path"], changed.path);
    EXPECT_FALSE(detail["job"]["files"][0].contains("encrypted_name"));
    const json restores = ok("list_restore_jobs", {{"request", {{"page", 1}, {"page_size", 10}}}});
    ASSERT_EQ(restores["total_count"], 2);
    const json latest_restore = ok("get_latest_restore_job");
    const json restore_detail =
        ok("get_restore_job_detail", {{"request", {{"id", latest_restore["job"]["id"]}}}});
    ASSERT_EQ(restore_detail["job"]["files"].size(), 1u) << restore_detail;
    EXPECT_EQ(restore_detail["job"]["files"][0]["file_path"], changed.path);
    // Both runs finished, so there is no job to resume and, below, none to abandon. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(
        ok("get_resumable_job_for_config", {{"request", {{"backup_config_id", config_id.to_string()}}}}),
        (json{{"job", nullptr}}));
    EXPECT_EQ(ok("abandon_stale_backup_jobs"), (json{{"count", 0}}));

    // The bin, while locked: the first version goes in and comes out again, then for good; the other
    // file goes whole by its blind index.
    app_->data_key->clear();
    app_->derived_keys->clear();
    const std::string v1 = version_ids.at(1).to_string();
    // A command with nothing to return answers null, which is what json() is.
    EXPECT_EQ(ok("move_version_to_bin", {{"version_id", v1}}), json());
    EXPECT_EQ(ok("restore_version_from_bin", {{"version_id", v1}}), json());
    EXPECT_EQ(ok("move_version_to_bin", {{"version_id", v1}}), json());
    // The blind index comes from the listing read before the keys were cleared, and it names the
    // file without its path.
    EXPECT_EQ(ok("move_all_versions_to_bin",
                 {{"backup_config_id", config_id.to_string()}, {"name_blind_index", other.blind_index}}),
              json());
    EXPECT_EQ(error_of("run_garbage_collection"),
              (json{{"code", "internal"}, {"message", "Encryption not unlocked."}}));
    // The refusal comes before any request: the service has seen no collect call.
    EXPECT_EQ(calls("api/gc/collect"), 0u);

    // Collect: the first version's own middle chunk and the note's chunk go; what v2 uses stays.
    unlock_state();
    // Keys are gathered before collecting, while the binned versions' chunks can still be listed.
    // With v1 = {A, B, C}, v2 = {A, D, C} and the note = {N}, the union {A, B, C, N} minus v2's
    // keys leaves {B, N}, the two expected.
    std::set<std::string> doomed = chunk_keys(version_ids.at(1));
    for (const auto& version : other.versions)
        for (const auto& k : chunk_keys(version.version_id)) doomed.insert(k);
    const std::set<std::string> kept = chunk_keys(version_ids.at(2));
    for (const auto& k : kept) doomed.erase(k);
    ASSERT_EQ(doomed.size(), 2u);
    // With retention at zero, the versions binned a moment ago are already due for collection.
    ASSERT_TRUE(env().gc_api.update_retention_settings({0}));
    const json summary = ok("run_garbage_collection");
    // The two versions are v1 of changed.bin and the note's only one.
    EXPECT_EQ(summary["versions_deleted"], 2) << summary;
    EXPECT_EQ(summary["chunks_deleted"], 2) << summary;
    EXPECT_GT(summary["storage_freed_bytes"].get<std::int64_t>(), 0);
    // Nothing left to collect: the run's id with zero counts, members in the summary's order.
    const models::Answer empty = call("run_garbage_collection", json::object());
    ASSERT_TRUE(empty.ok) << empty.json;
    EXPECT_TRUE(empty.json.starts_with(R"({"gc_run_id":")")) << empty.json;
    EXPECT_TRUE(empty.json.ends_with(R"(","versions_deleted":0,"chunks_deleted":0,"storage_freed_bytes":0})"))
        << empty.json;
    // The summary's counts are checked against the storage itself: doomed objects are gone, and
    // those v2 shares with v1 remain.
    for (const auto& k : doomed) EXPECT_FALSE(stored(*settings, k)) << k;
    for (const auto& k : kept) EXPECT_TRUE(stored(*settings, k)) << k;

    // What is left still restores whole.
    const auto& v2 = changed.versions[0].version == 2 ? changed.versions[0] : changed.versions[1];
    const auto again = restore_now(config_id, json::array({selection_of(changed, v2)}),
                                   {{"CustomPath", (tmp_ / "after-gc").string()}});
    ASSERT_EQ(variant_of(again.back()), "Completed") << again.back();
    EXPECT_EQ(read_file(tmp_ / "after-gc" / "reports" / "changed.bin"), second);
}

// The parameter becomes the end of the test's name, so each value must be unique and made of
// characters GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Storages, OperationsRoad, ::testing::Values("local", "s3", "sftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace shell::commands::testing
