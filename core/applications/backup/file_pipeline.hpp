#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/fixed_size_chunker.hpp"
#include "core/adapters/zstd_compressor.hpp"
#include "core/applications/backup/backup_file.hpp"
#include "core/applications/backup/backup_types.hpp"
#include "core/applications/backup/chunk_upload.hpp"
#include "core/applications/backup/collection_hold.hpp"
#include "core/applications/backup/file_version_start.hpp"
#include "core/ports/storage.hpp"
#include "foundation/concurrency/thread_pool.hpp"
#include "foundation/concurrency/thrown_text.hpp"
#include "foundation/log/log.hpp"
#include "foundation/memory/allocator.hpp"
#include "foundation/secret/secret_bytes.hpp"

// Several files and several chunks of a run in flight at once, on threads made once per run. A file's
// own work keeps the order of a one-file backup: its version first, then its chunks registered at the
// service in chunk order, each after its object was found or written. Only the storage work of a
// file's chunks (existence check, compression, sealing, writing) runs ahead of the registrations, on
// the chunk threads. The chunk bytes in flight over the whole run are bounded. A chunk key is stored
// by one chunk of the process at a time: another chunk of the same content, in any file of any run,
// waits for that one's outcome instead of finding the object missing and writing it again.
namespace quillmere_core::applications::backup {

// The chunk keys being stored in this process, scoped by storage: a key is held by one chunk at a time
// across runs as within one, so that two runs never write one object under two seals. A key whose chunk
// was registered stays held until the barrier that covers its object has settled: until then later
// chunks of the key lean on that object instead of looking for it in storage, where a barrier at work
// or a failed one may hide it.
class ChunkKeyClaims {
  public:
    struct Claim {
        bool settled = false;  // under the registry's mutex
        bool succeeded = false;
    };
    struct Hold {
        std::shared_ptr<Claim> claim;
        bool owner = false;  // the caller holds the key now and must settle the claim
    };

    static ChunkKeyClaims& process() {
        static auto* claims = new ChunkKeyClaims;  // never destroyed: runs may outlive static teardown
        return *claims;
    }

    // The key for the caller when no chunk holds it, else the holder's claim to wait on.
    Hold hold(const std::string& key) {
        std::lock_guard lock(mutex_);
        return hold_locked(key);
    }
    // Once the holder's chunk is registered (or has failed): its waiters go on. A failed claim is given
    // up at once; a registered one is kept until `release`.
    void settle(const std::string& key, const std::shared_ptr<Claim>& claim, bool succeeded) {
        {
            std::lock_guard lock(mutex_);
            claim->settled = true;
            claim->succeeded = succeeded;
            if (!succeeded) erase_locked(key, claim);
        }
        settled_.notify_all();
    }
    // Once the barrier covering the registered chunk has settled: later chunks of the key find the
    // object in storage (or find it lost).
    void release(const std::string& key, const std::shared_ptr<Claim>& claim) {
        std::lock_guard lock(mutex_);
        erase_locked(key, claim);
    }

    // Registered claims kept until their barrier has settled: released when this goes, whichever way
    // the file's settling ends.
    class Kept {
      public:
        Kept() = default;
        Kept(Kept&&) noexcept = default;
        Kept& operator=(Kept&& other) noexcept {
            std::swap(held_, other.held_);
            return *this;
        }
        ~Kept() {
            for (const auto& [key, claim] : held_) process().release(key, claim);
        }
        void add(std::string key, std::shared_ptr<Claim> claim) {
            held_.emplace_back(std::move(key), std::move(claim));
        }

      private:
        std::vector<std::pair<std::string, std::shared_ptr<Claim>>> held_;
    };
    // Waits for the holder of `claim`; true when it stored and registered the chunk, else the key for
    // the caller (or the next holder's claim) in `claim` and `owner`.
    bool await(const std::string& key, std::shared_ptr<Claim>& claim, bool& owner) {
        std::unique_lock lock(mutex_);
        settled_.wait(lock, [&] { return claim->settled; });
        if (claim->succeeded) return true;
        auto next = hold_locked(key);
        claim = std::move(next.claim);
        owner = next.owner;
        return false;
    }

