#include "core/applications/restore/restore_file.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/domain/crypto.hpp"
#include "core/model/file.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/fs/path_text.hpp"
#include "foundation/fs/unique_fd.hpp"
#include "foundation/fs/unnamed_file.hpp"
#include "foundation/fs/write_behind.hpp"
#include "foundation/log/log.hpp"
#include "foundation/random/random.hpp"
#include "foundation/secret/secret_bytes.hpp"

namespace quillmere_core::applications::restore {

namespace fs = std::filesystem;
namespace log = foundation::log;
namespace rj = api_types::restore_job;

namespace {

constexpr std::string_view kTempSuffix = ".quillmere.tmp";
constexpr std::uint32_t kKeepBothAttempts = 10000;
constexpr std::size_t kNameMax = 255;

AppError io_error(int err) {
    return AppError::from_io(std::error_code(err, std::system_category()));
}

using Fd = foundation::fs::UniqueFd;

// Renames without ever replacing: false when the name is taken. Falls back to link and unlink on file
// systems without RENAME_NOREPLACE.
Result<bool> rename_no_replace(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return fail(io_error(errno));
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        return fail(io_error(errno));
    }
    ::unlinkat(dir, from.c_str(), 0);
    return true;
}

Result<std::string> random_token() {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::array<std::uint8_t, 12> raw{};
    if (auto filled = foundation::random::fill(raw); !filled)
        return fail(AppError::from_random(filled.error()));
    std::string token;
    for (std::uint8_t byte : raw) token.push_back(kAlphabet[byte % kAlphabet.size()]);
    return token;
}

// Tries `make` on temporary names beside `name` until one is free (EEXIST sends it on): first under
// `first` when given, then under random ones. `make` returns a descriptor, or 0, or -1 with errno set.
template <class Make>
Result<std::pair<std::string, int>> make_temp_name(const std::string& name, std::string_view first, Make make) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto token = attempt == 0 && !first.empty() ? Result<std::string>(std::string(first)) : random_token();
        if (!token) return fail(token.error());
        std::string temp = fmt::format("{}.{}{}", name, *token, kTempSuffix);
        if (temp.size() > kNameMax) temp = fmt::format(".{}{}", *token, kTempSuffix);
        const int made = make(temp);
        if (made >= 0) return std::pair(std::move(temp), made);
        if (errno != EEXIST) return fail(io_error(errno));
    }
    return fail(io_error(EEXIST));
}

class TempFile {
  public:
    // A new file for `name` in the folder `dir`. Where the file system allows, it has no name until it is
    // placed (O_TMPFILE), so a crash leaves nothing behind and placing it is one directory entry instead
    // of a create and a rename. Elsewhere it is a named file beside `name` (O_EXCL|O_NOFOLLOW, so nothing
    // planted is reused), first under the token `first()` makes, then under random ones.
    template <class First>
    static Result<TempFile> create(int dir, const std::string& name, First first) {
        if (foundation::fs::can_link_unnamed()) {
            const int fd = ::openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
            if (fd >= 0) return TempFile(std::string(), Fd(fd));
            if (!foundation::fs::unnamed_files_refused(errno)) return fail(io_error(errno));
        }
        return create_named(dir, name, first());
    }

    TempFile(TempFile&& other) noexcept
        : name_(std::move(other.name_)),
          fd_(std::move(other.fd_)),
          live_(std::exchange(other.live_, false)) {}
    TempFile& operator=(TempFile&&) = delete;
    // Closes the file; a named one's name is removed by discard(), given the folder, which this does not
    // hold. An unnamed one goes with its descriptor.
    ~TempFile() = default;

