/*
 * Restores one backed-up file from one storage into another by fetching its chunks, joining them
 * in memory and writing the result as a single object. Checks that need no chunk data come first:
 * the object key, the chunk order, the chunk keys, the name conflict and the listed sizes, so a
 * request that fails one of them costs no download. The name conflict is settled once, before the
 * download, and the final write uses that key without asking the target again.
 */
#include "core/applications/restore/restore_job.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/zstd_compressor.hpp"

namespace quillmere_core::applications::restore {

namespace ar = api_types::restore;

Result<std::optional<ports::ObjectKey>> resolve_remote_conflict_key(ports::StoragePort& target,
                                                                    const ports::ObjectKey& key,
                                                                    OverwriteBehavior behavior) {
    if (behavior == OverwriteBehavior::Overwrite) return std::optional<ports::ObjectKey>(key);
    auto present = target.exists(key);
    if (!present) return fail(std::move(present.error()));
    if (!*present) return std::optional<ports::ObjectKey>(key);
    // An empty optional inside a success means skip, which callers must tell apart from a failed
    // Result.
    if (behavior == OverwriteBehavior::SkipIfExists) return std::optional<ports::ObjectKey>{};
    // The existence checks run one after another, so a target with many earlier copies makes this
    // slow: with the key and "(1)" taken and "(2)" free, three checks are made in all.
    for (std::uint32_t n = 1; n <= kRemoteKeepBothAttempts; ++n) {
        ports::ObjectKey candidate(with_keep_both_suffix(key.as_str(), n));
        auto taken = target.exists(candidate);
        if (!taken) return fail(std::move(taken.error()));
        if (!*taken) return std::optional<ports::ObjectKey>(std::move(candidate));
    }
    // The id goes after the whole key, extension included: "report.pdf" becomes "report.pdf (id)"
    // and not "report (id).pdf".
    return std::optional<ports::ObjectKey>(
        ports::ObjectKey(fmt::format("{} ({})", key.as_str(), foundation::Uuid::new_v7().to_string())));
}

Result<std::optional<RemoteRestoreOutcome>> restore_file_to_configured_storage(
    ports::StoragePort& source, ports::StoragePort& target, const std::vector<RestoreChunkInfo>& chunks,
    const RestoreFileSelection& selection, const foundation::Uuid& user_id, std::string_view source_dir,
    std::span<const std::uint8_t> key, foundation::Sender<RestoreResult>& progress,
    OverwriteBehavior behavior) {
    auto object_key = remote_restore_key(user_id, selection.file_path, source_dir);
    if (!object_key) return fail(std::move(object_key.error()));
    auto ordered = order_chunks(chunks);
    if (!ordered) return fail(std::move(ordered.error()));
    // Every chunk key is checked before the first fetch, so a bad last chunk cannot fail the run
    // halfway through.
    for (const auto& chunk : *ordered) {
        if (auto checked = check_chunk_key(chunk, user_id); !checked) return fail(checked.error());
    }

    auto settled = resolve_remote_conflict_key(target, *object_key, behavior);
    if (!settled) return fail(std::move(settled.error()));
    if (!*settled) return std::optional<RemoteRestoreOutcome>{};
    // A chunk list that does not add up to the version's size would restore a short file.
    if (auto sized = check_listed_size(*ordered, selection.size); !sized)
        return fail(std::move(sized.error()));

    auto encryptor = adapters::AesGcmEncryptor::create(key);
    if (!encryptor) return fail(std::move(encryptor.error()));
    ChunkOpener opener;

    // The target takes whole objects only, so the file is gathered in memory.
    std::vector<std::uint8_t> file;
    RemoteRestoreOutcome outcome{std::move(**settled), 0, 0};
    for (const auto& chunk : *ordered) {
        auto plain = opener.open(source, *encryptor, chunk, user_id);
        if (!plain) return fail(std::move(plain.error()));
        const auto size = static_cast<std::uint32_t>(plain->size());
        outcome.restored_bytes += size;
        outcome.restored_chunks += 1;
        file.insert(file.end(), plain->begin(), plain->end());
        (void)progress.send(RestoreResult(
            ar::ChunkDownloaded{selection.file_path, static_cast<std::uint32_t>(chunk.chunk_index), size,
                                outcome.restored_bytes, static_cast<std::uint64_t>(selection.size)}));
    }
    // The earlier check added up the sizes the records claim; this one counts the bytes really
    // opened, and is the last chance to refuse before the target changes.
    if (auto sized = check_restored_size(file.size(), selection.size); !sized)
        return fail(std::move(sized.error()));
    if (auto written = target.put(outcome.key, std::move(file)); !written)
        return fail(std::move(written.error()));
    return std::optional<RemoteRestoreOutcome>(std::move(outcome));
}

}  // namespace quillmere_core::applications::restore
