#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "api_types/restore_file_info.hpp"
#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/zstd_compressor.hpp"
#include "core/adapters/zstd_decompressor.hpp"
#include "core/applications/restore/destination_folders.hpp"
#include "core/applications/restore/restore_paths.hpp"
#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/thread_pool.hpp"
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

// What a task keeps from chunk to chunk: a decoder and the room it decodes into, so that restoring a
// chunk allocates nothing but the fetched object, which is opened where it lies.
class ChunkOpener {
  public:
    explicit ChunkOpener(std::size_t max_output = adapters::ZstdDecompressor::kDefaultMaxOutput)
        : decoder_(max_output) {}

    // As restore_single_chunk; the plain bytes stay valid until the next call.
    Result<std::span<const std::uint8_t>> open(ports::StoragePort& storage,
                                               const adapters::AesGcmEncryptor& encryptor,
                                               const RestoreChunkInfo& chunk, const foundation::Uuid& owner);

  private:
    adapters::ZstdDecompressor decoder_;
    std::vector<std::uint8_t> room_;
};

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

// From this many checks on, a storage that lists cheaply is listed once instead of asked per chunk.
inline constexpr std::size_t kProbeByListingFrom = 256;

// The existence checks of a job's chunks, several at once on the job's pool, answered in the order
// they were asked. A key that is not the owner's object of its chunk is never asked about: its answer
// is the key check's error. An adaptor that is not `concurrent` is asked one check at a time. Dropping
// the prober waits for the checks in flight.
//
// When the job checks at least kProbeByListingFrom chunks and the storage lists cheaply, the owner's
// objects ("{owner}/") are listed once and every check is answered from that listing: only a key it
// names is present. A listing that fails is logged and the checks are asked one by one instead; so
// they are when the owner stores more than a few objects for each chunk asked about, as the listing
// would then cost what the store holds rather than what the selection asks.
class ChunkProber {
  public:
    // `storage` and `pool` are lent; `window` 0 is four checks per thread of the pool; `checks` is how
    // many chunks the job will ask about.
    ChunkProber(ports::StoragePort& storage, foundation::Uuid owner, foundation::ThreadPool& pool,
                std::size_t window = 0, std::size_t checks = 0);
    ~ChunkProber();
    ChunkProber(const ChunkProber&) = delete;
    ChunkProber& operator=(const ChunkProber&) = delete;

    bool wants_more() const { return probes_.size() < window_; }
    void ask(const RestoreChunkInfo& chunk);
    // The same for a chunk known by its 32-byte hash alone, whose object is the owner's of that hash:
    // there is no key named by the service to check, and none is made unless the storage is asked.
    void ask(const std::array<std::uint8_t, 32>& hash);
    // The answer to the oldest question not yet answered; blocks until it is there.
    Result<bool> answer();

  private:
    struct Probe {
        bool done = false;
        Result<bool> present = false;
    };
    struct HashOf {
        std::size_t operator()(const std::array<std::uint8_t, 32>& hash) const;
    };
    void list_owner_objects(std::size_t checks);
    void probe(const std::shared_ptr<Probe>& probe, std::string key);

    std::optional<ports::SerializedStorage> serialized_;
    ports::StoragePort& storage_;
    foundation::Uuid owner_;
    foundation::ThreadPool& pool_;
    std::size_t window_;
    // The hashes of the owner's chunk objects the listing named, when the checks are answered from it.
    std::optional<std::unordered_set<std::array<std::uint8_t, 32>, HashOf>> listed_;
    std::deque<std::shared_ptr<Probe>> probes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t running_ = 0;
};

namespace detail {
struct FileWork;
}

// The local files of one restore job, several restored at once on the job's pool.
// Files are queued in the job's order with `add` and read back in that order with `next`: each file yields
// its chunks' RestoreChunkMeta in index order, each sent once its chunk has been fetched, opened, verified
// and written, then RestoreFileFinished, or exactly one error. Workers run ahead of the reader by at most
// `window` chunks, into temporary files; a file is put at its name by the thread that finishes it (or the
// last file before it), in order, and placing halts at a file that failed other than at its destination,
// so a reader that stops at a failed file finds none after it placed. Each file names its own base (a restore
// to where the files were has two: the backed-up folder and "/"); the folders below one base are opened
// through one DestinationFolders for the whole job. Dropping the restorer stops the work in flight, removes
// every temporary file that was not placed and every empty folder the job made.
class LocalRestorer {
  public:
    // `source`, `encryptor` and `pool` are lent and must outlive the restorer; the first two are used
    // from the pool's threads at once (an adaptor that is not `concurrent` one operation at a time).
    // `window` 0 is four chunks per thread of the pool; then, with a pool of fewer threads than small
    // files are worth, those run on threads of the restorer's own, with room for four each.
    LocalRestorer(ports::StoragePort& source, const adapters::AesGcmEncryptor& encryptor,
                  OverwriteBehavior behavior, foundation::Uuid owner, foundation::ThreadPool& pool,
                  std::size_t window = 0);
    ~LocalRestorer();
    LocalRestorer(const LocalRestorer&) = delete;
    LocalRestorer& operator=(const LocalRestorer&) = delete;

    // Whether another file may be queued now without holding more than the window.
    bool wants_more() const;
    // Queues a file at `destination`. Its chunks are put in index order and their keys checked here; a
    // refusal is that file's error when it is read back. A file queued with nullopt (one its job cannot
    // place) takes a place in the order and does nothing; it must never be read.
    void add(std::optional<LocalDestination> destination, std::vector<RestoreChunkInfo> chunks);
    // The next event of the oldest file not yet read back; nullopt with nothing queued. Blocks until
    // that event is ready. A file's last event (finished or error) moves on to the next file.
    std::optional<RestoreFileItem> next();
    // Whether the last error `next` gave was met at the file's own end: at its destination (its folder,
    // its temporary file, the write or the rename there: a name that cannot be made, no space) or for
    // want of a descriptor to read a chunk with, rather than in the chunks the source holds. Such a file
    // fails alone and the files after it are fine.
    bool failed_at_destination() const { return failed_at_destination_; }
    // The barrier a job passes before it reports completion: every file placed so far is on disk when
    // this returns without error. One sync for each file system a file was placed on.
    Result<void> make_durable();