    // Chunks of one file land at their own offsets, from several workers at once.
    Result<void> write_at(std::span<const std::uint8_t> data, std::uint64_t offset) const {
        const std::uint64_t start = offset;
        const std::size_t size = data.size();
        while (!data.empty()) {
            const ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(io_error(errno));
            }
            data = data.subspan(static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
        foundation::fs::start_writing_behind(fd_.get(), start, size);
        return {};
    }

    // Not synced here: the job makes every restored file durable with one barrier at its end. An unnamed
    // file stays open until it is linked into place.
    Result<void> finish() {
        if (unnamed()) return {};
        if (fd_.close() != 0) return fail(io_error(errno));
        return {};
    }

    // Gives the file the name `to` in `dir` unless that is taken: false then.
    Result<bool> place_no_replace(int dir, const std::string& to) {
        if (!unnamed()) {
            auto placed = rename_no_replace(dir, name_, to);
            if (placed && *placed) live_ = false;
            return placed;
        }
        if (foundation::fs::link_unnamed(fd_.get(), dir, to.c_str()) != 0) {
            if (errno == EEXIST) return false;
            return fail(io_error(errno));
        }
        return linked();
    }

    // Gives the file the name `to` in `dir`, replacing what stands there (a link is replaced, not
    // followed).
    Result<void> place_replacing(int dir, const std::string& to) {
        if (!unnamed()) {
            if (::renameat(dir, name_.c_str(), dir, to.c_str()) != 0) return fail(io_error(errno));
            live_ = false;
            return {};
        }
        auto placed = place_no_replace(dir, to);
        if (!placed) return fail(placed.error());
        if (*placed) return {};
        // Something stands at the name: linked under a name of its own first, then renamed over it.
        auto named = make_temp_name(to, {}, [&](const std::string& temp) {
            return foundation::fs::link_unnamed(fd_.get(), dir, temp.c_str());
        });
        if (!named) return fail(named.error());
        if (::renameat(dir, named->first.c_str(), dir, to.c_str()) != 0) {
            const int err = errno;
            ::unlinkat(dir, named->first.c_str(), 0);
            return fail(io_error(err));
        }
        if (auto closed = linked(); !closed) return fail(closed.error());
        return {};
    }

    // A name of its own is left to remove (discard).
    bool live() const { return live_ && !unnamed(); }

    // Removes the file's name, if it has one, from `dir`, the folder it was made in.
    void discard(int dir) {
        fd_.reset();
        if (live_ && !unnamed()) ::unlinkat(dir, name_.c_str(), 0);
        live_ = false;
    }

  private:
    TempFile(std::string name, Fd fd) : name_(std::move(name)), fd_(std::move(fd)) {}

    static Result<TempFile> create_named(int dir, const std::string& name, std::string_view first) {
        auto made = make_temp_name(name, first, [dir](const std::string& temp) {
            return ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        });
        if (!made) return fail(made.error());
        return TempFile(std::move(made->first), Fd(made->second));
    }

    bool unnamed() const { return name_.empty(); }

    // The unnamed file has its name now; its descriptor is no longer needed. A failed close is this
    // file's error, although it stands at its name (a later sync would report the same loss).
    Result<bool> linked() {
        live_ = false;
        if (fd_.close() != 0) return fail(io_error(errno));
        return true;
    }

    std::string name_;  // empty while the file has no name
    Fd fd_;
    bool live_ = true;
};

// Puts the finished temporary file at `name` in `dir`; nullopt when SkipIfExists finds the name taken.
Result<std::optional<std::string>> place(int dir, const std::string& name, TempFile& temp,
                                         OverwriteBehavior behavior) {
    if (behavior == OverwriteBehavior::Overwrite) {
        if (auto placed = temp.place_replacing(dir, name); !placed) return fail(placed.error());
        return std::optional<std::string>(name);
    }
    auto attempt = [&](const std::string& candidate) { return temp.place_no_replace(dir, candidate); };
    auto first = attempt(name);
    if (!first) return fail(first.error());
    if (*first) return std::optional<std::string>(name);
    if (behavior == OverwriteBehavior::SkipIfExists) return std::optional<std::string>{};

    for (std::uint32_t n = 1; n <= kKeepBothAttempts; ++n) {
        std::string candidate = keep_both_local_name(name, std::to_string(n));
        auto placed = attempt(candidate);
        if (!placed) return fail(placed.error());
        if (*placed) return std::optional<std::string>(std::move(candidate));
    }
    std::string candidate = keep_both_local_name(name, foundation::Uuid::new_v7().to_string());
    auto placed = attempt(candidate);
    if (!placed) return fail(placed.error());
    if (!*placed) return fail(io_error(EEXIST));
    return std::optional<std::string>(std::move(candidate));
}

void send_error(foundation::Sender<RestoreFileItem>& out, AppError error) {
    (void)out.send(RestoreFileItem(std::unexpected(std::move(error))));
}

// Files up to this size are restored several to a task (see LocalRestorer::group_).
constexpr std::uint64_t kSmallFileBytes = 256 * 1024;
constexpr std::string_view kChunkFailed = "Chunk restore failed";

// The chunk bytes handed to the pool and not yet read back: with many threads for a far source, this
// and not the thread count bounds what large files hold in memory (sixteen full chunks, as four local
// threads with their window hold).
constexpr std::uint64_t kBytesInFlight = 32 * 1024 * 1024;
// Openers kept for reuse: a far source runs more tasks at once than this, and every kept opener holds
// the room of the largest chunk it opened.
constexpr std::size_t kKeptOpeners = 16;

// The threads small files are restored on when the job's pool has fewer: each waits on the disk for a
// cold object and a new file's entry, and holds only a small file's bytes, so more of them keep the disk
// busier without the memory more threads for large chunks cost (100,000 files of 1 KiB took 14 s on
// eight threads, 16.5 s on four; large chunks on eight raised the mixed restore's peak by 17 MiB).
constexpr std::size_t kSmallFileThreads = 8;

// The files queued at once, whatever the thread count: each prepared one holds its temporary file open,
// and a far source runs 128 threads, whose four files each would pass the usual limit of 1,024 open
// files with the sockets and folders beside them.
constexpr std::size_t kFilesInFlight = 192;

// A listing of up to this many objects per chunk asked about costs less than asking.
constexpr std::size_t kListedPerCheck = 4;

// Four of a kind per thread of the pool, which runs tasks on the caller when it has no threads.
std::size_t default_window(const foundation::ThreadPool& pool, std::size_t window) {
    return window != 0 ? window : 4 * std::max<std::size_t>(1, pool.size());
}

// The adaptor itself when it may be called from several threads at once, else `slot` made around it.
ports::StoragePort& shareable(ports::StoragePort& storage, std::optional<ports::SerializedStorage>& slot) {
    if (storage.concurrent()) return storage;
    return slot.emplace(storage);
}
constexpr std::string_view kWriteFailed = "Failed to write restored file";

// Whether a log takes this target's records at `level`: a record's fields (paths made anew) are built
// only then, as every small file of a restore would make several of them for nothing.
bool logs(log::Level level) {
    return log::enabled(kRestoreFileTarget, level);
}

// No descriptor left to read a chunk with is the machine's state at that moment, not a fault of the
// source or of the chunk: the file fails alone, as when its own temporary file cannot be opened.
bool out_of_descriptors(const AppError& error) {
    const auto& source = error.source();
    return source && (source->code == std::errc::too_many_files_open ||
                      source->code == std::errc::too_many_files_open_in_system);
}

}  // namespace

ChunkProber::ChunkProber(ports::StoragePort& storage, foundation::Uuid owner, foundation::ThreadPool& pool,
                         std::size_t window, std::size_t checks)
    : storage_(shareable(storage, serialized_)),
      owner_(owner),
      pool_(pool),
      window_(default_window(pool, window)) {
    if (checks >= kProbeByListingFrom && storage.lists_cheaply()) list_owner_objects(checks);
}

std::size_t ChunkProber::HashOf::operator()(const std::array<std::uint8_t, 32>& hash) const {
    std::size_t value = 0;
    std::memcpy(&value, hash.data(), sizeof value);  // a digest's bytes are already well spread
    return value;
}

