/*
 * Builds a working backup and restore environment for tests and runs both engines to their end.
 * The constructor makes keys, index and ports, then registers a first configuration. Backups and
 * restores get copies of the environments, whose ports come from one fake service and whose chunks
 * go to one in-memory storage, so a restore can find what a backup wrote. The remaining helpers
 * read that shared state back: they pick the newest uploaded versions, open stored chunks and name
 * results for order checks.
 */
#include "testing/backup_fixture.hpp"

#include <map>
#include <stdexcept>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/zstd_compressor.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/domain/dek.hpp"
#include "core/domain/metadata_crypto.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/random/random.hpp"
#include "foundation/time/rfc3339.hpp"

namespace quillmere_testing {
namespace {

namespace bc = api_types::backup_config;
namespace rs = api_types::remote_storage;
using quillmere_core::adapters::AesGcmEncryptor;

// Throws when the random source fails, so no test goes on with a key that was not filled.
foundation::SecretArray<32> random_key() {
    std::array<std::uint8_t, 32> bytes{};
    if (!foundation::random::fill(bytes)) throw std::runtime_error("random source failed");
    return foundation::SecretArray<32>(std::span<const std::uint8_t, 32>(bytes));
}

quillmere_core::domain::DerivedKeys derive(const foundation::SecretArray<32>& key) {
    return quillmere_core::domain::DerivedKeys::derive(quillmere_core::domain::Dek(key.bytes())).value();
}

}  // namespace

// Members are initialised in the order the class declares them, and this relies on it: tmp comes
// before source and index, and data_key before keys. The ids, service and storage are ready too
// when the body runs, which add_config needs.
BackupFixture::BackupFixture()
    : source(tmp / "src"),
      data_key(random_key()),
      keys(derive(data_key)),
      index(std::make_shared<quillmere_core::adapters::SqliteLocalIndex>(
          quillmere_core::adapters::SqliteLocalIndex::open(tmp / "state/local_index.db").value())) {
    std::filesystem::create_directories(source);
    env.backup_config_api = service.backup_config_api();
    env.remote_storage_api = service.remote_storage_api();
    env.backup_job_api = service.backup_job_api();
    env.remote_file_version_api = service.remote_file_version_api();
    env.chunk_api = service.chunk_api();
    env.local_index = index;
    restore_env = {service.backup_config_api(), service.chunk_api(), service.remote_file_version_api(),
                   service.remote_storage_api(), service.restore_job_api()};
    // The settings and id are ignored, so each configuration lands in the same storage. The lambda
    // holds a copy of the storage member, while open_stored_chunk reads through the member itself,
    // so copies must share their objects.
    env.factory = [store = storage](const rs::RemoteStorageConfig&, const foundation::Uuid&) {
        return quillmere_core::Result<quillmere_core::ports::BoxedStoragePort>(store.boxed());
    };
    config_id = add_config(source.string());
}

foundation::Uuid BackupFixture::add_config(const std::string& source_dir, bc::CleanupType cleanup,
                                           std::string display_name, bool active) {
    const auto id = foundation::Uuid::new_v4();
    // The path is sealed under the metadata key and its blind index made with the index key,
    // whereas the storage settings below use the data key. Mixing them up would leave the engine
    // unable to open the record.
    auto sealed = quillmere_core::domain::metadata_crypto::encrypt_file_path(
                      source_dir, keys.metadata_key.bytes(), keys.index_key.bytes())
                      .value();
    bc::BackupConfig config;
    config.id = id;
    config.user_id = user_id;
    config.storage_id = storage_id;
    config.local_device_id = device_id;
    config.encrypted_source_dir = sealed.ciphertext;
    config.source_dir_nonce = sealed.nonce;
    config.source_dir_blind_index = sealed.blind_index;
    config.created_at = foundation::time::now();
    config.cleanup_type = cleanup;

    // The storage's settings, sealed under the data key as the storage commands write them.
    const rs::RemoteStorageConfig settings = rs::LocalFilesystemConfig{(tmp / "unused-root").string()};
    const std::string json = foundation::json::to_json_text(settings);
    auto encryptor = AesGcmEncryptor::create(data_key.bytes()).value();
    auto encrypted =
        encryptor.encrypt(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    rs::RemoteStorageEntity entity;
    entity.id = storage_id;
    entity.user_id = user_id;
    entity.name = "Local";
    entity.storage_type = rs::RemoteStorageType::LocalFilesystem;
    entity.config = quillmere_core::model::to_base64(std::move(encrypted.value()));
    entity.created_at = entity.updated_at = foundation::time::now();

    // The listing row repeats fields of the two records above, so its ids and ciphertexts must be
    // the same values as theirs.
    bc::BackupConfigWithRemoteStorage listed;
    listed.storage_id = storage_id;
    listed.encrypted_source_dir = sealed.ciphertext;
    listed.source_dir_nonce = sealed.nonce;
    listed.config_id = id;
    listed.display_name = std::move(display_name);
    listed.storage_type = rs::RemoteStorageType::LocalFilesystem;
    listed.config = entity.config;
    listed.local_device_id = device_id;
    listed.physical_device_id = "machine-1";
    listed.is_active = active;
    listed.cleanup_type = cleanup;

    // A second call adds another configuration and another row but overwrites the storage record,
    // because storage_id is one per fixture. Each row keeps the settings ciphertext made in its
    // own call.
    service.with_state([&](FakeServiceState& s) {
        s.configs[id] = config;
        s.storages[storage_id] = entity;
        s.device_configs.push_back(listed);
        return 0;
    });
    return id;
}

// The run works on a copy of env, so changes made to env afterwards do not reach it; the index is
// a shared pointer and stays common to both. Draining returns only when the channel ends.
std::vector<api_types::backup::BackupResult> BackupFixture::run(const foundation::Uuid& id) {
    auto receiver =
        quillmere_core::applications::backup::start_backup(env.clone_env(), data_key, keys, device_id, id);
    return drain(receiver);
}

std::vector<quillmere_core::applications::restore::RestoreFileSelection> BackupFixture::latest_versions()
    const {
    // Keyed by the opened path, the map gathers all versions of one file in one slot and gives the
    // result its path order.
    std::map<std::string, quillmere_core::applications::restore::RestoreFileSelection> newest;
    service.with_state([&](const FakeServiceState& s) {
        for (const auto& id : s.version_order) {
            const auto& version = s.versions.at(id);
            // Only the last status counts, so a version that reached an upload status and then
            // moved on to another one is skipped. Each version needs at least one status here.
            const auto& status = version.statuses.back();
            if (version.request.backup_config_id != config_id ||
                (status != "UploadCompleted" && status != "VerifiedOnRemoteStorage"))
                continue;
            const auto& r = version.request;
            auto path = quillmere_core::domain::metadata_crypto::decrypt_file_path(
                            {r.encrypted_name, r.name_nonce, {}}, keys.metadata_key.bytes())
                            .value();
            auto& slot = newest[path];
            // A nil id marks a slot that operator[] has just created. With versions 1, 3 and 2 in
            // that order, 1 fills the slot, 3 replaces it and 2 is passed over, so the result does
            // not depend on the order of arrival.
            if (slot.version_id.is_nil() || static_cast<std::uint32_t>(slot.version) < r.version)
                slot = {id, path, r.size, static_cast<std::int32_t>(r.version)};
        }
        return 0;
    });
    std::vector<quillmere_core::applications::restore::RestoreFileSelection> out;
    for (auto& [path, selection] : newest) out.push_back(std::move(selection));
    return out;
}

std::vector<api_types::restore::RestoreResult> BackupFixture::restore(
    std::vector<quillmere_core::applications::restore::RestoreFileSelection> selections,
    api_types::restore_job::RestoreDestination target, api_types::restore_job::OverwriteBehavior behavior,
    std::optional<quillmere_core::applications::restore::RestoreRunOptions> options) {
    // Options from the caller are used as they are, so a test that passes its own must also set
    // make_storage if it wants the in-memory storage.
    if (!options) {
        options.emplace();
        options->make_storage = [store = storage](const rs::RemoteStorageConfig&, const foundation::Uuid&,
                                                  bool) {
            return quillmere_core::Result<quillmere_core::ports::BoxedStoragePort>(store.boxed());
        };
    }
    // Restores run against the fixture's first configuration, the same one latest_versions filters
    // by, even when a test has added others.
    auto receiver = quillmere_core::applications::restore::start_restore(
        restore_env.clone_env(), data_key.bytes(), config_id, std::move(selections), std::move(target),
        behavior, std::move(*options));
    return drain(receiver);
}

std::filesystem::path BackupFixture::write(const std::string& relative,
                                           const std::vector<std::uint8_t>& bytes) {
    // Joining with an absolute path would discard source, so the argument has to be relative.
    // Missing parent folders are created, which lets tests write nested files directly.
    const auto path = source / relative;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, bytes);
    return path;
}

// Walks the upload backwards: the hash finds the catalogue entry, its key finds the object, its
// nonce decrypts it, and decompression comes last because the bytes were compressed before they
// were encrypted. The missing entry, nonce or object and the failed decryption throw separate
// messages, so a failing test shows which link broke.
std::vector<std::uint8_t> BackupFixture::open_stored_chunk(const std::string& hash_hex) const {
    const auto meta = service.with_state([&](const FakeServiceState& s) {
        auto it = s.chunks.find(hash_hex);
        if (it == s.chunks.end()) throw std::runtime_error("chunk not in catalogue: " + hash_hex);
        return it->second.storage_meta.object_store();
    });
    if (!meta.encryption) throw std::runtime_error("catalogue holds no nonce for " + hash_hex);
    auto object = storage.object(meta.key);
    if (!object) throw std::runtime_error("no object under " + meta.key);
    auto encryptor = AesGcmEncryptor::create(data_key.bytes()).value();
    auto compressed = encryptor.decrypt({meta.encryption->nonce, *object, {}});
    if (!compressed) throw std::runtime_error("stored object does not open with the catalogue's nonce");
    return quillmere_core::adapters::ZstdCompressor().decompress(*compressed).value();
}

std::string result_name(const api_types::backup::BackupResult& result) {
    // Indexed by the variant's position, so the names must follow the order of BackupResult's
    // alternatives, one for each: index 0 gives ConfigLoaded and index 9 gives Failed. Reordering
    // the variant without this table would mislabel results.
    static constexpr const char* kNames[] = {
        "ConfigLoaded",  "IndexUpdated", "CandidatesFound", "FileStarted",      "ChunkUploaded",
        "FileCompleted", "FileFailed",   "Completed",       "CleanupCompleted", "Failed"};
    return kNames[result.index()];
}

std::vector<std::string> result_names(const std::vector<api_types::backup::BackupResult>& results) {
    std::vector<std::string> names;
    for (const auto& r : results) names.push_back(result_name(r));
    return names;
}

}  // namespace quillmere_testing
