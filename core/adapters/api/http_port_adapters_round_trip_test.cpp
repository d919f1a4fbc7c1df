// Round trips through the port adapters against the stand-in's real endpoints: what one call stores,
// the next call reads back, so the records and paths agree with a service that keeps state.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_env/app_env.hpp"
#include "foundation/encoding/encoding.hpp"
#include "testing/fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

namespace quillmere_core::adapters::api {
namespace {

using app_env::AppEnv;
using foundation::url::Url;
using ports::api::ApiClientError;

namespace bc = api_types::backup_config;
namespace bj = api_types::backup_job;
namespace ch = api_types::chunk;
namespace rs = api_types::remote_storage;
namespace rv = api_types::remote_file_version;

using Bytes = std::vector<std::uint8_t>;

// The parentheses matter: they pick the constructor that takes a count and a value, so filled(32,
// 3) is 32 bytes of 3. Braces would pick the initializer-list constructor.
Bytes filled(std::size_t n, std::uint8_t value) {
    return Bytes(n, value);
}

class PortRoundTrips : public ::testing::Test {
  protected:
    // Fatal assertions here keep the test body from running, so the tests can take a signed-in
    // env_ for granted.
    void SetUp() override {
        auto index = SqliteLocalIndex::open(dir_ / "local_index.db");
        ASSERT_TRUE(index.has_value());
        env_ = std::make_unique<AppEnv>(*Url::parse(standin_.url()),
                                        std::make_shared<SqliteLocalIndex>(std::move(*index)));
        // The account is made with a raw client, so that nothing but the login itself goes through
        // the adapters before the test starts.
        httplib::Client raw("127.0.0.1", standin_.port());
        const nlohmann::json body = {{"name", "Ada"}, {"email", "ada@example.test"}, {"password", "pw"}};
        auto created = raw.Post("/auth/signup", body.dump(), "application/json");
        ASSERT_TRUE(created && created->status == 200);
        // The address is confirmed between sign-up and login; keep the three steps in this order.
        standin_.confirm_address("ada@example.test");
        auto login = env_->user_api.login({"ada@example.test", "pw"});
        ASSERT_TRUE(login.has_value()) << login.error();
        // Kept as text because the storage key of a chunk starts with it.
        user_id_ = login->user_id.to_string();
    }

    const AppEnv& env() const { return *env_; }

    quillmere_testing::ServiceStandin standin_;
    quillmere_testing::TempDir dir_;
    std::unique_ptr<AppEnv> env_;
    std::string user_id_;
};

// Walks one backup from device to bin, feeding the ids that one port returns into the requests of
// the next. The steps depend on each other, hence the fatal assertions before each result is used.
TEST_F(PortRoundTrips, ABackupIsRecordedAndReadBackThroughEveryBackupPort) {
    // This computer, once and again.
    auto device = env().local_device_api.get_or_create({"machine-1", "Desk", "linux"});
    ASSERT_TRUE(device.has_value()) << device.error();
    EXPECT_TRUE(device->was_created);
    // The same physical id without a display name has to find the existing device, not make a
    // second one.
    auto same = env().local_device_api.get_or_create({"machine-1", std::nullopt, "linux"});
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_FALSE(same->was_created);
    EXPECT_EQ(same->id, device->id);

    // A storage: its sealed settings come back untouched.
    const api_types::common::Base64EncryptedData sealed{"AAAAAAAAAAAAAAAA",
                                                        "c2VhbGVkIHNldHRpbmdzIGFuZCBhIHRhZyE="};
    auto storage = env().remote_storage_api.create({"Disk", rs::RemoteStorageType::LocalFilesystem, sealed});
    ASSERT_TRUE(storage.has_value()) << storage.error();
    auto loaded = env().remote_storage_api.get_by_id({storage->id});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->storage.config, sealed);
    EXPECT_EQ(loaded->storage.name, "Disk");
    // The update's own answer says little, so the new status is checked through list(), a
    // different operation from the one that wrote it.
    auto marked =
        env().remote_storage_api.update_status({storage->id, rs::RemoteStorageStatus::AuthTokenExpired});
    ASSERT_TRUE(marked.has_value()) << marked.error();
    auto storages = env().remote_storage_api.list();
    ASSERT_TRUE(storages.has_value()) << storages.error();
    ASSERT_EQ(storages->list.size(), 1u);
    EXPECT_EQ(storages->list[0].status, rs::RemoteStorageStatus::AuthTokenExpired);