void ChunkProber::list_owner_objects(std::size_t checks) {
    const std::string prefix = owner_.to_string() + "/";
    // A listing reads every object the owner stores: worth it only while they are not many more than
    // the chunks asked about, however many the store holds.
    auto listed_keys = storage_.list_at_most(ports::ObjectKey(prefix), kListedPerCheck * checks);
    if (!listed_keys) {
        log::warn(kRestoreFileTarget, "Listing chunk objects failed, checking them one by one",
                  {{"error", listed_keys.error().to_string()}});
        return;
    }
    if (!*listed_keys) return;
    const auto& keys = *listed_keys;
    // Only names of the form the key check accepts can match a chunk; the rest are not chunks.
    auto& listed = listed_.emplace();
    listed.reserve(keys->size());
    for (const auto& key : *keys) {
        const std::string_view text = key.as_str();
        if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) continue;
        auto decoded = foundation::encoding::hex_decode(text.substr(prefix.size()));
        if (!decoded || decoded->size() != 32) continue;
        std::array<std::uint8_t, 32> hash{};
        std::copy(decoded->begin(), decoded->end(), hash.begin());
        listed.insert(hash);
    }
}

ChunkProber::~ChunkProber() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == 0; });
}

void ChunkProber::ask(const RestoreChunkInfo& chunk) {
    if (auto checked = check_chunk_key(chunk, owner_); !checked) {
        auto probe = std::make_shared<Probe>();
        probe->done = true;
        probe->present = std::unexpected(std::move(checked.error()));
        probes_.push_back(std::move(probe));
        return;
    }
    // The key is the owner's object of the hash, and the hash 32 bytes: the check saw to both.
    std::array<std::uint8_t, 32> hash{};
    std::copy(chunk.hash.begin(), chunk.hash.end(), hash.begin());
    ask(hash);
}

void ChunkProber::ask(const std::array<std::uint8_t, 32>& hash) {
    auto probe = std::make_shared<Probe>();
    probes_.push_back(probe);
    if (listed_) {
        probe->done = true;
        probe->present = listed_->contains(hash);
        return;
    }
    this->probe(probe, model::ObjectKey::for_chunk(owner_, foundation::encoding::hex_encode(hash)).as_str());
}

void ChunkProber::probe(const std::shared_ptr<Probe>& probe, std::string key) {
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    pool_.submit([this, probe, key = ports::ObjectKey(std::move(key))] {
        Result<bool> present = false;
        try {
            present = storage_.exists(key);
        } catch (const std::exception& e) {
            present = std::unexpected(AppError::internal(fmt::format("restore task failed: {}", e.what())));
        }
        std::lock_guard lock(mutex_);
        probe->present = std::move(present);
        probe->done = true;
        --running_;
        changed_.notify_all();
    });
}

Result<bool> ChunkProber::answer() {
    if (probes_.empty()) return fail(AppError::internal("no chunk was asked about"));
    auto probe = probes_.front();
    probes_.pop_front();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return probe->done; });
    return std::move(probe->present);
}

namespace detail {

// One queued file: what the reader and the workers share. Everything above `mutex` is fixed once the
// file is queued; the rest is guarded by it.
struct FileWork {
    LocalDestination destination;
    std::string name;                             // the last part of destination.relative
    fs::path folder;                              // and the folder it is in, below destination.base
    std::shared_ptr<DestinationFolders> folders;  // those below destination.base
    bool dead = false;
    std::optional<AppError> refused;  // the chunk list's refusal, reported when read back
    std::vector<RestoreChunkInfo> chunks;
    std::vector<std::uint64_t> offsets;  // where each chunk's plain bytes begin, by the records' sizes
    std::uint64_t listed = 0;            // the plain bytes the records add up to

    enum class Prep { Pending, Ready, Skipped, Failed };
    struct Outcome {
        bool done = false;
        std::optional<AppError> error;
        std::string_view message;  // what to log for the error
        RestoreChunkMeta meta;
    };

    std::mutex mutex;
    std::condition_variable changed;
    Prep prep = Prep::Pending;
    std::optional<AppError> prep_error;
    std::vector<Outcome> outcomes;
    // The temporary file, made in `folder`, which is not held open meanwhile: it is opened again, from
    // the job's folder cache, to place or discard the file. Once made, it is the placer's alone.
    std::optional<TempFile> temp;
    // The file's end once it has been placed (or placing it failed), for the reader to report.
    std::optional<RestoreFileItem> placed;
    bool placed_at_destination = false;  // a failure of placing it was met at its destination
    // The reader sleeps until the file is placed or has failed, and nothing short of that wakes it: waking
    // it at every step cost more than restoring a small file.
    bool awaits_end = false;
    // Set once the reader is done with the file: after a failure its units still queued do no work,
    // which the window no longer counts.
    std::atomic<bool> abandoned{false};

    ~FileWork() {
        if (!temp || !temp->live()) return;
        try {
            auto opened = folders->open(folder, false);
            if (opened && *opened) temp->discard((*opened)->fd.get());
        } catch (...) {
            // Without the memory to reopen its folder, the temporary file stays; its name says what it is.
        }
    }

    // Read by the reader only.
    std::size_t handed = 0;    // units given to the pool
    std::size_t reported = 0;  // chunks read back
    std::uint64_t written = 0;
    bool announced = false;

    std::size_t units() const { return dead || refused ? 0 : std::max<std::size_t>(1, chunks.size()); }
    std::uint64_t unit_bytes(std::size_t unit) const {
        return unit < chunks.size() ? static_cast<std::uint64_t>(std::max<std::int64_t>(chunks[unit].size, 0))
                                    : 0;
    }
    fs::path full() const { return destination.full(); }