  private:
    void erase_locked(const std::string& key, const std::shared_ptr<Claim>& claim) {
        if (auto it = claims_.find(key); it != claims_.end() && it->second == claim) claims_.erase(it);
    }
    Hold hold_locked(const std::string& key) {
        auto [it, inserted] = claims_.try_emplace(key);
        if (inserted) it->second = std::make_shared<Claim>();
        return {it->second, inserted};
    }

    std::mutex mutex_;
    std::condition_variable settled_;
    std::unordered_map<std::string, std::shared_ptr<Claim>> claims_;
};

// The run's threads and its bound on chunk bytes read but not yet registered.
class BackupPipeline {
  public:
    // Files backed up at once however few the cores: a small file's opening, reading and storing wait
    // on the disk more than they compute (a first backup of 100,000 small files over two cores took
    // 31-38 s on eight file threads against 43 s on two), and a file thread waiting on the disk holds
    // next to nothing.
    static constexpr std::size_t kFileReadsInFlight = 8;
    // Chunk bytes let go between two hand-backs of the allocator's free memory. A chunk's buffers,
    // freed between the small blocks that calls and records keep, leave holes that a later buffer of
    // a chunk's size does not fit, so the heap grows past them while they stay resident (as in a
    // restore): a mixed first backup at 20 ms a call peaked at 61-64 MiB, handing them back every
    // 8 MiB at 58-62 MiB, in the same time.
    static constexpr std::uint64_t kReleaseFreeMemoryEvery = 8ull << 20;

    // `parallelism` files (0: as many as the run keeps service calls in flight, and at least the
    // machine's core count and `kFileReadsInFlight`, since a file mostly waits on the service or the
    // disk) and as many chunk workers as compressions can run at once. The bound on chunk bytes follows
    // the chunk workers, not the file count: many small files in flight hold little, and more large
    // chunks read ahead than can be compressed only cost memory. One chunk beyond the workers' keeps
    // a read ready for the next free worker: each chunk compressed also holds its frame beside its
    // plain bytes, and a second chunk ahead held 2 MiB more at a far backup's peak for no gain in time
    // (mixed first backup at 20 ms a call).
    explicit BackupPipeline(std::size_t parallelism, std::size_t calls_in_flight = 0)
        : parallelism_(parallelism != 0 ? parallelism
                                        : std::max({foundation::ThreadPool::default_parallelism(),
                                                    kFileReadsInFlight, calls_in_flight})),
          budget_cap_((chunk_workers(parallelism) + 1) * adapters::FixedSizeChunker::kMaxReadBytes),
          chunk_pool_(chunk_workers(parallelism), "qm-backup-chunk"),
          file_pool_(parallelism_, "qm-backup-file") {}

    std::size_t parallelism() const { return parallelism_; }
    foundation::ThreadPool& files() { return file_pool_; }
    foundation::ThreadPool& chunks() { return chunk_pool_; }

    // Shared by the budget and the chunk jobs' completion, so that a file waits for either at once.
    std::mutex mutex;
    std::condition_variable changed;
    // A file's end, which only the job loop waits for: on `changed` it would be woken by every chunk.
    std::condition_variable file_finished;
    // The run's files whose version number the service refuses are answered from one listing.
    RefusedVersionLookup refused_versions;

    // Under `mutex`. A reservation is granted when it fits, or when nothing is reserved at all, so a
    // bound smaller than one chunk never stops the run.
    bool try_reserve(std::uint64_t bytes) {
        if (budget_used_ != 0 && budget_used_ + bytes > budget_cap_) return false;
        budget_used_ += bytes;
        return true;
    }