    // A configuration on that storage for this device.
    bc::CreateBackupConfigRequest config_request{storage->id,     "Home",        device->id,
                                                 filled(40, 1),   filled(12, 2), filled(32, 3),
                                                 bc::NoCleanup{}, std::nullopt,  std::nullopt};
    auto config = env().backup_config_api.create(config_request);
    ASSERT_TRUE(config.has_value()) << config.error();
    auto renamed = env().backup_config_api.rename({config->id, "Documents"});
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    EXPECT_EQ(renamed->display_name, "Documents");
    auto read_back = env().backup_config_api.get_by_id(config->id);
    ASSERT_TRUE(read_back.has_value()) << read_back.error();
    EXPECT_EQ(read_back->config.id, config->id);
    EXPECT_EQ(read_back->config.storage_id, storage->id);
    // The byte strings in the request differ in length and fill value, so a field decoded from the
    // wrong place would not equal 40 bytes of 1.
    EXPECT_EQ(read_back->config.encrypted_source_dir, filled(40, 1));
    // The configuration was stored with the service's device id, but this list is asked for by
    // physical id, so the service has to join the two. A physical id it has not seen gives an
    // empty list, not an error.
    auto mine = env().backup_config_api.list_with_remote_storage("machine-1");
    ASSERT_TRUE(mine.has_value()) << mine.error();
    EXPECT_EQ(mine->list.size(), 1u);
    auto elsewhere = env().backup_config_api.list_with_remote_storage("machine-2");
    ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
    EXPECT_TRUE(elsewhere->list.empty());

    // A job with one file whose version has one chunk.
    auto job = env().backup_job_api.create_job({config->id, foundation::time::now()});
    ASSERT_TRUE(job.has_value()) << job.error();
    // The job has not been completed yet, so it counts as resumable; the same query is repeated
    // after complete_job and must then find nothing.
    auto running = env().backup_job_api.get_resumable_job({config->id});
    ASSERT_TRUE(running.has_value()) << running.error();
    ASSERT_TRUE(running->job.has_value());

    auto job_file =
        env().backup_job_api.create_job_file({job->id, filled(30, 4), filled(12, 5), filled(32, 6), 10});
    ASSERT_TRUE(job_file.has_value()) << job_file.error();
    auto version = env().remote_file_version_api.create(
        {config->id, device->id, storage->id, 10, rv::file_version_status::Uploading{},
         foundation::time::now(), 1, filled(30, 4), filled(12, 5), filled(32, 6)});
    ASSERT_TRUE(version.has_value()) << version.error();

    const Bytes hash = filled(32, 0xab);
    // 32 bytes become 64 hex digits, which serve below both as the end of the object key and as a
    // field of their own.
    const std::string hash_hex = foundation::encoding::hex_encode(hash);
    ch::CreateChunkRequest chunk{
        hash,
        10,
        storage->id,
        version->id,
        0,
        ch::ChunkObjectStoreMeta{user_id_ + "/" + hash_hex, hash_hex, ch::ChunkEncryptionMeta{filled(12, 7)}},
        {{foundation::time::now(), ch::ChunkStatus::Verified}}};
    auto first = env().chunk_api.create(chunk);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_FALSE(first->existed_in_db);
    // Sending the identical request twice must be harmless: the second answer reports the existing
    // chunk under the same id.
    auto again = env().chunk_api.create(chunk);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->existed_in_db);
    EXPECT_EQ(again->id, first->id);
    ASSERT_TRUE(env().chunk_api.update_storage_meta({first->id, chunk.storage_meta}).has_value());
    auto chunks = env().chunk_api.get_chunks_for_version({version->id});
    ASSERT_TRUE(chunks.has_value()) << chunks.error();
    // One entry although create ran twice, so the repeated call did not attach the chunk to the
    // version again.
    ASSERT_EQ(chunks->chunks.size(), 1u);
    EXPECT_EQ(chunks->chunks[0].chunk_id, first->id);
    EXPECT_EQ(chunks->chunks[0].hash, hash);

