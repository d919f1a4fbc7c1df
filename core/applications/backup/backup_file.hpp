#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api_types/chunk.hpp"
#include "api_types/remote_file_version.hpp"
#include "api_types/restore_file_info.hpp"
#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/fixed_size_chunker.hpp"
#include "core/adapters/zstd_compressor.hpp"
#include "core/applications/backup/backup_types.hpp"
#include "core/applications/backup/chunk_upload.hpp"
#include "core/applications/backup/collection_hold.hpp"
#include "core/applications/backup/engine_support.hpp"
#include "core/applications/backup/env.hpp"
#include "core/applications/backup/file_version_start.hpp"
#include "core/domain/error.hpp"
#include "core/model/file.hpp"
#include "core/ports/storage.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/log/log.hpp"
#include "foundation/secret/secret_bytes.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// Backs up one file as a new file version: its chunks stream from the chunker, each is found in storage
// or sealed and written, then registered at the service.
namespace quillmere_core::applications::backup {

namespace detail {

namespace rfv = api_types::remote_file_version;
namespace ch = api_types::chunk;

template <class E>
Result<ch::CreateChunkResponse> register_chunk(E& env, const model::Chunk& chunk, const model::ObjectKey& key,
                                               const std::string& hash_text,
                                               const foundation::Uuid& storage_id,
                                               const foundation::Uuid& version_id,
                                               std::optional<std::vector<std::uint8_t>> nonce) {
    ch::CreateChunkRequest request;
    request.hash.assign(chunk.hash.begin(), chunk.hash.end());
    request.size = chunk.size;
    request.storage_id = storage_id;
    request.remote_file_version_id = version_id;
    request.chunk_index = static_cast<std::int32_t>(chunk.index);
    request.storage_meta = object_store_meta(key, hash_text, std::move(nonce));
    request.status_history.push_back(
        ch::ChunkStatusWithTime{foundation::time::now(), ch::ChunkStatus::Verified});
    auto registered = port(env.chunk_api).create(std::move(request));
    if (!registered) return fail(chunk_registration_error(std::move(registered.error())));
    return std::move(*registered);
}

template <class E>
Result<void> update_storage_meta(E& env, const foundation::Uuid& chunk_id, const model::ObjectKey& key,
                                 const std::string& hash_text, std::vector<std::uint8_t> nonce) {
    ch::UpdateChunkStorageMetaRequest request{chunk_id, object_store_meta(key, hash_text, std::move(nonce))};
    auto updated = port(env.chunk_api).update_storage_meta(std::move(request));
    if (!updated) return fail(chunk_registration_error(std::move(updated.error())));
    return {};
}

// A chunk of the file whose catalogue row the service already had: that row's storage metadata was made
// by another writer (or by an earlier pass that may have failed half-way), so it is checked before the
// version is completed.
struct KnownChunk {
    std::uint32_t index = 0;
    std::array<std::uint8_t, 32> hash{};
    foundation::Uuid chunk_id;
    std::optional<std::vector<std::uint8_t>> written_nonce;  // the seal this pass wrote, if it wrote one
};

// The service side of one chunk whose storage side is done: its registration and, for an object the
// service did not know or knew with another seal, the fix-up. The catalogue must end up naming the
// nonce of the object that is in storage, so every pass that writes the object also leaves its nonce
// at the service. A chunk the service knew already goes to `known`, to be checked once the file's
// chunks are through.
template <class E>
ChunkResult register_uploaded_chunk(E& env, ports::StoragePort& storage, const model::Chunk& chunk,
                                    Result<UploadOutcome> upload, const BackupFileIds& ids,
                                    const foundation::Uuid& version_id,
                                    const adapters::ZstdCompressor& compressor,
                                    const adapters::AesGcmEncryptor& encryptor,
                                    std::vector<KnownChunk>& known) {
    if (!upload) return fail(std::move(upload.error()));
    const std::string hash_text = chunk.hash_string();
    const model::ObjectKey key = model::ObjectKey::for_chunk(ids.user_id, hash_text);
    const bool wrote = upload->nonce.has_value();
    std::optional<std::vector<std::uint8_t>> written_nonce = upload->nonce;

    auto registered =
        register_chunk(env, chunk, key, hash_text, ids.storage_id, version_id, std::move(upload->nonce));
    if (!registered) return fail(std::move(registered.error()));
    foundation::log::debug(kBackupFileTarget, "Chunk registered",
                           {{"chunk_index", chunk.index},
                            {"storage_key", key.as_str()},
                            {"deduplicated", upload->deduplicated},
                            {"existed_in_db", registered->existed_in_db}});

    ChunkMeta meta{chunk.index, chunk.hash, chunk.size, upload->uploaded_size, upload->deduplicated};
    if (upload->deduplicated && !registered->existed_in_db) {
        // An object the service does not know: its seal cannot be trusted, so it is replaced.
        foundation::log::warn(kBackupFileTarget,
                              "Stale S3 chunk detected (exists in S3 but not in DB). Re-uploading.",
                              {{"chunk_index", chunk.index}, {"hash", key.as_str()}});
        auto nonce = reupload_chunk(storage, key, chunk, compressor, encryptor);
        if (!nonce) return fail(std::move(nonce.error()));
        if (auto updated = update_storage_meta(env, registered->id, key, hash_text, std::move(*nonce));
            !updated) {
            return fail(std::move(updated.error()));
        }
        meta.deduplicated = false;
    } else if (registered->existed_in_db) {
        if (wrote) {
            // The service kept the metadata of an earlier registration, whose nonce need not open the
            // object just written.
            if (auto updated = update_storage_meta(env, registered->id, key, hash_text, *written_nonce);
                !updated) {
                return fail(std::move(updated.error()));
            }
        }
        known.push_back({chunk.index, chunk.hash, registered->id, std::move(written_nonce)});
    }
    return meta;
}

// How often the known chunks of one file are read back and mended before the file fails instead.
inline constexpr int kKnownChunkRounds = 3;

// Seals the chunks `redo` again from the file itself (their plain bytes are gone by now), writes them
// and records their seals at the service. A chunk whose bytes are no longer what was registered fails
// the file: it changed while it was backed up.
template <class E>
Result<void> reseal_from_source(E& env, ports::StoragePort& storage, const ClientBackupCandidate& candidate,
                                const BackupFileIds& ids, std::vector<KnownChunk>& redo,
                                const adapters::ZstdCompressor& compressor,
                                const adapters::AesGcmEncryptor& encryptor) {
    std::ranges::sort(redo, {}, &KnownChunk::index);
    auto reader = adapters::ChunkReader::open(
        candidate.path, kBackupChunkSize, {true, adapters::FileIdentity{candidate.size, candidate.mtime}});
    if (!reader) return fail(std::move(reader.error()));
    for (auto& chunk : redo) {
        std::optional<model::Chunk> read;
        while (!read || read->index < chunk.index) {
            auto item = reader->next();
            if (!item) return fail(std::move(item.error()));
            if (!*item) break;
            read = std::move(**item);
        }
        if (!read || read->index != chunk.index || read->hash != chunk.hash)
            return fail(AppError::internal(fmt::format(
                "File changed while it was backed up: chunk {} is not what was stored", chunk.index)));
        const std::string hash_text = read->hash_string();
        const model::ObjectKey key = model::ObjectKey::for_chunk(ids.user_id, hash_text);
        auto nonce = reupload_chunk(storage, key, *read, compressor, encryptor);
        if (!nonce) return fail(std::move(nonce.error()));
        if (auto updated = update_storage_meta(env, chunk.chunk_id, key, hash_text, *nonce); !updated)
            return updated;
        chunk.written_nonce = std::move(*nonce);
    }
    return {};
}

// A version is completed only over chunks whose storage metadata opens their objects. For the chunks the
// service knew already, the version's chunk list is read back: a row without a seal (a fix-up that failed
// or was cut off) and a seal that does not open the object this pass wrote (another writer's, sealed over
// another frame, came last) are mended by sealing the chunk again from the file, writing it and recording
// its seal; then the list is read again, as another writer may still be at work.
template <class E>
Result<void> check_known_chunks(E& env, ports::StoragePort& storage, const ClientBackupCandidate& candidate,
                                const BackupFileIds& ids, const foundation::Uuid& version_id,
                                std::vector<KnownChunk> known, const adapters::ZstdCompressor& compressor,
                                const adapters::AesGcmEncryptor& encryptor) {
    for (int round = 0; !known.empty(); ++round) {
        auto listed = port(env.chunk_api)
                          .get_chunks_for_version(
                              api_types::restore_file_info::GetFileVersionChunksRequest{version_id});
        if (!listed) return fail(from_api_client_error(std::move(listed.error())));
        std::vector<KnownChunk> redo;
        for (auto& chunk : known) {
            const auto recorded = std::ranges::find_if(listed->chunks, [&](const auto& info) {
                return info.chunk_index == static_cast<std::int32_t>(chunk.index);
            });
            if (recorded == listed->chunks.end())
                return fail(AppError::internal(
                    fmt::format("Chunk {} of the file version is not recorded at the service", chunk.index)));
            const auto& encryption = recorded->storage_meta.object_store().encryption;
            if (!encryption) {
                foundation::log::warn(kBackupFileTarget,
                                      "Known chunk has no encryption metadata. Re-uploading.",
                                      {{"chunk_index", chunk.index}});
                redo.push_back(std::move(chunk));
                continue;
            }
            if (!chunk.written_nonce) continue;  // found in storage under a recorded seal
            // Written by this pass under a row another writer made: the recorded seal must open what
            // storage holds now, whoever's it is.
            const model::ObjectKey key =
                model::ObjectKey::for_chunk(ids.user_id, foundation::encoding::hex_encode(chunk.hash));
            auto object = storage.get(key);
            if (!object) return fail(std::move(object.error()));
            if (!encryptor.open_in_place(encryption->nonce, *object)) {
                foundation::log::warn(kBackupFileTarget,
                                      "Recorded seal does not open the stored chunk. Re-uploading.",
                                      {{"chunk_index", chunk.index}, {"hash", key.as_str()}});
                redo.push_back(std::move(chunk));
            }
        }
        if (redo.empty()) return {};
        if (round + 1 == kKnownChunkRounds)
            return fail(AppError::internal(fmt::format(
                "Chunk {} could not be stored so that its recorded seal opens it", redo.front().index)));
        if (auto resealed = reseal_from_source(env, storage, candidate, ids, redo, compressor, encryptor);
            !resealed) {
            return resealed;
        }
        known = std::move(redo);
    }
    return {};
}

// One chunk, storage then service.
template <class E>
ChunkResult back_up_chunk(E& env, ports::StoragePort& storage, const model::Chunk& chunk,
                          const BackupFileIds& ids, const foundation::Uuid& version_id,
                          const adapters::ZstdCompressor& compressor,
                          const adapters::AesGcmEncryptor& encryptor, std::vector<KnownChunk>& known) {
    const model::ObjectKey key = model::ObjectKey::for_chunk(ids.user_id, chunk.hash_string());
    return register_uploaded_chunk(env, storage, chunk,
                                   upload_or_deduplicate_chunk(storage, key, chunk, compressor, encryptor),
                                   ids, version_id, compressor, encryptor, known);
}

template <class E>
Result<void> mark_version_status(E& env, const foundation::Uuid& version_id, rfv::FileVersionStatus status,
                                 std::string_view failure_message) {
    auto updated = port(env.remote_file_version_api)
                       .update_status(rfv::UpdateFileVersionStatusRequest{version_id, status});
    if (!updated) {
        foundation::log::error(kBackupFileTarget, failure_message,
                               {{"version_id", version_id}, {"error", updated.error().to_string()}});
        return fail(from_api_client_error(std::move(updated.error())));
    }
    return {};
}

// Tells the service the version is complete. A version the service still shows unfinished is no
// backup: the error makes the file fail, so that it is tried again.
template <class E>
Result<void> complete_file_version(E& env, const foundation::Uuid& version_id) {
    (void)mark_version_status(env, version_id, rfv::file_version_status::UploadCompleted{},
                              "Failed to mark file version as UploadCompleted");
    return mark_version_status(env, version_id, rfv::file_version_status::VerifiedOnRemoteStorage{},
                               "Failed to mark file version as VerifiedOnRemoteStorage");
}

template <class E>
void backup_file_task(E& env, ports::StoragePort& storage, const ClientBackupCandidate& candidate,
                      const BackupFileIds& ids, const foundation::SecretArray<32>& data_key,
                      foundation::Sender<ChunkResult>& results, FileBackupOutcome& outcome) {
    auto started = start_file_version(env, candidate, ids);
    if (!started) {
        results.send(fail(std::move(started.error())));
        return;
    }
    outcome.version = started->version;
    if (!started->version_id) {
        outcome.already_stored = true;  // nothing to read or upload: the channel closes without items
        return;
    }
    const foundation::Uuid version_id = *started->version_id;
    foundation::log::info(kBackupFileTarget, "Backing up file",
                          {{"file_size", candidate.size}, {"version", started->version}});

    // The scan followed links, so the chunker does too; it reads only a regular file that is still
    // what the scan saw and holds still while it is read, so the version's size is the file's.
    ports::ChunkStream chunks =
        adapters::FixedSizeChunker(kBackupChunkSize)
            .stream_chunks(candidate.path, {true, adapters::FileIdentity{candidate.size, candidate.mtime}});
    const adapters::ZstdCompressor compressor(kBackupCompressionLevel);
    auto encryptor = adapters::AesGcmEncryptor::create(data_key.bytes());
    if (!encryptor) {
        foundation::log::error(kBackupFileTarget, "Failed to create encryptor for backup",
                               {{"error", encryptor.error().to_string()}});
        results.send(fail(std::move(encryptor.error())));
        return;
    }

    std::uint32_t total_chunks = 0;
    bool any_failed = false;
    std::vector<KnownChunk> known;
    while (auto item = chunks.recv()) {
        ChunkResult result = item->has_value() ? back_up_chunk(env, storage, **item, ids, version_id,
                                                               compressor, *encryptor, known)
                                               : ChunkResult(fail(std::move(item->error())));
        if (!result) any_failed = true;
        ++total_chunks;
        if (!results.send(std::move(result))) return;  // the consumer went away
    }
    if (any_failed) return;  // the version stays "Uploading"
    if (auto checked = check_known_chunks(env, storage, candidate, ids, version_id, std::move(known),
                                          compressor, *encryptor);
        !checked) {
        results.send(fail(std::move(checked.error())));
        return;
    }

    foundation::log::info(kBackupFileTarget, "File backup completed", {{"total_chunks", total_chunks}});
    if (outcome.leave_version_open) {
        outcome.open_version = version_id;
        return;
    }
    if (auto completed = complete_file_version(env, version_id); !completed) {
        results.send(fail(std::move(completed.error())));
    }
}

}  // namespace detail

// Starts the file's backup as a detached task and returns at once the receiver of its chunk results
// (capacity 16): one error only when the version or the encryptor cannot be made, otherwise one result
// per chunk in file order, and a last error when the service did not accept the version's completion.
// The channel closes when the task ends; dropping the receiver stops the task at its next send. The
// task owns the adaptor, the candidate and its copy of the key, and wipes the key. Once the channel has
// closed, `outcome` (when given) holds the version number used and whether the content was already
// stored complete under it, so that nothing was uploaded.
template <env::BackupEnv E>
foundation::Receiver<ChunkResult> backup_file(
    E env, ports::BoxedStoragePort storage, ClientBackupCandidate candidate,
    const foundation::Uuid& backup_config_id, const foundation::Uuid& device_id,
    const foundation::Uuid& storage_id, const foundation::Uuid& user_id, foundation::SecretArray<32> data_key,
    std::shared_ptr<FileBackupOutcome> outcome = nullptr) {
    auto [sender, receiver] = foundation::make_channel<ChunkResult>(kChunkResultCapacity);
    const BackupFileIds ids{backup_config_id, device_id, storage_id, user_id};
    if (!outcome) outcome = std::make_shared<FileBackupOutcome>();
    // A second sending end, so that a task that cannot start still ends the stream with an error rather
    // than looking like an empty file that backed up fine.
    foundation::Sender<ChunkResult> fallback = sender;
    auto started = foundation::spawn_detached(
        "qm-backup-file",
        [env = std::move(env), storage = std::move(storage), candidate = std::move(candidate), ids,
         key = std::move(data_key), tx = std::move(sender), outcome = std::move(outcome)]() mutable {
            foundation::Sender<ChunkResult> results = std::move(tx);
            detail::backup_file_task(env, *storage, candidate, ids, key, results, *outcome);
        });
    if (!started) fallback.send(fail(AppError::from_io(started.error())));
    return std::move(receiver);
}

}  // namespace quillmere_core::applications::backup
