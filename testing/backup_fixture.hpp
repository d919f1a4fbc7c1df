#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_types/backup.hpp"
#include "api_types/backup_config.hpp"
#include "api_types/remote_storage.hpp"
#include "api_types/restore.hpp"
#include "core/adapters/sqlite_local_index.hpp"
#include "core/applications/restore/restore_run.hpp"
#include "core/domain/derived_keys.hpp"
#include "core/ports/storage.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/secret/secret_bytes.hpp"
#include "foundation/uuid/uuid.hpp"
#include "testing/fake_backup_service.hpp"
#include "testing/fixtures.hpp"
#include "testing/in_memory_storage.hpp"

// A backup engine environment over the fake service ports, a real SQLite index and in-memory storage,
// with one configuration whose source folder is a real temporary folder.
namespace quillmere_testing {

struct FakeBackupEnv {
    using StorageFactory = std::function<quillmere_core::Result<quillmere_core::ports::BoxedStoragePort>(
        const api_types::remote_storage::RemoteStorageConfig&, const foundation::Uuid&)>;

    FakeBackupService::BackupConfigApi backup_config_api;
    FakeBackupService::RemoteStorageApi remote_storage_api;
    FakeBackupService::BackupJobApi backup_job_api;
    FakeBackupService::RemoteFileVersionApi remote_file_version_api;
    FakeBackupService::ChunkApi chunk_api;
    FakeBackupService::LocalDeviceApi local_device_api;
    std::shared_ptr<quillmere_core::ports::LocalIndexPort> local_index;
    StorageFactory factory;
    // As AppEnv's: files and chunks in flight; 0 is the core count. Tests that arm a fault by call
    // count take 1, so that the calls come in one known order.
    std::size_t backup_parallelism = 0;
    std::size_t service_calls_in_flight = 0;  // as AppEnv's

    quillmere_core::Result<quillmere_core::ports::BoxedStoragePort> storage_factory(
        const api_types::remote_storage::RemoteStorageConfig& config, const foundation::Uuid& storage_id) {
        return factory(config, storage_id);
    }
    FakeBackupEnv clone_env() const { return *this; }
};

// The restore engine's environment over the same fake service.
struct FakeRestoreEnv {
    FakeBackupService::BackupConfigApi backup_config_api;
    FakeBackupService::ChunkApi chunk_api;
    FakeBackupService::RemoteFileVersionApi remote_file_version_api;
    FakeBackupService::RemoteStorageApi remote_storage_api;
    FakeBackupService::RestoreJobApi restore_job_api;
    std::size_t service_calls_in_flight = 0;  // as AppEnv's
    FakeRestoreEnv clone_env() const { return *this; }
};

class BackupFixture {
  public:
    BackupFixture();

    // Adds a configuration over `source` (default: the fixture's source folder) and its storage record,
    // both sealed as the service keeps them. Returns the configuration id.
    foundation::Uuid add_config(const std::string& source, api_types::backup_config::CleanupType cleanup = {},
                                std::string display_name = "Documents", bool active = true);

    // Runs one backup of `config_id` to its end and returns every result in order.
    std::vector<api_types::backup::BackupResult> run(const foundation::Uuid& config_id);
    std::vector<api_types::backup::BackupResult> run() { return run(config_id); }

    // The newest uploaded version of every backed-up file of the configuration, paths opened, in path
    // order: what a user selecting the whole folder restores.
    std::vector<quillmere_core::applications::restore::RestoreFileSelection> latest_versions() const;

    // Runs one restore of `config_id` to its end and returns every result in order. Without options the
    // chunks are read from the fixture's in-memory storage.
    std::vector<api_types::restore::RestoreResult> restore(
        std::vector<quillmere_core::applications::restore::RestoreFileSelection> selections,
        api_types::restore_job::RestoreDestination target, api_types::restore_job::OverwriteBehavior behavior,
        std::optional<quillmere_core::applications::restore::RestoreRunOptions> options = std::nullopt);

    std::filesystem::path write(const std::string& relative, const std::vector<std::uint8_t>& bytes);

    // The plain bytes of a stored chunk object, opened with the nonce the service catalogue holds for
    // it and decompressed: proves that storage and catalogue agree.
    std::vector<std::uint8_t> open_stored_chunk(const std::string& hash_hex) const;

    TempDir tmp;
    std::filesystem::path source;
    foundation::SecretArray<32> data_key;
    quillmere_core::domain::DerivedKeys keys;
    foundation::Uuid user_id = foundation::Uuid::new_v4();
    foundation::Uuid storage_id = foundation::Uuid::new_v4();
    foundation::Uuid device_id = foundation::Uuid::new_v4();
    foundation::Uuid config_id;
    FakeBackupService service;
    InMemoryStorage storage;
    std::shared_ptr<quillmere_core::adapters::SqliteLocalIndex> index;
    FakeBackupEnv env;
    FakeRestoreEnv restore_env;
};

// Drains a receiver to its end.
template <class T>
std::vector<T> drain(foundation::Receiver<T>& receiver) {
    std::vector<T> out;
    while (auto item = receiver.recv()) out.push_back(std::move(*item));
    return out;
}

// The results of one kind, in their order.
template <class T>
std::vector<T> all_of(const std::vector<api_types::backup::BackupResult>& results) {
    std::vector<T> out;
    for (const auto& r : results)
        if (const auto* v = std::get_if<T>(&r)) out.push_back(*v);
    return out;
}

// The variant name of a result, for order checks.
std::string result_name(const api_types::backup::BackupResult& result);
std::vector<std::string> result_names(const std::vector<api_types::backup::BackupResult>& results);

}  // namespace quillmere_testing
