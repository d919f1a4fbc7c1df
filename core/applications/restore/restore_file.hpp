#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "api_types/restore_file_info.hpp"
#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/zstd_compressor.hpp"
#include "core/applications/restore/restore_paths.hpp"
#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/uuid/uuid.hpp"

// Restoring one file version: each chunk fetched, opened, decompressed and verified, then written.
namespace quillmere_core::applications::restore {

inline constexpr std::string_view kRestoreFileTarget = "quillmere_core::applications::restore::restore_file";
inline constexpr std::size_t kRestoreFileChannelCapacity = 16;

using api_types::restore_file_info::RestoreChunkInfo;

struct RestoreChunkMeta {
    std::int32_t chunk_index = 0;
    std::uint32_t size = 0;  // plain bytes, after decompression

    bool operator==(const RestoreChunkMeta&) const = default;
};

struct RestoredChunk {
    std::vector<std::uint8_t> plain;
    RestoreChunkMeta meta;
};

// The chunk object a service record names must be the owner's object of that very chunk:
// "{user_id}/{64 lower-case hex}", the hex being the record's 32-byte hash. Checked before any storage
// call, so the service cannot steer a restore to another object. Internal
// "Chunk {} has an unexpected object key" otherwise (also for a hash that is not 32 bytes).
Result<void> check_chunk_key(const RestoreChunkInfo& chunk, const foundation::Uuid& owner);

// The chunks in chunk_index order, which must run 0, 1, ..., n-1: a duplicate, a gap or a negative
// index is refused (Internal) rather than joined into a wrong file.
Result<std::vector<RestoreChunkInfo>> order_chunks(std::vector<RestoreChunkInfo> chunks);

// A restored file must have exactly its version's byte count, or it is no copy of that version: a chunk
// list that lacks its last chunks, or is empty, would otherwise restore short. Internal
// "Restored file has {got} bytes, but its version has {expected} bytes".
AppError restored_size_mismatch(std::uint64_t got, std::int64_t expected);
Result<void> check_restored_size(std::uint64_t got, std::int64_t expected);
// The plain bytes the chunk records add up to (a negative record counts as a mismatch: nullopt).
std::optional<std::uint64_t> listed_size(const std::vector<RestoreChunkInfo>& chunks);
// Both at once, before anything is fetched: the records must add up to `expected`.
Result<void> check_listed_size(const std::vector<RestoreChunkInfo>& chunks, std::int64_t expected);

// Checks the key, fetches the object, opens it with the stored nonce, decompresses it and compares its
// SHA-256 with the record's hash. Errors: the key check's; the adaptor's; Internal
// "Chunk {} has no encryption metadata — cannot decrypt" (after the fetch); the encryptor's; the
// decoder's; Internal "Chunk {} hash mismatch: expected {}, got {}".
Result<RestoredChunk> restore_single_chunk(ports::StoragePort& storage,
                                           const adapters::AesGcmEncryptor& encryptor,
                                           const adapters::ZstdCompressor& compressor,
                                           const RestoreChunkInfo& chunk, const foundation::Uuid& owner);

// The end of a file's restore that succeeded: where it stands (its final name, which KeepBoth may have
// changed), or that it was skipped under SkipIfExists because something already stood there.
struct RestoreFileFinished {
    std::filesystem::path destination;
    bool skipped = false;

    bool operator==(const RestoreFileFinished&) const = default;
};

using RestoreFileEvent = std::variant<RestoreChunkMeta, RestoreFileFinished>;
using RestoreFileItem = Result<RestoreFileEvent>;

// Whether the base folder a local restore writes into can take files, decided before the restore is
// recorded or any chunk is looked at: an existing base must be a folder (links to one are followed, as
// the base is the user's own choice) that is not writable by everyone; a missing one must have a folder
// as its nearest existing ancestor, so that it can be made. The base is resolved as
// resolve_base_destination does, whose refusals come first. Storage targets and OriginalPath, whose
// folders are settled file by file, always pass.
Result<void> check_local_restore_base(const RestoreTarget& target,
                                      const UserDirs& dirs = platform_user_dirs());
// The barrier a restore job passes before it reports completion: every file written below `base`
// (the file system's every dirty file, in fact) is on disk when this returns without error.
Result<void> make_restored_files_durable(const std::filesystem::path& base);

// Starts a detached task that restores the chunks into the destination and returns at once. The
// channel carries one RestoreChunkMeta per chunk in index order, then either RestoreFileFinished and
// the close, or exactly one error and the close. The consumer must drain it; dropping the receiver
// stops the task at its next send, with nothing left behind.
//
// How the destination is written:
//  - the folders of `destination.relative` are walked with O_NOFOLLOW|O_DIRECTORY from the base and
//    created when missing; a link anywhere below the base is refused, and so is a folder writable by
//    everyone (the base included);
//  - chunks go, as each is verified, into a new temporary file beside the target (O_EXCL|O_NOFOLLOW),
//    so memory holds one chunk at a time; the file is then renamed into place, so the target is
//    untouched until every chunk has passed; it is not synced: see make_restored_files_durable;
//  - Overwrite replaces what stands at the name (a link there is replaced, never followed);
//    SkipIfExists never replaces anything: an existing name is seen before any chunk is fetched, and
//    the final rename refuses to replace one that appeared meanwhile; KeepBoth takes the first free
//    name of "name", "stem (1).ext" ... "stem (10000).ext", "stem ({uuid v7}).ext", each taken by a
//    rename that refuses to replace;
//  - the bytes written must add up to what the chunk records say, or nothing is placed;
//  - on any failure the temporary file and the folders this restore made are removed again.
// The key copy is wiped when the task ends.
foundation::Receiver<RestoreFileItem> restore_file(ports::BoxedStoragePort storage,
                                                   std::vector<RestoreChunkInfo> chunks,
                                                   LocalDestination destination, OverwriteBehavior behavior,
                                                   foundation::Uuid owner, std::span<const std::uint8_t> key);

}  // namespace quillmere_core::applications::restore