    void release(std::uint64_t bytes) {
        bool hand_back = false;
        {
            std::lock_guard lock(mutex);
            budget_used_ -= std::min(bytes, budget_used_);
            if ((released_since_hand_back_ += bytes) >= kReleaseFreeMemoryEvery) {
                released_since_hand_back_ = 0;
                hand_back = true;
            }
        }
        changed.notify_all();
        if (hand_back) foundation::memory::release_free_memory();
    }

    // The run's encryptor, made from its data key by the first file that needs it: deriving its keys
    // costs about as much as sealing a small file, and an immutable encryptor seals on every thread.
    Result<const adapters::AesGcmEncryptor*> encryptor(const foundation::SecretArray<32>& data_key) {
        std::lock_guard lock(encryptor_mutex_);
        if (!encryptor_) {
            auto made = adapters::AesGcmEncryptor::create(data_key.bytes());
            if (!made) return fail(std::move(made.error()));
            encryptor_.emplace(std::move(*made));
        }
        return &*encryptor_;
    }

  private:
    static std::size_t chunk_workers(std::size_t parallelism) {
        if (parallelism == 0) parallelism = foundation::ThreadPool::default_parallelism();
        return std::min(parallelism, adapters::ZstdCompressor::kMaxContexts);
    }

    std::size_t parallelism_;
    std::uint64_t budget_cap_;
    std::uint64_t budget_used_ = 0;
    std::uint64_t released_since_hand_back_ = 0;
    std::mutex encryptor_mutex_;
    std::optional<adapters::AesGcmEncryptor> encryptor_;
    // Files hand chunk jobs to the chunk threads, so the file threads are joined first.
    foundation::ThreadPool chunk_pool_;
    foundation::ThreadPool file_pool_;
};

// What one file's backup comes to, read by the job loop once the file is done.
struct FileRun {
    std::vector<ChunkMeta> chunks;                 // the chunks registered, in order
    std::vector<model::ObjectKey> keys;            // their objects, which the barrier makes durable
    std::optional<std::string> failure;            // the file failed with this text (after `chunks`)
    std::uint32_t version = 0;                     // the number the version has at the service
    std::optional<foundation::Uuid> open_version;  // every chunk through; complete after the barrier
    ChunkKeyClaims::Kept claims;                   // the keys it registered, held until the barrier
};

namespace detail {

struct ChunkJob {
    model::Chunk chunk;
    model::ObjectKey key;
    std::string claimed;  // the key as claimed: the storage's id and the key
    std::uint64_t reserved = 0;
    std::shared_ptr<ChunkKeyClaims::Claim> claim;
    bool owns_key = false;  // else the storage side waits for the holder of `claim`
    bool done = false;      // under the pipeline's mutex
    Result<UploadOutcome> upload = fail(AppError::internal("chunk not processed"));
};

using foundation::thrown_text;

// The storage side of one chunk. The plain bytes are let go once sealed, before the object is written:
// only a chunk found in storage may need them again (to replace an object the service does not know).
// What it throws is the chunk's failure: its file waits for the outcome.
inline void upload_chunk_job(ports::StoragePort& storage, ChunkJob& job,
                             const adapters::ZstdCompressor& compressor,
                             const adapters::AesGcmEncryptor& encryptor) {
    try {
        job.upload = upload_or_deduplicate_chunk(storage, job.key, job.chunk, compressor, encryptor, [&job] {
            std::vector<std::uint8_t>().swap(job.chunk.data);
        });
    } catch (...) {
        job.upload = fail(AppError::internal(thrown_text()));
    }
}

// The storage side of a chunk whose key another chunk held when it was read (of this run or of another
// run over the same storage), on the file's thread when the chunk is next to be registered. The holder
// stored and registered it: a duplicate. The holder failed: this chunk takes the key over (or waits for
// whoever did) and stores it itself.
inline Result<UploadOutcome> await_key_holder(ports::StoragePort& storage, ChunkJob& job,
                                              const adapters::ZstdCompressor& compressor,
                                              const adapters::AesGcmEncryptor& encryptor) {
    while (!ChunkKeyClaims::process().await(job.claimed, job.claim, job.owns_key)) {
        if (job.owns_key)
            return upload_or_deduplicate_chunk(storage, job.key, job.chunk, compressor, encryptor);
    }
    foundation::log::debug(kBackupFileTarget, "Chunk deduplicated (stored by another chunk)",
                           {{"key", job.key.as_str()}});
    return UploadOutcome{.deduplicated = true, .uploaded_size = 0, .nonce = std::nullopt};
}

}  // namespace detail

// Backs up one file on the calling thread (a file thread of `pipeline`), handing the storage side of
// its chunks to the chunk threads when it has more than one. Returns when nothing of the file is in
// flight any more, whatever the outcome; after a failed chunk no later chunk is registered. Each chunk
// registered is also given to `on_chunk` (when set), on the calling thread, as it is registered.
template <class E>
FileRun back_up_file_in_pipeline(E& env, ports::StoragePort& storage, const ClientBackupCandidate& candidate,
                                 const BackupFileIds& ids, const foundation::SecretArray<32>& data_key,
                                 BackupPipeline& pipeline,
                                 const std::function<void(const ChunkMeta&)>& on_chunk = {}) {
    FileRun run;
    auto started = start_file_version(env, candidate, ids, &pipeline.refused_versions);
    if (!started) {
        run.failure = started.error().to_string();
        return run;
    }
    run.version = started->version;
    if (!started->version_id) return run;  // held complete already: nothing to read or upload
    const foundation::Uuid version_id = *started->version_id;
    foundation::log::info(kBackupFileTarget, "Backing up file",
                          {{"file_size", candidate.size}, {"version", started->version}});

    // The scan followed links, so the reader does too; it reads only a regular file that is still what
    // the scan saw and holds still while it is read, so the version's size is the file's.
    auto reader = adapters::ChunkReader::open(
        candidate.path, kBackupChunkSize, {true, adapters::FileIdentity{candidate.size, candidate.mtime}});
    const adapters::ZstdCompressor compressor(kBackupCompressionLevel);
    auto encryptor = pipeline.encryptor(data_key);
    if (!encryptor) {
        foundation::log::error(kBackupFileTarget, "Failed to create encryptor for backup",
                               {{"error", encryptor.error().to_string()}});
        run.failure = encryptor.error().to_string();
        return run;
    }
    if (!reader) {
        run.failure = reader.error().to_string();
        return run;
    }
    const adapters::AesGcmEncryptor& sealer = **encryptor;
    // A file of one chunk gains nothing from a hand-over.
    const bool hand_over =
        candidate.size > adapters::FixedSizeChunker::kMaxReadBytes && pipeline.chunks().size() > 0;

    std::deque<std::shared_ptr<detail::ChunkJob>> pending;
    const std::string storage_scope = ids.storage_id.to_string() + "/";
    std::uint32_t total_chunks = 0;
    std::vector<detail::KnownChunk> known;
    // Registers the oldest chunk once its storage side is done. Returns false after a failure. The chunk
    // stays pending until it is registered, so that a throw leaves it to be dropped with the rest.
    auto register_front = [&] {
        const auto job = pending.front();
        if (!job->owns_key) job->upload = detail::await_key_holder(storage, *job, compressor, sealer);
        ChunkResult result = detail::register_uploaded_chunk(env, storage, job->chunk, std::move(job->upload),
                                                             ids, version_id, compressor, sealer, known);
        pending.pop_front();
        if (job->owns_key) {
            if (result) run.claims.add(job->claimed, job->claim);
            ChunkKeyClaims::process().settle(job->claimed, job->claim, result.has_value());
        }
        pipeline.release(job->reserved);
        ++total_chunks;
        if (!result) {
            run.failure = file_failure_text(result.error());
            return false;
        }
        run.chunks.push_back(*result);
        run.keys.push_back(job->key);
        if (on_chunk) on_chunk(run.chunks.back());
        return true;
    };
    auto front_done = [&] { return !pending.empty() && pending.front()->done; };

    // Chunks are read and handed over while the bound allows; the oldest is registered once it is done
    // and there is no room to read on, and the rest after the last read.
    std::uint64_t held = 0;  // reserved for a chunk that is not pending yet
    auto read_and_hand_over = [&] {
        while (!run.failure) {
            const std::uint64_t want = reader->next_buffer_size();
            bool reserved = false;
            {
                std::unique_lock lock(pipeline.mutex);
                pipeline.changed.wait(
                    lock, [&] { return (reserved = pipeline.try_reserve(want)) || front_done(); });
            }
            if (!reserved) {
                (void)register_front();
                continue;
            }
            held = want;
            auto item = reader->next();
            if (!item || !*item) {
                pipeline.release(std::exchange(held, 0));
                // The chunks read before an error still count; the error comes after them.
                while (!pending.empty() && !run.failure) {
                    {
                        std::unique_lock lock(pipeline.mutex);
                        pipeline.changed.wait(lock, front_done);
                    }
                    (void)register_front();
                }
                if (!item && !run.failure) {
                    ++total_chunks;
                    run.failure = item.error().to_string();
                }
                break;
            }
            auto job = std::make_shared<detail::ChunkJob>();
            job->chunk = std::move(**item);
            job->key = model::ObjectKey::for_chunk(ids.user_id, job->chunk.hash_string());
            job->claimed = storage_scope + job->key.as_str();
            job->reserved = job->chunk.size;
            if (job->reserved < want) pipeline.release(want - job->reserved);
            held = job->reserved;
            job->done = true;  // nothing of it is in flight yet
            pending.push_back(job);
            held = 0;  // the pending chunk's now
            auto hold = ChunkKeyClaims::process().hold(job->claimed);
            {
                std::lock_guard lock(pipeline.mutex);
                job->claim = std::move(hold.claim);
                job->owns_key = hold.owner;
                job->done = !job->owns_key;  // nothing to hand over until it is next to be registered
            }
            if (!job->owns_key) continue;
            auto work = [&storage, &pipeline, job, &compressor, enc = &sealer, hand_over] {
                detail::upload_chunk_job(storage, *job, compressor, *enc);
                {
                    std::lock_guard lock(pipeline.mutex);
                    job->done = true;
                }
                // Only the file's own thread waits for its chunks; done inline, nobody is waiting.
                if (hand_over) pipeline.changed.notify_all();
            };
            if (hand_over) {
                try {
                    pipeline.chunks().submit(std::move(work));
                } catch (...) {
                    std::lock_guard lock(pipeline.mutex);
                    job->done = true;  // never handed over: nothing to wait for
                    throw;
                }
            } else {
                work();
            }
        }
    };
    // A throw fails the file, after which its chunks still in flight are waited for and dropped.
    auto guarded = [&](auto&& step) {
        try {
            step();
        } catch (...) {
            if (!run.failure) run.failure = detail::thrown_text();
        }
    };
    guarded(read_and_hand_over);
    if (held != 0) pipeline.release(held);
    // Nothing of the file may still be written once it is reported: wait for every job handed over.
    for (;;) {
        {
            std::unique_lock lock(pipeline.mutex);
            pipeline.changed.wait(lock, [&] { return pending.empty() || front_done(); });
        }
        if (pending.empty()) break;
        if (!run.failure) {
            guarded(register_front);
        } else {
            const auto& dropped = pending.front();
            if (dropped->owns_key) ChunkKeyClaims::process().settle(dropped->claimed, dropped->claim, false);
            pipeline.release(dropped->reserved);
            pending.pop_front();
        }
    }
    if (run.failure) return run;  // the version stays "Uploading"
    guarded([&] {
        auto checked = detail::check_known_chunks(env, storage, candidate, ids, version_id, std::move(known),
                                                  compressor, sealer);
        if (!checked) run.failure = checked.error().to_string();
    });
    if (run.failure) return run;
    foundation::log::info(kBackupFileTarget, "File backup completed", {{"total_chunks", total_chunks}});
    run.open_version = version_id;
    return run;
}

}  // namespace quillmere_core::applications::backup
