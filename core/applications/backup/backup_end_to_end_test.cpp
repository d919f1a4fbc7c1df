// One backup for real: the HTTP clients against the service stand-in, a local storage folder and a
// real source folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/zstd_compressor.hpp"
#include "core/app_env/app_env.hpp"
#include "core/applications/backup/backup_config/backup_config.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/domain/dek.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/json/codec.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/crypto_fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

namespace quillmere_core::applications::backup {
namespace {

namespace br = api_types::backup;
namespace stdfs = std::filesystem;
using quillmere_testing::noise_bytes;
using quillmere_testing::result_names;
using ::testing::ElementsAre;

static_assert(env::BackupEnv<app_env::AppEnv>);

TEST(BackupEndToEnd, BacksUpARealFolderIntoALocalStorageFolderThroughTheService) {
    quillmere_testing::ServiceStandin standin;
    quillmere_testing::TempDir tmp;
    // The storage folder sits beside the source, not inside it; stored chunks would otherwise be
    // scanned as source files and upset the count of three.
    const auto source = tmp / "Documents";
    const auto root = tmp / "storage";
    stdfs::create_directories(source / "sub");
    stdfs::create_directories(root);
    const auto big = noise_bytes(2 * 1024 * 1024 + 10, 1);
    quillmere_testing::write_file(source / "big.bin", big);
    quillmere_testing::write_file(source / "sub" / "note.txt", testing_support::bytes_of("hello"));
    quillmere_testing::write_file(source / "copy.bin", big);  // same content: stored once

    auto index = std::make_shared<adapters::SqliteLocalIndex>(
        adapters::SqliteLocalIndex::open(tmp / "state" / "local_index.db").value());
    app_env::AppEnv env(*foundation::url::Url::parse(standin.url()), index);

    ASSERT_TRUE(env.user_api.create_user({"Ada", "ada@example.com", "correct horse battery"}));
    standin.confirm_address("ada@example.com");
    ASSERT_TRUE(env.user_api.login({"ada@example.com", "correct horse battery"}));
    const auto device = env.local_device_api.create({"machine-1", "Laptop", "linux"});
    ASSERT_TRUE(device) << device.error();

    // One key feeds all three uses: the derived keys for the configuration request, the data key
    // for the run, and the sealing of the storage settings.
    const auto dek = domain::Dek::generate().value();
    const auto keys = domain::DerivedKeys::derive(dek).value();
    const DataKey data_key(dek.bytes());

    const api_types::remote_storage::RemoteStorageConfig settings =
        api_types::remote_storage::LocalFilesystemConfig{root.string()};
    const std::string json = foundation::json::to_json_text(settings);
    // The span only views the JSON text, so that string has to stay alive until encryption
    // returns.
    auto sealed = adapters::AesGcmEncryptor::create(dek.bytes())
                      .value()
                      .encrypt(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()))
                      .value();
    const auto storage =
        env.remote_storage_api.create({"Disk", api_types::remote_storage::RemoteStorageType::LocalFilesystem,
                                       model::to_base64(std::move(sealed))});
    ASSERT_TRUE(storage) << storage.error();

    auto create = backup_config::encrypt_create_config_request(source.string(), storage->id, "Documents",
                                                               device->id, {}, {}, keys);
    ASSERT_TRUE(create);
    const auto config = env.backup_config_api.create(std::move(*create));
    ASSERT_TRUE(config) << config.error();

    auto receiver = start_backup(env.clone_env(), data_key, keys, device->id, config->id);
    const auto results = quillmere_testing::drain(receiver);
    ASSERT_FALSE(results.empty());
    ASSERT_EQ(quillmere_testing::result_name(results.back()), "CleanupCompleted")
        << (std::holds_alternative<br::Failed>(results.back()) ? std::get<br::Failed>(results.back()).reason
                                                               : "");
    // With the clean-up result last, the completion summary is the one just before it; std::get
    // throws if another kind stands there.
    const auto completed = std::get<br::Completed>(results[results.size() - 2]);
    EXPECT_EQ(completed.total_files, 3u);
    // Both copies count in full: 2 * 2,097,162 + 5 = 4,194,329 bytes, of which 2,097,162 are
    // deduplicated.
    EXPECT_EQ(completed.total_bytes, 2 * big.size() + 5);
    EXPECT_EQ(completed.deduplicated_bytes, big.size());  // the copy found every chunk stored

    // Three distinct chunks, each one file under "{user_id}/"; five registrations.
    const auto user_id = env.backup_config_api.get_by_id(config->id).value().config.user_id;
    std::size_t objects = 0;
    // The iterator doesn't descend, so the chunks must lie directly in the user's folder.
    for (const auto& entry : stdfs::directory_iterator(root / user_id.to_string())) {
        ++objects;
        EXPECT_EQ(entry.path().filename().string().size(), 64u);
    }
    EXPECT_EQ(objects, 3u);
    // Registrations count per file, even for chunks already stored: two for each large file and
    // one for the note, 2 + 2 + 1 = 5.
    EXPECT_EQ(standin.requests_to("api/chunk/create").size(), 5u);
    EXPECT_EQ(standin.requests_to("api/backup_job/file/complete").size(), 3u);

    // Nothing changed: nothing to do, and no job.
    auto again = start_backup(env.clone_env(), data_key, keys, device->id, config->id);
    // ElementsAre demands exactly these results in this order, so an extra clean-up or per-file
    // result would fail it.
    EXPECT_THAT(result_names(quillmere_testing::drain(again)),
                ElementsAre("ConfigLoaded", "IndexUpdated", "CandidatesFound", "Completed"));
    EXPECT_EQ(standin.requests_to("api/backup_job/create").size(), 1u);
}

}  // namespace
}  // namespace quillmere_core::applications::backup