    // Where the file stands on the way to its name (under `mutex`): still being made; ready to be
    // placed; done with, without placing (skipped, or failed alone at its destination); or failed in a
    // way that ends the job, after which no later file is placed.
    enum class Turn { Wait, Place, Pass, Halt };
    Turn turn() const {
        if (dead || refused) return Turn::Halt;
        if (prep == Prep::Pending) return Turn::Wait;
        if (prep != Prep::Ready) return Turn::Pass;
        for (const auto& outcome : outcomes) {
            if (!outcome.done) return Turn::Wait;
            if (outcome.error)
                return outcome.message == kWriteFailed || out_of_descriptors(*outcome.error) ? Turn::Pass
                                                                                             : Turn::Halt;
        }
        return Turn::Place;
    }

    void settle_chunk(std::size_t index, Outcome outcome) {
        bool wake = true;
        {
            std::lock_guard lock(mutex);
            outcome.done = true;
            // A reader waiting for the file's end is woken by its placing, unless this ends it.
            wake = !awaits_end || outcome.error.has_value();
            outcomes[index] = std::move(outcome);
        }
        if (wake) changed.notify_all();
    }
};

}  // namespace detail

namespace {
// Whether a restorer over `pool` runs small files on a pool of its own (see kSmallFileThreads): only with
// the usual window, and never for a pool that runs its tasks on the caller.
bool own_small_pool(const foundation::ThreadPool& pool, std::size_t window) {
    return window == 0 && pool.size() != 0 && pool.size() < kSmallFileThreads;
}
std::size_t small_threads(const foundation::ThreadPool& pool, std::size_t window) {
    return own_small_pool(pool, window) ? kSmallFileThreads : std::max<std::size_t>(1, pool.size());
}
}  // namespace

LocalRestorer::LocalRestorer(ports::StoragePort& source, const adapters::AesGcmEncryptor& encryptor,
                             OverwriteBehavior behavior, foundation::Uuid owner, foundation::ThreadPool& pool,
                             std::size_t window)
    : source_(shareable(source, serialized_)),
      encryptor_(encryptor),
      behavior_(behavior),
      owner_(owner),
      window_(window != 0 ? window : 4 * small_threads(pool, window)),
      max_files_(std::min(window_, kFilesInFlight)),
      group_max_(std::max<std::size_t>(1, window_ / small_threads(pool, window))),
      pool_(pool) {
    if (auto token = random_token()) temp_token_ = std::move(*token);
    if (own_small_pool(pool, window)) small_pool_.emplace(kSmallFileThreads, "restore-small");
}

LocalRestorer::~LocalRestorer() {
    stop_ = true;
    hand_over_group();
    {
        // The units still queued see the stop and end at once.
        std::unique_lock lock(running_mutex_);
        running_changed_.wait(lock, [&] { return running_ == 0; });
    }
    to_place_.clear();
    files_.clear();  // temporary files that were not placed go with their work
    for (const auto& folders : folder_sets_) folders->remove_empty_made();
}

std::shared_ptr<DestinationFolders> LocalRestorer::folders_for(const fs::path& base) {
    for (const auto& folders : folder_sets_)
        if (folders->base() == base) return folders;
    return folder_sets_.emplace_back(std::make_shared<DestinationFolders>(base));
}

bool LocalRestorer::wants_more() const {
    return files_.size() < max_files_ && cursor_file_ >= files_.size() && in_flight_ < window_;
}

void LocalRestorer::add(std::optional<LocalDestination> destination, std::vector<RestoreChunkInfo> chunks) {
    auto file = std::make_shared<detail::FileWork>();
    if (!destination || destination->relative.empty()) {
        file->dead = true;
    } else {
        file->name = destination->relative.filename().string();
        file->folder = destination->relative.parent_path();
        file->folders = folders_for(destination->base);
        file->destination = std::move(*destination);
        auto ordered = order_chunks(std::move(chunks));
        if (!ordered) {
            file->refused = std::move(ordered.error());
        } else {
            for (const auto& chunk : *ordered) {
                if (auto checked = check_chunk_key(chunk, owner_); !checked) {
                    file->refused = std::move(checked.error());
                    break;
                }
            }
            file->chunks = std::move(*ordered);
        }
        if (!file->refused) {
            file->offsets.reserve(file->chunks.size());
            for (const auto& chunk : file->chunks) {
                file->offsets.push_back(file->listed);
                file->listed += static_cast<std::uint64_t>(std::max<std::int64_t>(chunk.size, 0));
            }
            file->outcomes.resize(file->chunks.size());
        }
    }
    {
        std::lock_guard lock(place_mutex_);
        to_place_.push_back(file);
    }
    files_.push_back(std::move(file));
    pump();
}

void LocalRestorer::pump() {
    while (in_flight_ < window_ && cursor_file_ < files_.size()) {
        const File& file = files_[cursor_file_];
        if (cursor_unit_ >= file->units()) {
            ++cursor_file_;
            cursor_unit_ = 0;
            continue;
        }
        const std::uint64_t bytes = file->unit_bytes(cursor_unit_);
        if (in_flight_ != 0 && bytes_in_flight_ + bytes > kBytesInFlight) break;
        const bool large = file->listed > kSmallFileBytes;
        // A large file's chunk goes alone, to the job's own threads.
        if (large) hand_over_group();
        group_.emplace_back(file, cursor_unit_);
        group_small_ = !large;
        if (large || group_.size() >= group_max_) hand_over_group();
        ++file->handed;
        ++cursor_unit_;
        ++in_flight_;
        bytes_in_flight_ += bytes;
    }
}

void LocalRestorer::hand_over_group() {
    if (group_.empty()) return;
    {
        std::lock_guard lock(running_mutex_);
        ++running_;
    }
    const bool small = group_small_;
    (small && small_pool_ ? *small_pool_ : pool_).submit([this, small, units = std::move(group_)]() mutable {
        for (auto& [file, unit] : units) {
            run_unit(file, unit, small);
            place_ready();
            // Let go of the file before saying so: the last holder removes its temporary file, which
            // must be gone when the destructor looks for empty folders to remove.
            file.reset();
        }
        std::lock_guard lock(running_mutex_);
        if (--running_ == 0) running_changed_.notify_all();
    });
    group_.clear();
}