  private:
    using File = std::shared_ptr<detail::FileWork>;
    void pump();
    // Hands the gathered units of small files to the pool as one task.
    void hand_over_group();
    // Waits on the file for `ready`, handing over what is gathered first if it is not ready yet.
    template <class Ready>
    void wait_for(detail::FileWork& file, std::unique_lock<std::mutex>& lock, Ready ready);
    void finish_front();
    void run_unit(const File& file, std::size_t unit, bool small);
    std::unique_ptr<ChunkOpener> take_opener(bool small);
    void give_back(std::unique_ptr<ChunkOpener> opener, bool small);
    bool prepare(detail::FileWork& file);
    // Places every file at the front of to_place_ that is finished, in order; from any thread.
    void place_ready();
    void place_in_order();
    // Lets placing go on past a file that halted it, once the reader has gone past that file.
    void resume_placing();
    RestoreFileItem place_file(detail::FileWork& file, std::uint64_t written);

    std::optional<ports::SerializedStorage> serialized_;
    ports::StoragePort& source_;
    const adapters::AesGcmEncryptor& encryptor_;
    OverwriteBehavior behavior_;
    foundation::Uuid owner_;
    std::size_t window_;
    std::size_t max_files_;
    std::shared_ptr<DestinationFolders> folders_for(const std::filesystem::path& base);

    // One per base the job's files name, in the order first named.
    std::vector<std::shared_ptr<DestinationFolders>> folder_sets_;
    // The files not yet placed, in order, and a folder a file was placed in for each file system.
    // Placing halts at a file that ends the job: none after it is placed, unless the reader goes on.
    std::mutex place_mutex_;
    std::deque<File> to_place_;
    bool place_halted_ = false;
    std::vector<FolderHandle> placed_on_;
    std::atomic<std::uint64_t> place_requests_{0};  // placers asked for; the first one places
    std::mutex openers_mutex_;
    // Idle openers, made as tasks first need them: no more than the tasks that ever ran at once.
    std::vector<std::unique_ptr<ChunkOpener>> openers_;
    std::vector<std::unique_ptr<ChunkOpener>> small_openers_;  // those of small files' tasks
    std::deque<File> files_;                                   // queued and not yet read back, in order
    std::size_t cursor_file_ = 0;  // the next unit to hand to the pool: files_[cursor_file_]
    std::size_t cursor_unit_ = 0;
    std::size_t in_flight_ = 0;          // units handed to the pool (or gathered) and not yet read back
    std::uint64_t bytes_in_flight_ = 0;  // their chunks' listed bytes
    // Units of small files gathered for one task, in order: waking a thread costs about as much as
    // restoring a small file.
    std::vector<std::pair<File, std::size_t>> group_;
    bool group_small_ = true;  // the group holds small files' units only
    std::size_t group_max_;
    bool failed_at_destination_ = false;  // reader only
    // The temporary files' names: drawn once (empty if that failed, and each file draws its own).
    std::string temp_token_;
    std::atomic<std::uint64_t> temp_count_{0};
    std::atomic<bool> stop_{false};
    foundation::ThreadPool& pool_;
    std::mutex running_mutex_;
    std::condition_variable running_changed_;
    std::size_t running_ = 0;  // units handed to the pool that have not ended
    // Small files' threads when the job's pool has few (see kSmallFileThreads); last, so that its
    // threads end before anything they use.
    std::optional<foundation::ThreadPool> small_pool_;
};

// Starts a detached task that restores the chunks into the destination and returns at once. The
// channel carries one RestoreChunkMeta per chunk in index order, then either RestoreFileFinished and
// the close, or exactly one error and the close. The consumer must drain it; dropping the receiver
// stops the task at its next send, with nothing left behind.
//
// How the destination is written:
//  - the folders of `destination.relative` are walked with O_NOFOLLOW|O_DIRECTORY from the base and
//    created when missing; a link anywhere below the base is refused, and so is a folder writable by
//    everyone (the base included);
//  - chunks go, as each is verified, into a new file in the target's folder that has no name yet
//    (O_TMPFILE; where the file system lacks it, a temporary name beside the target, O_EXCL|O_NOFOLLOW),
//    so memory holds one chunk at a time; the file is then linked (or renamed) into place, so the
//    target is untouched until every chunk has passed; it is not synced (see
//    LocalRestorer::make_durable);
//  - Overwrite replaces what stands at the name (a link there is replaced, never followed);
//    SkipIfExists never replaces anything: an existing name is seen before any chunk is fetched, and
//    the final link refuses to replace one that appeared meanwhile; KeepBoth takes the first free
//    name of "name", "stem (1).ext" ... "stem (10000).ext", "stem ({uuid v7}).ext", each taken by a
//    link that refuses to replace;
//  - the bytes written must add up to what the chunk records say, or nothing is placed;
//  - on any failure the temporary file and the folders this restore made are removed again.
// The key copy is wiped when the task ends.
foundation::Receiver<RestoreFileItem> restore_file(ports::BoxedStoragePort storage,
                                                   std::vector<RestoreChunkInfo> chunks,
                                                   LocalDestination destination, OverwriteBehavior behavior,
                                                   foundation::Uuid owner, std::span<const std::uint8_t> key);

}  // namespace quillmere_core::applications::restore