    // Moves the version on from Uploading in two steps. Both elements are converted to
    // FileVersionStatus explicitly, since a braced list in a range-for needs a single element
    // type.
    for (const rv::FileVersionStatus& status :
         {rv::FileVersionStatus(rv::file_version_status::UploadCompleted{}),
          rv::FileVersionStatus(rv::file_version_status::VerifiedOnRemoteStorage{})}) {
        auto updated = env().remote_file_version_api.update_status({version->id, status});
        ASSERT_TRUE(updated.has_value()) << updated.error();
    }
    ASSERT_TRUE(env()
                    .backup_job_api.complete_job_file({job_file->id, 10, 0, 1, 0, "completed", std::nullopt})
                    .has_value());
    ASSERT_TRUE(env().backup_job_api.complete_job({job->id, "completed", std::nullopt}).has_value());

    // The latest job is reported even when it is completed, unlike the resumable one asked for
    // next.
    auto latest = env().backup_job_api.get_latest_job();
    ASSERT_TRUE(latest.has_value()) << latest.error();
    ASSERT_TRUE(latest->job.has_value());
    EXPECT_EQ(latest->job->id, job->id);
    auto finished = env().backup_job_api.get_resumable_job({config->id});
    ASSERT_TRUE(finished.has_value()) << finished.error();
    EXPECT_FALSE(finished->job.has_value());

    // The bin: in and out again.
    ASSERT_TRUE(env().remote_file_version_api.move_to_bin({version->id}).has_value());
    auto bin = env().remote_file_version_api.list_bin_versions({config->id});
    ASSERT_TRUE(bin.has_value()) << bin.error();
    EXPECT_EQ(bin->files.size(), 1u);
    ASSERT_TRUE(env().remote_file_version_api.restore_from_bin({version->id}).has_value());
    auto emptied = env().remote_file_version_api.list_bin_versions({config->id});
    ASSERT_TRUE(emptied.has_value()) << emptied.error();
    EXPECT_TRUE(emptied->files.empty());

    auto stats = env().dashboard_api.get_stats();
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_EQ(stats->total_backup_jobs, 1);
}

TEST_F(PortRoundTrips, WrappedKeysRetentionAndUnknownIds) {
    const api_types::common::Base64EncryptedData wrapped{
        "AAAAAAAAAAAAAAAA", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v"};
    auto stored = env().encrypted_dek_api.store(
        {api_types::encrypted_dek::DekKeyType::Password, wrapped, "AARBQzMONluMUJxQMD0THd"});
    ASSERT_TRUE(stored.has_value()) << stored.error();
    auto fetched = env().encrypted_dek_api.get({api_types::encrypted_dek::DekKeyType::Password});
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    // Comparing the whole sealed record and the salt shows that the service hands back the wrapped
    // key as it was stored.
    EXPECT_EQ(fetched->encrypted_key, wrapped);
    EXPECT_EQ(fetched->salt, "AARBQzMONluMUJxQMD0THd");
    // No recovery copy: the service's NotFound, which the recovery-key query relies on.
    auto recovery = env().encrypted_dek_api.get({api_types::encrypted_dek::DekKeyType::Recovery});
    ASSERT_FALSE(recovery.has_value());
    ASSERT_EQ(recovery.error().kind(), ApiClientError::Kind::Api) << recovery.error().debug();
    // std::get throws if the variant holds another alternative, which is why the kind is asserted
    // first.
    EXPECT_EQ(std::get<ports::api::Api>(recovery.error()).error.kind(),
              api_types::error::ApiError::Kind::NotFound);

    ASSERT_TRUE(env().gc_api.update_retention_settings({9}).has_value());
    auto retention = env().gc_api.get_retention_settings();
    ASSERT_TRUE(retention.has_value()) << retention.error();
    EXPECT_EQ(retention->bin_retention_days, 9);
    // This account has stored no chunks, so a collection run succeeds and finds no orphans.
    auto run = env().gc_api.collect();
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_TRUE(run->orphaned_chunks.empty());

    // A well-formed id that belongs to no storage, so the failure comes from the service's lookup
    // and not from parsing.
    auto unknown = env().remote_storage_api.get_by_id(
        {*foundation::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b")});
    ASSERT_FALSE(unknown.has_value());
    ASSERT_EQ(unknown.error().kind(), ApiClientError::Kind::Api);
    EXPECT_EQ(std::get<ports::api::Api>(unknown.error()).error.kind(),
              api_types::error::ApiError::Kind::NotFound);
}

}  // namespace
}  // namespace quillmere_core::adapters::api