template <class Ready>
void LocalRestorer::wait_for(detail::FileWork& file, std::unique_lock<std::mutex>& lock, Ready ready) {
    if (!ready()) {
        // The unit waited for may be among those gathered; handing over takes the pool's lock.
        lock.unlock();
        hand_over_group();
        lock.lock();
    }
    file.changed.wait(lock, ready);
}

bool LocalRestorer::prepare(detail::FileWork& file) {
    using Prep = detail::FileWork::Prep;
    std::unique_lock lock(file.mutex);
    if (file.prep != Prep::Pending) return file.prep == Prep::Ready;
    auto settle = [&](Prep prep, std::optional<AppError> error = std::nullopt) {
        file.prep = prep;
        file.prep_error = std::move(error);
        const bool wake = !file.awaits_end || prep != Prep::Ready;
        lock.unlock();
        if (wake) file.changed.notify_all();
        return prep == Prep::Ready;
    };
    const fs::path& folder = file.folder;
    if (behavior_ == OverwriteBehavior::SkipIfExists) {
        auto existing = file.folders->open(folder, false);
        if (!existing) return settle(Prep::Failed, std::move(existing.error()));
        struct stat st {};
        if (*existing && ::fstatat((*existing)->fd.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return settle(Prep::Skipped);
    }
    auto opened = file.folders->open(folder, true);
    if (!opened) return settle(Prep::Failed, std::move(opened.error()));
    // A token of the job's own and a count: drawing random bytes for every small file cost as much as
    // writing it. A name planted under it only sends this file on to random ones.
    auto temp = TempFile::create((*opened)->fd.get(), file.name, [&] {
        if (temp_token_.empty()) return std::string();
        return fmt::format("{}{}", temp_token_, temp_count_.fetch_add(1, std::memory_order_relaxed));
    });
    if (!temp) return settle(Prep::Failed, std::move(temp.error()));
    file.temp.emplace(std::move(*temp));
    return settle(Prep::Ready);
}

std::unique_ptr<ChunkOpener> LocalRestorer::take_opener(bool small) {
    {
        std::lock_guard lock(openers_mutex_);
        auto& idle = small ? small_openers_ : openers_;
        if (!idle.empty()) {
            auto opener = std::move(idle.back());
            idle.pop_back();
            return opener;
        }
    }
    return std::make_unique<ChunkOpener>();
}

void LocalRestorer::give_back(std::unique_ptr<ChunkOpener> opener, bool small) {
    std::lock_guard lock(openers_mutex_);
    // Without room to keep it, the opener is simply dropped: the next task makes another. Small files'
    // openers are kept apart, so that their rooms stay small however many threads use them.
    auto& idle = small ? small_openers_ : openers_;
    if (idle.size() >= kKeptOpeners) return;
    try {
        idle.push_back(std::move(opener));
    } catch (const std::bad_alloc&) {
    }
}

void LocalRestorer::run_unit(const File& file, std::size_t unit, bool small) {
    using Outcome = detail::FileWork::Outcome;
    const bool has_chunk = unit < file->chunks.size();
    // A throw (an allocation that fails, say) must end this file with an error, not the program.
    try {
        if (stop_ || file->abandoned) {
            if (has_chunk)
                file->settle_chunk(unit, Outcome{true, AppError::internal("restore stopped"), {}, {}});
            return;
        }
        if (!prepare(*file) || !has_chunk) {
            if (has_chunk) file->settle_chunk(unit, Outcome{});  // the file's set-up decides its outcome
            return;
        }
        const RestoreChunkInfo& chunk = file->chunks[unit];
        if (logs(log::Level::Debug))
            log::debug(kRestoreFileTarget, "Restoring chunk", {{"chunk_index", chunk.chunk_index}});
        // The opener, whose room holds the plain bytes, goes back once they are written or refused.
        struct Lease {
            LocalRestorer& self;
            bool small;
            std::unique_ptr<ChunkOpener> opener;
            ~Lease() { self.give_back(std::move(opener), small); }
        } lease{*this, small, take_opener(small)};
        auto plain = lease.opener->open(source_, encryptor_, chunk, owner_);
        if (!plain) {
            file->settle_chunk(unit, Outcome{true, std::move(plain.error()), kChunkFailed, {}});
            return;
        }
        const RestoreChunkMeta meta{chunk.chunk_index, static_cast<std::uint32_t>(plain->size())};
        if (logs(log::Level::Debug))
            log::debug(kRestoreFileTarget, "Chunk restored successfully",
                       {{"chunk_index", chunk.chunk_index}, {"size", meta.size}});
        // Each chunk lands where its record says it begins, so its size must be the record's.
        if (chunk.size < 0 || plain->size() != static_cast<std::uint64_t>(chunk.size)) {
            file->settle_chunk(
                unit, Outcome{true,
                              AppError::internal(fmt::format("Chunk {} has {} bytes, but its record says {}",
                                                             chunk.chunk_index, plain->size(), chunk.size)),
                              kChunkFailed, meta});
            return;
        }
        if (auto written = file->temp->write_at(*plain, file->offsets[unit]); !written) {
            file->settle_chunk(unit, Outcome{true, std::move(written.error()), kWriteFailed, meta});
            return;
        }
        file->settle_chunk(unit, Outcome{true, std::nullopt, {}, meta});
    } catch (const std::exception& e) {
        auto error = AppError::internal(fmt::format("restore task failed: {}", e.what()));
        {
            std::lock_guard lock(file->mutex);
            // Thrown while the file was set up: nobody else will settle it.
            if (file->prep == detail::FileWork::Prep::Pending) {
                file->prep = detail::FileWork::Prep::Failed;
                file->prep_error = error;
            }
            if (has_chunk) file->outcomes[unit] = Outcome{true, std::move(error), kChunkFailed, {}};
        }
        file->changed.notify_all();
    }
}

void LocalRestorer::finish_front() {
    const File& file = files_.front();
    file->abandoned = true;
    in_flight_ -= file->handed - std::min(file->handed, file->reported);
    for (std::size_t unit = file->reported; unit < file->handed; ++unit)
        bytes_in_flight_ -= file->unit_bytes(unit);
    if (cursor_file_ == 0) {
        cursor_unit_ = 0;
    } else {
        --cursor_file_;
    }
    files_.pop_front();
    pump();
}

RestoreFileItem LocalRestorer::place_file(detail::FileWork& file, std::uint64_t written) {
    const auto listed = file.listed;
    if (auto sized = check_restored_size(written, static_cast<std::int64_t>(listed)); !sized) {
        return std::unexpected(std::move(sized.error()));
    }
    if (logs(log::Level::Info))
        log::info(kRestoreFileTarget, "Writing restored file",
                  {{"dest", file.full()}, {"num_chunks", file.chunks.size()}});
    auto finished = file.temp->finish();
    if (!finished) return std::unexpected(std::move(finished.error()));
    auto opened = file.folders->open(file.folder, false);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return std::unexpected(io_error(ENOENT));  // the folder went while the file was made
    const FolderHandle folder = std::move(*opened);
    auto placed = place(folder->fd.get(), file.name, *file.temp, behavior_);
    if (!placed) return std::unexpected(std::move(placed.error()));
    // SkipIfExists: something appeared at the name while the chunks were fetched.
    if (!*placed) return RestoreFileEvent(RestoreFileFinished{file.full(), true});
    {
        std::lock_guard lock(place_mutex_);
        const bool known = std::ranges::any_of(
            placed_on_, [&](const FolderHandle& seen) { return seen->device == folder->device; });
        if (!known) placed_on_.push_back(folder);
    }
    return RestoreFileEvent(
        RestoreFileFinished{fs::path(foundation::fs::path_below(folder->path.native(), **placed)), false});
}

void LocalRestorer::place_ready() {
    // One placer at a time; a thread that finds one at work leaves it a request to look again.
    if (place_requests_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    std::uint64_t taken = 1;
    while (true) {
        place_in_order();
        const std::uint64_t before = place_requests_.fetch_sub(taken, std::memory_order_acq_rel);
        if (before == taken) return;
        taken = before - taken;
    }
}

void LocalRestorer::place_in_order() {
    using Turn = detail::FileWork::Turn;
    while (!stop_) {
        File file;
        {
            std::lock_guard lock(place_mutex_);
            if (place_halted_ || to_place_.empty()) return;
            file = to_place_.front();
        }
        Turn turn = Turn::Wait;
        std::uint64_t written = 0;
        {
            std::lock_guard lock(file->mutex);
            turn = file->turn();
            for (const auto& outcome : file->outcomes) written += outcome.meta.size;
        }
        if (turn == Turn::Wait) return;
        if (turn == Turn::Place) {
            auto placed = place_file(*file, written);
            // Chunks that do not add up to the version's size are the source's fault; the rest of
            // placing happens at the destination.
            const bool at_destination = placed || written == file->listed;
            {
                std::lock_guard lock(file->mutex);
                file->placed = std::move(placed);
                file->placed_at_destination = at_destination;
            }
            file->changed.notify_all();
            if (!at_destination) turn = Turn::Halt;
        }
        std::lock_guard lock(place_mutex_);
        // A reader that went on past the file meanwhile has taken it off the queue.
        if (to_place_.empty() || to_place_.front() != file) continue;
        if (turn == Turn::Halt) {
            // Until the reader goes on past this file, if it ever does.
            place_halted_ = true;
            return;
        }
        to_place_.pop_front();
    }
}

void LocalRestorer::resume_placing() {
    {
        std::lock_guard lock(place_mutex_);
        // The files read back are done with, the one that halted placing among them, or that would halt
        // it once its placer gets to it: the reader would not come this way again to undo that halt.
        bool passed = place_halted_;
        while (!to_place_.empty() && to_place_.front()->abandoned) {
            to_place_.pop_front();
            passed = true;
        }
        if (!passed) return;
        place_halted_ = false;
    }
    place_ready();
}

std::optional<RestoreFileItem> LocalRestorer::next() {
    using Prep = detail::FileWork::Prep;
    failed_at_destination_ = false;
    if (files_.empty()) return std::nullopt;
    resume_placing();
    File file = files_.front();
    auto failed = [&](AppError error, std::string_view message, std::optional<std::int32_t> index,
                      bool at_destination = false) {
        failed_at_destination_ = at_destination;
        if (index) {
            log::error(kRestoreFileTarget, message, {{"chunk_index", *index}, {"error", error.to_string()}});
        } else {
            log::error(kRestoreFileTarget, message, {{"error", error.to_string()}});
        }
        finish_front();
        return std::optional<RestoreFileItem>(std::unexpected(std::move(error)));
    };
    if (file->dead) return failed(AppError::internal("restore file has no destination"), kWriteFailed, {});
    if (file->refused) return failed(*file->refused, kChunkFailed, {});
    if (!file->announced) {
        file->announced = true;
        if (logs(log::Level::Info))
            log::info(kRestoreFileTarget, "Starting file restore",
                      {{"num_chunks", file->chunks.size()}, {"dest", file->full()}});
    }
    std::unique_lock lock(file->mutex);
    // At a file's last chunk (or a file without chunks) the reader waits for the whole file's end at once:
    // the thread that writes that chunk places the file right after.
    const std::size_t index = file->reported;
    if (index + 1 >= file->chunks.size()) {
        auto ended = [&] {
            if (file->prep == Prep::Pending) return false;
            if (file->prep != Prep::Ready) return true;
            if (index < file->chunks.size()) {
                const auto& outcome = file->outcomes[index];
                if (!outcome.done) return false;
                if (outcome.error) return true;
            }
            return file->placed.has_value();
        };
        file->awaits_end = true;
        wait_for(*file, lock, ended);
        file->awaits_end = false;
    }
    wait_for(*file, lock, [&] { return file->prep != Prep::Pending; });
    if (file->prep == Prep::Failed) {
        auto error = *file->prep_error;
        lock.unlock();
        return failed(std::move(error), kWriteFailed, {}, true);
    }
    if (file->prep == Prep::Skipped) {
        lock.unlock();
        log::info(kRestoreFileTarget, "Restore destination exists, file skipped", {{"dest", file->full()}});
        finish_front();
        return RestoreFileItem(RestoreFileFinished{file->full(), true});
    }
    if (index < file->chunks.size()) {
        wait_for(*file, lock, [&] { return file->outcomes[index].done; });
        auto outcome = std::move(file->outcomes[index]);
        lock.unlock();
        ++file->reported;
        // A failed chunk leaves the window too: a reader that goes on past failed files must not see
        // the window shrink by one chunk for each of them.
        --in_flight_;
        bytes_in_flight_ -= file->unit_bytes(index);
        if (outcome.error) {
            const bool alone = outcome.message == kWriteFailed || out_of_descriptors(*outcome.error);
            return failed(std::move(*outcome.error), outcome.message, file->chunks[index].chunk_index, alone);
        }
        file->written += outcome.meta.size;
        pump();
        return RestoreFileItem(outcome.meta);
    }
    // Files are placed in order by the threads that finish them (see place_in_order).
    wait_for(*file, lock, [&] { return file->placed.has_value(); });
    auto placed = std::move(*file->placed);
    const bool at_destination = file->placed_at_destination;
    lock.unlock();
    if (!placed) return failed(std::move(placed.error()), kWriteFailed, {}, at_destination);
    finish_front();
    return placed;
}

Result<void> LocalRestorer::make_durable() {
    std::lock_guard lock(place_mutex_);
    for (const auto& folder : placed_on_)
        if (::syncfs(folder->fd.get()) != 0) return fail(io_error(errno));
    return {};
}

AppError restored_size_mismatch(std::uint64_t got, std::int64_t expected) {
    return AppError::internal(
        fmt::format("Restored file has {} bytes, but its version has {} bytes", got, expected));
}

Result<void> check_restored_size(std::uint64_t got, std::int64_t expected) {
    if (expected < 0 || got != static_cast<std::uint64_t>(expected))
        return fail(restored_size_mismatch(got, expected));
    return {};
}

std::optional<std::uint64_t> listed_size(const std::vector<RestoreChunkInfo>& chunks) {
    std::uint64_t total = 0;
    for (const auto& chunk : chunks) {
        if (chunk.size < 0 || total + static_cast<std::uint64_t>(chunk.size) < total) return std::nullopt;
        total += static_cast<std::uint64_t>(chunk.size);
    }
    return total;
}

Result<void> check_listed_size(const std::vector<RestoreChunkInfo>& chunks, std::int64_t expected) {
    const auto listed = listed_size(chunks);
    if (!listed) return fail(AppError::internal("Chunk list has a chunk of negative size"));
    return check_restored_size(*listed, expected);
}

Result<void> check_local_restore_base(const RestoreTarget& target, const UserDirs& dirs) {
    if (!std::holds_alternative<rj::CustomPath>(target) &&
        !std::holds_alternative<rj::DownloadFolder>(target))
        return {};
    auto base = resolve_base_destination(target, dirs);
    if (!base) return fail(std::move(base.error()));

    const auto not_a_folder = [](const fs::path& path) {
        return AppError::validation(fmt::format("restore destination is not a folder: {}", path.string()));
    };
    Fd folder(::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (folder.get() >= 0) {
        if (auto shared = check_folder_not_shared(folder.get(), *base); !shared) return shared;
        if (::access(base->c_str(), W_OK | X_OK) != 0) {
            return fail(AppError::permission_denied(
                fmt::format("restore destination folder is not writable: {}", base->string())));
        }
        return {};
    }
    if (errno != ENOENT && errno != ENOTDIR) return fail(io_error(errno));

    // Missing, or something else stands in its way: the nearest thing that exists must be a folder, in
    // which the first file then makes what is missing.
    for (fs::path at = *base;; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail(not_a_folder(at));
            return {};
        }
        if (errno != ENOENT && errno != ENOTDIR) return fail(io_error(errno));
        if (at == at.parent_path()) return {};
    }
}

namespace {

// Whether `text` is `bytes` in lower-case hex, with a dash before each byte at `dashes_before`:
// compared where it lies, as every chunk of a job is checked up to three times.
bool spells(std::string_view text, std::span<const std::uint8_t> bytes,
            std::initializer_list<std::size_t> dashes_before = {}) {
    static constexpr std::string_view kDigits = "0123456789abcdef";
    if (text.size() != 2 * bytes.size() + dashes_before.size()) return false;
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (std::ranges::find(dashes_before, i) != dashes_before.end() && text[at++] != '-') return false;
        if (text[at++] != kDigits[bytes[i] >> 4] || text[at++] != kDigits[bytes[i] & 0x0F]) return false;
    }
    return true;
}

}  // namespace

Result<void> check_chunk_key(const RestoreChunkInfo& chunk, const foundation::Uuid& owner) {
    const std::string_view key = chunk.storage_meta.object_store().key;
    constexpr std::size_t kOwnerText = 36;  // a UUID's text
    const bool sound = chunk.hash.size() == 32 && key.size() == kOwnerText + 1 + 64 &&
                       key[kOwnerText] == '/' &&
                       spells(key.substr(0, kOwnerText), owner.bytes(), {4, 6, 8, 10}) &&
                       spells(key.substr(kOwnerText + 1), chunk.hash);
    if (!sound)
        return fail(
            AppError::internal(fmt::format("Chunk {} has an unexpected object key", chunk.chunk_index)));
    return {};
}

Result<std::vector<RestoreChunkInfo>> order_chunks(std::vector<RestoreChunkInfo> chunks) {
    std::stable_sort(chunks.begin(), chunks.end(), [](const RestoreChunkInfo& a, const RestoreChunkInfo& b) {
        return a.chunk_index < b.chunk_index;
    });
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::int64_t index = chunks[i].chunk_index;
        if (index < 0)
            return fail(AppError::internal(fmt::format("Chunk list has a negative chunk index {}", index)));
        if (i > 0 && chunks[i - 1].chunk_index == index) {
            return fail(AppError::internal(fmt::format("Chunk list has chunk {} more than once", index)));
        }
        if (index != static_cast<std::int64_t>(i)) {
            return fail(AppError::internal(fmt::format("Chunk list is missing chunk {}", i)));
        }
    }
    return chunks;
}

Result<std::span<const std::uint8_t>> ChunkOpener::open(ports::StoragePort& storage,
                                                        const adapters::AesGcmEncryptor& encryptor,
                                                        const RestoreChunkInfo& chunk,
                                                        const foundation::Uuid& owner) {
    if (auto checked = check_chunk_key(chunk, owner); !checked) return fail(checked.error());
    const auto& meta = chunk.storage_meta.object_store();
    auto stored = storage.get(ports::ObjectKey(meta.key));
    if (!stored) return fail(std::move(stored.error()));
    if (!meta.encryption)
        return fail(AppError::internal(rj::chunk_without_encryption_message(chunk.chunk_index)));

    // Opened where it lies, then decoded into the room this opener keeps.
    if (auto opened = encryptor.open_in_place(meta.encryption->nonce, *stored); !opened)
        return fail(std::move(opened.error()));
    auto plain = decoder_.decompress_into(*stored, room_);
    if (!plain) return fail(std::move(plain.error()));

    const auto digest = domain::crypto::sha256(*plain);
    const bool matches =
        chunk.hash.size() == digest.size() && std::equal(digest.begin(), digest.end(), chunk.hash.begin());
    if (!matches) {
        return fail(AppError::internal(
            rj::chunk_hash_mismatch_message(chunk.chunk_index, foundation::encoding::hex_encode(chunk.hash),
                                            foundation::encoding::hex_encode(digest))));
    }
    return *plain;
}

Result<RestoredChunk> restore_single_chunk(ports::StoragePort& storage,
                                           const adapters::AesGcmEncryptor& encryptor,
                                           const adapters::ZstdCompressor& compressor,
                                           const RestoreChunkInfo& chunk, const foundation::Uuid& owner) {
    ChunkOpener opener(compressor.max_output);
    auto plain = opener.open(storage, encryptor, chunk, owner);
    if (!plain) return fail(std::move(plain.error()));
    RestoredChunk result;
    result.meta = RestoreChunkMeta{chunk.chunk_index, static_cast<std::uint32_t>(plain->size())};
    result.plain.assign(plain->begin(), plain->end());
    return result;
}

namespace {

// One file through a restorer of its own, one chunk at a time, reported on `out`.
void run_restore_file(ports::BoxedStoragePort storage, std::vector<RestoreChunkInfo> chunks,
                      LocalDestination destination, OverwriteBehavior behavior, foundation::Uuid owner,
                      foundation::SecretBytes key, foundation::Sender<RestoreFileItem> out) {
    auto encryptor = adapters::AesGcmEncryptor::create(key.bytes());
    key.clear();
    if (!encryptor) {
        log::error(kRestoreFileTarget, "Failed to create encryptor for restore",
                   {{"error", encryptor.error().to_string()}});
        send_error(out, std::move(encryptor.error()));
        return;
    }
    // Dropped before the storage and the encryptor it borrows, so that nothing is left behind once
    // the storage goes.
    foundation::ThreadPool pool(1, "restore-file");
    LocalRestorer restorer(*storage, *encryptor, behavior, owner, pool, 1);
    restorer.add(std::move(destination), std::move(chunks));
    while (auto item = restorer.next()) {
        const bool last = !*item || std::holds_alternative<RestoreFileFinished>(**item);
        if (!out.send(std::move(*item))) return;
        if (last) return;
    }
}

}  // namespace

foundation::Receiver<RestoreFileItem> restore_file(ports::BoxedStoragePort storage,
                                                   std::vector<RestoreChunkInfo> chunks,
                                                   LocalDestination destination, OverwriteBehavior behavior,
                                                   foundation::Uuid owner,
                                                   std::span<const std::uint8_t> key) {
    auto [sender, receiver] = foundation::make_channel<RestoreFileItem>(kRestoreFileChannelCapacity);
    const fs::path dest = destination.full();
    const log::Span span(kRestoreFileTarget, "restore_file",
                         {{"dest_path", dest}, {"dest", dest}, {"num_chunks", chunks.size()}});
    foundation::SecretBytes key_copy(key);
    // The sender is held in a shared slot so that a failed spawn still has it to report through.
    auto started = foundation::spawn_detached(
        "restore-file",
        [storage = std::move(storage), chunks = std::move(chunks), destination = std::move(destination),
         behavior, owner, key_copy = std::move(key_copy), sender = sender]() mutable {
            try {
                run_restore_file(std::move(storage), std::move(chunks), std::move(destination), behavior,
                                 owner, std::move(key_copy), foundation::Sender<RestoreFileItem>(sender));
            } catch (const std::exception& e) {
                log::error(kRestoreFileTarget, "Chunk restore failed", {{"error", e.what()}});
                send_error(sender, AppError::internal(fmt::format("restore task failed: {}", e.what())));
            } catch (...) {
                log::error(kRestoreFileTarget, "Chunk restore failed", {{"error", "unknown exception"}});
                send_error(sender, AppError::internal("restore task failed"));
            }
        });
    if (!started) {
        send_error(sender, io_error(started.error().value()));
    }
    return std::move(receiver);
}

}  // namespace quillmere_core::applications::restore
