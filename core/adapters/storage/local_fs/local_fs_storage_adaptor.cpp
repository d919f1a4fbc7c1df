#include "core/adapters/storage/local_fs/local_fs_storage_adaptor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "foundation/fs/path_text.hpp"
#include "foundation/fs/unique_fd.hpp"
#include "foundation/fs/unnamed_file.hpp"
#include "foundation/fs/write_behind.hpp"
#include "foundation/log/log.hpp"
#include "foundation/random/random.hpp"

namespace quillmere_core::adapters::storage {
namespace {

namespace fs = std::filesystem;
namespace log = foundation::log;

using Bytes = std::vector<std::uint8_t>;

std::error_code last_os_error() {
    return {errno, std::generic_category()};
}

ErrorSource io_source(const std::error_code& code) {
    return ErrorSource{"io", code.message(), code};
}

std::string shown(const fs::path& path) {
    return lossy_utf8(path.native());
}
std::string shown(const std::string& path) {
    return lossy_utf8(path);
}

// The file of `key` under `root`; the paths of every object are made as text.
std::string object_path(std::string_view root, std::string_view key) {
    return foundation::fs::path_below(root, key);
}

// The folder part of `path`, before its last "/" (empty without one).
std::string_view folder_of_path(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The fixed text, then the system's reason after a colon: "failed to write chunk to …" alone would hide
// that the disk is full.
AppError internal_with_reason(std::string message, ErrorSource source) {
    if (!source.text.empty()) message += fmt::format(": {}", source.text);
    return AppError::internal(std::move(message), std::move(source));
}

AppError internal_io(std::string_view what, const fs::path& path, const std::error_code& code) {
    return internal_with_reason(fmt::format("{} {}", what, shown(path)), io_source(code));
}
AppError internal_io(std::string_view what, const std::string& path, const std::error_code& code) {
    return internal_with_reason(fmt::format("{} {}", what, shown(path)), io_source(code));
}

// The port's rules, and no segment that could be one of our temporary files.
Result<void> check_key(const ObjectKey& key) {
    if (auto checked = ports::check_object_key(key); !checked) return checked;
    std::string_view rest = key.as_str();
    while (true) {
        const auto slash = rest.find('/');
        if (is_local_fs_temp_name(rest.substr(0, slash))) {
            return fail(AppError::validation("Invalid object key: reserved temporary name"));
        }
        if (slash == std::string_view::npos) return {};
        rest.remove_prefix(slash + 1);
    }
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Uniform over the 62 characters: bytes past the largest multiple of 62 are drawn again.
std::expected<std::string, std::string> random_temp_name() {
    std::string name(kLocalFsTempPrefix);
    std::array<std::uint8_t, 32> pool{};
    while (name.size() < kLocalFsTempPrefix.size() + kLocalFsTempSuffixLength) {
        if (auto filled = foundation::random::fill(pool); !filled) return std::unexpected(filled.error());
        for (std::uint8_t b : pool) {
            if (b >= 248 || name.size() == kLocalFsTempPrefix.size() + kLocalFsTempSuffixLength) continue;
            name.push_back(kAlphabet[b % 62]);
        }
    }
    return name;
}

using Fd = foundation::fs::UniqueFd;

std::error_code write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// The whole object in the open file `fd`, at most `limit` bytes, read from its start whatever the
// descriptor's offset (an unnamed waiting object's descriptor is shared by its readers). Checked through
// the descriptor to be a regular file.
std::expected<Bytes, ErrorSource> read_object_fd(int fd, std::size_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_source(last_os_error()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(ErrorSource{"io", "not a regular file"});
    const auto too_large = [limit] {
        return std::unexpected(ErrorSource{"io", fmt::format("larger than {} bytes", limit)});
    };
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return too_large();
    // Read in one step of the known size, with one more byte asked for to see a file that grew.
    const auto expected = static_cast<std::size_t>(st.st_size);
    Bytes out(expected + 1);
    std::size_t filled = 0;
    while (true) {
        const ssize_t n = ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_source(last_os_error()));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        // Short of the byte asked beyond the size seen: the end, without a read more to say so.
        if (filled == expected) break;
        if (filled == out.size()) {
            // The file grew while it was read.
            if (out.size() > limit) return too_large();
            out.resize(std::min(limit + 1, out.size() * 2));
        }
    }
    if (filled > limit) return too_large();
    out.resize(filled);
    return out;
}

// The whole object file at `path`, at most `limit` bytes. Opened without following a link and without
// waiting (a FIFO or device at a key must neither hang nor stream for ever). A read leaves the access
// time alone where the owner may ask so: the first read of a new object would otherwise write its inode
// back, one more write for each chunk a restore reads.
std::expected<Bytes, ErrorSource> read_object_file(const std::string& path, std::size_t limit) {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    Fd fd(::open(path.c_str(), kFlags | O_NOATIME));
    if (fd.get() < 0 && errno == EPERM) fd = Fd(::open(path.c_str(), kFlags));
    if (fd.get() < 0) return std::unexpected(io_source(last_os_error()));
    return read_object_fd(fd.get(), limit);
}

// Removes `folder` when it is a temporary folder and empty now.
void remove_if_empty_temp_folder(std::string_view folder) {
    const auto slash = folder.rfind('/');
    const auto name = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
    if (name == kLocalFsTempFolder) ::rmdir(std::string(folder).c_str());
}

// A temporary file that will not be renamed into place, with its folder once that is empty.
void remove_temp(const std::string& temp) {
    ::unlink(temp.c_str());
    remove_if_empty_temp_folder(folder_of_path(temp));
}

// A new temporary file in `folder` holding `data`, the object for `path`; removed again on failure.
// With `sync` the file is synced before it is closed.
Result<std::string> write_temp(std::string_view folder, const std::string& path,
                               std::span<const std::uint8_t> data, bool sync) {
    auto write_failed = [&](ErrorSource source) {
        return fail(
            internal_with_reason(fmt::format("failed to write chunk to {}", shown(path)), std::move(source)));
    };
    constexpr int kAttempts = 8;
    std::string temp;
    int raw_fd = -1;
    for (int attempt = 0; attempt < kAttempts && raw_fd < 0; ++attempt) {
        auto name = random_temp_name();
        if (!name) return write_failed(ErrorSource{"random", name.error()});
        temp = object_path(folder, *name);
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (raw_fd < 0 && errno != EEXIST) return write_failed(io_source(last_os_error()));
    }
    if (raw_fd < 0) return write_failed(io_source(std::make_error_code(std::errc::file_exists)));

    Fd fd(raw_fd);
    auto discard = [&](std::error_code code) {
        fd.reset();
        remove_temp(temp);
        return write_failed(io_source(code));
    };
    if (auto code = write_all(fd.get(), data)) return discard(code);
    if (sync && ::fsync(fd.get()) != 0) return discard(last_os_error());
    // A large object left for the barrier starts on its way to the disk now.
    if (!sync) foundation::fs::start_writing_behind(fd.get(), 0, data.size());
    if (fd.close() != 0) {
        const auto code = last_os_error();
        remove_temp(temp);
        return write_failed(io_source(code));
    }
    return temp;
}

Result<void> rename_into_place(const std::string& temp, const std::string& path) {
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const auto code = last_os_error();
        remove_temp(temp);
        return fail(internal_io("failed to write chunk to", path, code));
    }
    return {};
}

// Writes `data` to a new temporary file in `path`'s folder, syncs it and renames it over `path`. On
// failure the temporary file is removed again.
Result<void> write_atomically(const std::string& path, std::span<const std::uint8_t> data) {
    const std::string folder_path(folder_of_path(path));
    auto temp = write_temp(folder_path, path, data, true);
    if (!temp) return fail(std::move(temp.error()));
    if (auto renamed = rename_into_place(*temp, path); !renamed) return renamed;
    // The new name survives a power loss only once its folder is on disk too.
    Fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0)
        return fail(internal_io("failed to write chunk to", path, last_os_error()));
    return {};
}

// The descriptors of unnamed waiting objects the whole process holds, against a budget well inside its
// open-file limit: the restore, the service's connections and the index need theirs. Beyond the budget
// an object waits in a named temporary file instead.
std::atomic<std::size_t> g_held_files{0};
std::atomic<std::size_t> g_held_budget{std::numeric_limits<std::size_t>::max()};  // max: not yet chosen

constexpr std::size_t kMostHeldFiles = 16384;

// A quarter of the open-file limit as it is at the first deferred put (the program raises it at start),
// at most kMostHeldFiles.
std::size_t held_budget() {
    std::size_t budget = g_held_budget.load(std::memory_order_relaxed);
    if (budget != std::numeric_limits<std::size_t>::max()) return budget;
    struct rlimit limit {};
    budget = 0;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        budget = limit.rlim_cur == RLIM_INFINITY
                     ? kMostHeldFiles
                     : std::min<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), kMostHeldFiles);
    std::size_t unset = std::numeric_limits<std::size_t>::max();
    g_held_budget.compare_exchange_strong(unset, budget, std::memory_order_relaxed);
    return g_held_budget.load(std::memory_order_relaxed);
}

}  // namespace

// An object's unnamed file (O_TMPFILE) while it waits for its barrier: it has no name until the barrier
// links it into place after its first sync, so a crash or a loss leaves nothing behind, and placing it is
// one directory entry where a named temporary file costs a create in one folder and a rename across to
// another (about 40% more kernel time for small objects). Shared by the waiting entry and its readers;
// the descriptor closes, and its place in the budget frees, with the last of them.
class LocalFsStorageAdaptor::HeldFile {
  public:
    // A slot of the budget, or nullopt when it is spent.
    static std::optional<HeldFile> reserve() {
        const std::size_t budget = held_budget();
        std::size_t held = g_held_files.load(std::memory_order_relaxed);
        do {
            if (held >= budget) return std::nullopt;
        } while (!g_held_files.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
        return HeldFile();
    }
    HeldFile(HeldFile&& other) noexcept
        : fd_(std::move(other.fd_)), slot_(std::exchange(other.slot_, false)) {}
    HeldFile& operator=(HeldFile&&) = delete;
    ~HeldFile() {
        fd_.reset();
        if (slot_) g_held_files.fetch_sub(1, std::memory_order_relaxed);
    }

    int fd() const { return fd_.get(); }
    void hold(Fd fd) { fd_ = std::move(fd); }

  private:
    HeldFile() = default;
    Fd fd_;
    bool slot_ = true;
};

void set_local_fs_held_files_budget(std::size_t most) {
    g_held_budget.store(most, std::memory_order_relaxed);
}

std::size_t local_fs_held_files() {
    return g_held_files.load(std::memory_order_relaxed);
}

namespace {

using HeldFile = LocalFsStorageAdaptor::HeldFile;

// An unnamed file in `folder` holding `data`, for the object at `path`. Nullopt, with nothing made, where
// the budget is spent or the file system or kernel offers no unnamed files: the object then waits in a
// named temporary file.
Result<std::optional<std::shared_ptr<const HeldFile>>> write_unnamed(const std::string& folder,
                                                                     const std::string& path,
                                                                     std::span<const std::uint8_t> data) {
    using Made = std::optional<std::shared_ptr<const HeldFile>>;
    if (!foundation::fs::can_link_unnamed()) return Made();
    auto held = HeldFile::reserve();
    if (!held) return Made();
    // Read back by get() while it waits.
    Fd fd(::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        const int err = errno;
        if (foundation::fs::unnamed_files_refused(err)) return Made();
        return fail(
            internal_io("failed to write chunk to", path, std::error_code(err, std::generic_category())));
    }
    if (auto code = write_all(fd.get(), data))
        return fail(internal_io("failed to write chunk to", path, code));
    // A large object left for the barrier starts on its way to the disk now.
    foundation::fs::start_writing_behind(fd.get(), 0, data.size());
    held->hold(std::move(fd));
    return Made(std::make_shared<const HeldFile>(std::move(*held)));
}

// Gives the unnamed `file` the name `path`, replacing what stands there as a rename would (through a
// named temporary link in the same folder then).
Result<void> link_into_place(const HeldFile& file, const std::string& path) {
    if (foundation::fs::link_unnamed(file.fd(), AT_FDCWD, path.c_str()) == 0) return {};
    if (errno != EEXIST) return fail(internal_io("failed to write chunk to", path, last_os_error()));
    const std::string_view folder = folder_of_path(path);
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto name = random_temp_name();
        if (!name)
            return fail(internal_with_reason(fmt::format("failed to write chunk to {}", shown(path)),
                                             ErrorSource{"random", name.error()}));
        const std::string temp = object_path(folder, *name);
        if (foundation::fs::link_unnamed(file.fd(), AT_FDCWD, temp.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return fail(internal_io("failed to write chunk to", path, last_os_error()));
        }
        return rename_into_place(temp, path);
    }
    return fail(internal_io("failed to write chunk to", path, std::make_error_code(std::errc::file_exists)));
}

// "a//./b" -> "a/b": the folder levels of a prefix's folder part.
std::string folder_levels(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto slash = text.find('/');
        const auto segment = text.substr(0, slash);
        if (!segment.empty() && segment != ".") {
            if (!out.empty()) out.push_back('/');
            out.append(segment);
        }
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    return out;
}

std::optional<std::string> resolved(const fs::path& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
}

bool lies_within(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// A temporary file untouched this long belongs to no put still running (a put writes its file at once,
// and a deferred one is renamed at the job's next barrier): it was left by a put that was cut off.
constexpr std::chrono::hours kStaleTemp{24};

// Removes the leftover temporary file `name` of the folder `dir_fd` if it is old enough. Only a regular
// file is removed, by its name in that folder: a link, folder or anything else of that name was not made
// by a put and stays, and nothing is ever followed.
// A temporary folder (not a link to one) has its own stale files removed the same way, one level deep.
void sweep_stale_temp(int dir_fd, const char* name, const fs::path& folder, bool in_temp_folder = false) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode) && !in_temp_folder) {
        const int inner = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) return;
        DIR* handle = ::fdopendir(inner);
        if (handle == nullptr) {
            ::close(inner);
            return;
        }
        while (const dirent* entry = ::readdir(handle)) {
            if (is_local_fs_temp_name(entry->d_name))
                sweep_stale_temp(::dirfd(handle), entry->d_name, folder / name, true);
        }
        ::closedir(handle);
        return;
    }
    if (!S_ISREG(st.st_mode)) return;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (std::chrono::system_clock::now() - modified < kStaleTemp) return;
    if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
        log::warn(kLocalFsTarget, "Could not remove a stale temporary file",
                  {{"error",
                    internal_io("failed to delete chunk at", folder / name, last_os_error()).to_string()}});
    }
}

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Walk {
    std::string real_root;  // the root with every link resolved
    std::string_view prefix;
    // The folders being walked, from the start down: a link back to one of them is a cycle.
    std::set<std::pair<dev_t, ino_t>> open_folders;
    std::vector<ObjectKey> keys;
    // The walk stops once it has found more keys than this.
    std::size_t most = std::numeric_limits<std::size_t>::max();
    bool over = false;

    // `rel` is `dir` relative to the root, raw bytes, without a trailing "/" ("" for the root).
    Result<void> collect(const fs::path& dir, const std::string& rel) {
        std::unique_ptr<DIR, CloseDir> handle(::opendir(dir.c_str()));
        if (!handle) return fail(internal_io("failed to read directory", dir, last_os_error()));
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(handle.get());
            if (entry == nullptr) {
                if (errno != 0)
                    return fail(internal_io("failed to read directory entry in", dir, last_os_error()));
                return {};
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (is_local_fs_temp_name(name)) {
                sweep_stale_temp(::dirfd(handle.get()), entry->d_name, dir);
                continue;
            }
            const std::string entry_rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);

            // What the folder's entry says it is, where it says so, spares a stat of every object: a
            // store of small files lists a hundred thousand of them.
            const bool maybe_folder =
                entry->d_type == DT_DIR || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
            struct stat target {};
            const fs::path path = maybe_folder ? dir / std::string(name) : fs::path();
            if (maybe_folder && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
                const std::pair<dev_t, ino_t> id{target.st_dev, target.st_ino};
                if (open_folders.contains(id)) continue;
                struct stat own {};
                if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
                    const auto real = resolved(path);
                    if (!real || !lies_within(*real, real_root)) continue;
                }
                open_folders.insert(id);
                auto walked = collect(path, entry_rel);
                open_folders.erase(id);
                if (!walked || over) return walked;
                continue;
            }
            // Files, links to files, broken links and special files are objects.
            std::string key = lossy_utf8(entry_rel);
            if (key.starts_with(prefix)) keys.emplace_back(std::move(key));
            if (keys.size() > most) {
                over = true;
                return {};
            }
        }
    }
};

}  // namespace

bool is_local_fs_temp_name(std::string_view name) {
    if (name.size() != kLocalFsTempPrefix.size() + kLocalFsTempSuffixLength) return false;
    if (!name.starts_with(kLocalFsTempPrefix)) return false;
    for (char c : name.substr(kLocalFsTempPrefix.size())) {
        if (kAlphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    auto continuation = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // The longest well-formed start of a sequence is replaced as one.
        std::size_t good = 1;
        while (good < length && i + good < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[i + good]);
            const bool fits = good == 1 ? (c >= low && c <= high) : continuation(c);
            if (!fits) break;
            ++good;
        }
        if (good == length) {
            out.append(bytes.substr(i, length));
        } else {
            out.append(kReplacement);
        }
        i += good;
    }
    return out;
}

struct LocalFsStorageAdaptor::Lost {
    std::set<std::string, std::less<>> keys;
    bool own_object = false;        // one of them was put by this adaptor
    std::optional<AppError> first;  // the failure that lost the first of them
};

struct LocalFsStorageAdaptor::Folder {
    struct Temp {
        std::string path;  // the unsynced temporary file, or empty when it waits unnamed in `file`
        std::shared_ptr<const HeldFile> file;
        const Lost* owner;  // the adaptor that put it
        bool replaces;      // an object stood under the key when it was put
    };
    // One barrier's objects while it syncs and renames them.
    struct Barrier {
        bool done = false;  // its objects are in place and synced, or lost
    };
    struct Taken {
        Temp temp;
        std::shared_ptr<Barrier> barrier;
    };
    // Hashed: every put, exists and get looks its key up here under the mutex, among thousands waiting
    // whose keys share their user's prefix, which an ordered map compares again at every level.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    template <class T>
    using ByKey = std::unordered_map<std::string, T, KeyHash, std::equal_to<>>;
    std::mutex mutex;
    std::condition_variable barrier_done;
    ByKey<Temp> temps;  // key -> its object waiting for a barrier
    // key -> its object taken by a barrier and not yet settled: still stored for every caller, and a
    // barrier of another adaptor asked for it waits for that outcome instead of finding it done.
    ByKey<Taken> taken;
    std::uint64_t failed_syncs = 0;  // a put begun before the latest failure cannot be trusted
    std::vector<std::weak_ptr<Lost>> users;
    // Keys whose objects a failed sync lost and that nobody has put since, with the first failure: lost
    // for adaptors made later too. A chunk that leaned on such an object through the process's claim on
    // its key never looked in storage, and its barrier must not answer for it as durable.
    std::set<std::string, std::less<>> lost_keys;
    std::optional<AppError> first_loss;
};

namespace {

using Folder = LocalFsStorageAdaptor::Folder;

// A waiting object that will not be placed: a named file goes with its folder once that is empty, an
// unnamed one with the last holder of its descriptor.
void discard(const Folder::Temp& temp) {
    if (!temp.path.empty()) remove_temp(temp.path);
}

// One Folder per folder of the disk (device and inode), however its root text names it.
std::shared_ptr<Folder> folder_of(const struct stat& st) {
    static auto* mutex = new std::mutex;
    static auto* folders = new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Folder>>;
    std::lock_guard lock(*mutex);
    std::erase_if(*folders, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = (*folders)[{st.st_dev, st.st_ino}];
    auto folder = slot.lock();
    if (!folder) {
        folder = std::make_shared<Folder>();
        slot = folder;
    }
    return folder;
}

// Under the folder's mutex: the objects `gone` count as absent for every adaptor alive over the folder.
// With `remove` their files go too, and so does an object that stood under the key before: the
// catalogue may already name the lost object's seal for it, which that one does not open.
void lose(Folder& folder, const std::string& root, std::vector<std::pair<std::string, Folder::Temp>> gone,
          bool remove, const AppError& why) {
    if (remove) {
        for (const auto& [key, temp] : gone) {
            discard(temp);
            if (temp.replaces) ::unlink(object_path(root, key).c_str());
        }
    }
    for (const auto& [key, temp] : gone) folder.lost_keys.insert(key);
    if (!folder.first_loss) folder.first_loss = why;
    std::erase_if(folder.users, [](const auto& user) { return user.expired(); });
    for (const auto& weak : folder.users) {
        const auto user = weak.lock();
        if (!user) continue;
        for (const auto& [key, temp] : gone) {
            user->keys.insert(key);
            if (temp.owner == user.get()) user->own_object = true;
        }
        if (!user->first) user->first = why;
    }
}

// Under the folder's mutex: every object waiting now.
std::vector<std::pair<std::string, Folder::Temp>> take_all(Folder& folder) {
    std::vector<std::pair<std::string, Folder::Temp>> all(folder.temps.begin(), folder.temps.end());
    folder.temps.clear();
    return all;
}

AppError lost_before(const std::string& root, const std::optional<AppError>& first) {
    return AppError::internal(fmt::format("object lost to an earlier failed sync of the storage folder {}{}",
                                          lossy_utf8(root), first ? ": " + first->message() : ""));
}

}  // namespace

LocalFsStorageAdaptor::LocalFsStorageAdaptor(std::string root, std::shared_ptr<Folder> folder)
    : root_(std::move(root)), folder_(std::move(folder)), lost_(std::make_shared<Lost>()) {
    std::lock_guard lock(folder_->mutex);
    folder_->users.push_back(lost_);
}

Result<LocalFsStorageAdaptor> LocalFsStorageAdaptor::create(std::string root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        return fail(AppError::not_found(fmt::format("storage directory does not exist: {}", root)));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(AppError::internal(fmt::format("storage path is not a directory: {}", root)));
    }
    return LocalFsStorageAdaptor(std::move(root), folder_of(st));
}

LocalFsStorageAdaptor::~LocalFsStorageAdaptor() {
    if (!folder_) return;
    if (auto flushed = flush(); !flushed) {
        log::error(kLocalFsTarget, "Failed to flush stored objects",
                   {{"error", flushed.error().to_string()}});
    }
}

void LocalFsStorageAdaptor::defer_durability() {
    std::lock_guard lock(folder_->mutex);
    deferred_ = true;
}

Result<void> LocalFsStorageAdaptor::flush() {
    std::vector<ObjectKey> own;
    {
        std::lock_guard lock(folder_->mutex);
        for (const auto& [key, temp] : folder_->temps)
            if (temp.owner == lost_.get()) own.emplace_back(key);
        for (const auto& [key, taken] : folder_->taken)
            if (taken.temp.owner == lost_.get()) own.emplace_back(key);
    }
    auto outcome = flush_objects(own);
    if (outcome.error) return fail(std::move(*outcome.error));
    std::lock_guard lock(folder_->mutex);
    if (lost_->own_object) return fail(lost_before(root_, lost_->first));
    return {};
}

ports::BarrierOutcome LocalFsStorageAdaptor::flush_objects(std::span<const ObjectKey> keys) {
    ports::BarrierOutcome outcome;
    std::vector<std::pair<std::string, Folder::Temp>> mine;
    const auto barrier = std::make_shared<Folder::Barrier>();
    // Keys another barrier has taken and is settling, with that barrier.
    std::vector<std::pair<ObjectKey, std::shared_ptr<Folder::Barrier>>> theirs;
    {
        std::lock_guard lock(folder_->mutex);
        std::set<std::string_view> asked;
        for (const auto& key : keys) {
            if (!asked.insert(key.as_str()).second) continue;
            if (lost_->keys.contains(key.as_str())) {
                outcome.lost.push_back(key);
            } else if (auto at = folder_->temps.find(key.as_str()); at != folder_->temps.end()) {
                mine.emplace_back(*at);
                folder_->taken.insert_or_assign(at->first, Folder::Taken{at->second, barrier});
                folder_->temps.erase(at);
            } else if (auto busy = folder_->taken.find(key.as_str()); busy != folder_->taken.end()) {
                theirs.emplace_back(key, busy->second.barrier);
            } else if (folder_->lost_keys.contains(key.as_str())) {
                outcome.lost.push_back(key);
            }
        }
        if (!outcome.lost.empty())
            outcome.error = lost_before(root_, lost_->first ? lost_->first : folder_->first_loss);
    }
    // Syncs and renames the objects this barrier took, then settles them.
    auto settle_taken = [&](ports::BarrierOutcome outcome) {
        // Under the folder's mutex: the objects of this barrier are settled, in place or lost.
        auto settled = [&] {
            for (auto at = folder_->taken.begin(); at != folder_->taken.end();) {
                at = at->second.barrier == barrier ? folder_->taken.erase(at) : std::next(at);
            }
            barrier->done = true;
            folder_->barrier_done.notify_all();
        };
        log::Span span(kLocalFsTarget, "flush", {{"objects", std::uint64_t{mine.size()}}});
        auto keys_of = [](const auto& entries) {
            std::vector<ObjectKey> out;
            for (const auto& [key, temp] : entries) out.emplace_back(key);
            return out;
        };
        // The kernel does not say whose bytes a failed sync lost: whatever waited is lost with ours.
        // Objects already renamed are removed too: their names may not have reached the disk, and an adaptor
        // made later would otherwise find them and lean on them.
        auto sync_failed = [&](std::error_code code, bool renamed) {
            const AppError why = internal_io("failed to sync storage folder", fs::path(root_), code);
            std::lock_guard lock(folder_->mutex);
            ++folder_->failed_syncs;
            lose(*folder_, root_, take_all(*folder_), true, why);
            if (renamed)
                for (auto& entry : mine) entry.second.replaces = true;
            lose(*folder_, root_, mine, true, why);
            for (auto& key : keys_of(mine)) outcome.lost.push_back(std::move(key));
            outcome.error = why;
            settled();
            return std::move(outcome);
        };
        Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0 || ::syncfs(root.get()) != 0) return sync_failed(last_os_error(), false);
        std::vector<std::pair<std::string, Folder::Temp>> placed;
        for (auto& entry : mine) {
            const std::string path = object_path(root_, entry.first);
            auto renamed = entry.second.file ? link_into_place(*entry.second.file, path)
                                             : rename_into_place(entry.second.path, path);
            if (renamed) {
                placed.push_back(std::move(entry));
                continue;
            }
            std::lock_guard lock(folder_->mutex);
            folder_->taken.erase(entry.first);
            lose(*folder_, root_, {entry}, true, renamed.error());
            outcome.lost.emplace_back(entry.first);
            if (!outcome.error) outcome.error = std::move(renamed.error());
        }
        mine = std::move(placed);
        std::set<std::string_view> temp_folders;
        for (const auto& entry : mine) {
            const std::string_view temp = entry.second.path;
            if (!temp.empty()) temp_folders.insert(temp.substr(0, temp.rfind('/')));
        }
        for (const auto folder : temp_folders) remove_if_empty_temp_folder(folder);
        // The new names are durable once the folders holding them are.
        if (::syncfs(root.get()) != 0) return sync_failed(last_os_error(), true);
        std::lock_guard lock(folder_->mutex);
        settled();
        return outcome;
    };
    if (!mine.empty()) outcome = settle_taken(std::move(outcome));
    if (theirs.empty()) return outcome;
    // What another barrier lost is lost for every adaptor alive, this one too.
    std::unique_lock lock(folder_->mutex);
    for (auto& [key, other] : theirs) {
        folder_->barrier_done.wait(lock, [&] { return other->done; });
        if (!lost_->keys.contains(key.as_str())) continue;
        outcome.lost.push_back(std::move(key));
        if (!outcome.error) outcome.error = lost_before(root_, lost_->first);
    }
    return outcome;
}

Result<void> LocalFsStorageAdaptor::put(const ObjectKey& key, std::vector<std::uint8_t> data) {
    // Only the debug line at the end is logged within a put: its span is made only when that is written
    // (a span's fields are a handful of allocations, for every object a backup stores).
    const bool debug = log::enabled(kLocalFsTarget, log::Level::Debug);
    std::optional<log::Span> span;
    if (debug)
        span.emplace(kLocalFsTarget, "put",
                     log::Fields{{"key", key.as_str()}, {"size", std::uint64_t{data.size()}}});
    if (auto checked = check_key(key); !checked) return checked;
    const std::string path = object_path(root_, key.as_str());
    auto make_folders = [&](std::string_view folder) -> Result<void> {
        std::error_code code;
        fs::create_directories(fs::path(folder), code);
        if (code) return fail(internal_io("failed to create parent directories for", path, code));
        return {};
    };

    bool deferred = false;
    std::uint64_t failed_syncs = 0;
    {
        std::lock_guard lock(folder_->mutex);
        if (lost_->keys.contains(key.as_str())) return fail(lost_before(root_, lost_->first));
        deferred = deferred_;
        failed_syncs = folder_->failed_syncs;
    }
    if (!deferred) {
        if (auto made = make_folders(folder_of_path(path)); !made) return made;
        if (auto written = write_atomically(path, data); !written) return written;
        // What waited under the key is replaced by what is now in place.
        std::lock_guard lock(folder_->mutex);
        if (auto at = folder_->temps.find(key.as_str()); at != folder_->temps.end()) {
            discard(at->second);
            folder_->temps.erase(at);
        }
        if (auto at = folder_->lost_keys.find(key.as_str()); at != folder_->lost_keys.end())
            folder_->lost_keys.erase(at);
    } else {
        struct stat before {};
        const bool replaces = ::lstat(path.c_str(), &before) == 0;
        // The folders are made only when the file cannot be made without them (a barrier removes the
        // temporary folder once it has emptied it), which spares a look-up of every put.
        auto missing_folder = [](const AppError& error) {
            const auto& source = error.source();
            return source && (source->code == std::errc::no_such_file_or_directory ||
                              source->code == std::errc::not_a_directory);
        };
        Folder::Temp entry{{}, {}, lost_.get(), replaces};
        // Unnamed where it may be; an object that replaces one keeps today's rename over it.
        if (!replaces) {
            const std::string folder(folder_of_path(path));
            auto unnamed = write_unnamed(folder, path, data);
            if (!unnamed && missing_folder(unnamed.error())) {
                if (auto made = make_folders(folder); !made) return made;
                unnamed = write_unnamed(folder, path, data);
            }
            if (!unnamed) return fail(std::move(unnamed.error()));
            if (*unnamed) entry.file = std::move(**unnamed);
        }
        if (!entry.file) {
            const std::string temp_folder = object_path(folder_of_path(path), kLocalFsTempFolder);
            auto temp = write_temp(temp_folder, path, data, false);
            for (int attempt = 0; !temp && attempt < 3; ++attempt) {
                if (!missing_folder(temp.error())) break;
                if (auto made = make_folders(temp_folder); !made) return made;
                temp = write_temp(temp_folder, path, data, false);
            }
            if (!temp) return fail(std::move(temp.error()));
            entry.path = std::move(*temp);
        }
        std::lock_guard lock(folder_->mutex);
        // A sync that failed while this was written may have lost these bytes without a later one
        // saying so.
        if (folder_->failed_syncs != failed_syncs) {
            discard(entry);
            return fail(
                internal_io("failed to write chunk to", path, std::make_error_code(std::errc::io_error)));
        }
        // Not moved from when the key is there already.
        auto [at, inserted] = folder_->temps.try_emplace(key.as_str(), std::move(entry));
        if (!inserted) {
            if (!at->second.path.empty()) ::unlink(at->second.path.c_str());
            at->second = std::move(entry);
        }
        // Stored anew: its barrier answers for it from now on.
        if (auto lost = folder_->lost_keys.find(key.as_str()); lost != folder_->lost_keys.end())
            folder_->lost_keys.erase(lost);
    }
    if (debug) log::debug(kLocalFsTarget, fmt::format("stored {} bytes", data.size()));
    return {};
}

Result<std::vector<std::uint8_t>> LocalFsStorageAdaptor::get(const ObjectKey& key) {
    // Nothing is logged within a get, so it makes no span, and its paths are text (see path_below):
    // a restore gets every object it reads.
    if (auto checked = check_key(key); !checked) return fail(checked.error());
    const std::string placed = object_path(root_, key.as_str());
    // The object's file while it waits for a barrier; copied only then.
    std::optional<std::string> waiting;
    std::shared_ptr<const HeldFile> unnamed;  // read through its descriptor, which this keeps open
    {
        std::lock_guard lock(folder_->mutex);
        const Folder::Temp* temp = nullptr;
        if (auto at = folder_->temps.find(key.as_str()); at != folder_->temps.end()) {
            temp = &at->second;
        } else if (auto busy = folder_->taken.find(key.as_str()); busy != folder_->taken.end()) {
            temp = &busy->second.temp;
        }
        if (temp && temp->file) {
            unnamed = temp->file;
        } else if (temp) {
            waiting = temp->path;
        }
    }
    if (unnamed) {
        auto bytes = read_object_fd(unnamed->fd(), ports::kMaxObjectBytes);
        if (bytes) return std::move(*bytes);
        return fail(
            internal_with_reason(fmt::format("failed to read chunk from {}", shown(placed)), bytes.error()));
    }

    auto bytes = read_object_file(waiting ? *waiting : placed, ports::kMaxObjectBytes);
    // A barrier may have renamed the waiting file into place meanwhile.
    if (!bytes && waiting && bytes.error().code == std::errc::no_such_file_or_directory) {
        waiting.reset();
        bytes = read_object_file(placed, ports::kMaxObjectBytes);
    }
    if (bytes) return std::move(*bytes);
    const std::string& path = waiting ? *waiting : placed;
    if (bytes.error().code == std::errc::no_such_file_or_directory) {
        return fail(AppError::not_found(fmt::format("chunk not found: {}", shown(path)), bytes.error()));
    }
    return fail(
        internal_with_reason(fmt::format("failed to read chunk from {}", shown(path)), bytes.error()));
}

Result<void> LocalFsStorageAdaptor::delete_(const ObjectKey& key) {
    log::Span span(kLocalFsTarget, "delete", {{"key", key.as_str()}});
    if (auto checked = check_key(key); !checked) return checked;
    const fs::path path = fs::path(root_) / key.as_str();

    bool was_pending = false;
    {
        std::lock_guard lock(folder_->mutex);
        if (auto at = folder_->temps.find(key.as_str()); at != folder_->temps.end()) {
            discard(at->second);
            folder_->temps.erase(at);
            was_pending = true;
        }
    }
    if (::unlink(path.c_str()) == 0) return {};
    const auto code = last_os_error();
    if (code == std::errc::no_such_file_or_directory) {
        if (was_pending) return {};
        return fail(AppError::not_found(fmt::format("chunk not found for deletion: {}", shown(path)),
                                        io_source(code)));
    }
    return fail(internal_io("failed to delete chunk at", path, code));
}

Result<bool> LocalFsStorageAdaptor::exists(const ObjectKey& key) {
    if (auto checked = check_key(key); !checked) return fail(checked.error());
    {
        std::lock_guard lock(folder_->mutex);
        if (lost_->keys.contains(key.as_str())) return false;
        if (folder_->temps.contains(key.as_str()) || folder_->taken.contains(key.as_str())) return true;
    }
    struct stat st {};
    return ::stat(object_path(root_, key.as_str()).c_str(), &st) == 0;
}

Result<std::vector<ObjectKey>> LocalFsStorageAdaptor::list(const ObjectKey& prefix) {
    auto keys = list_keys(prefix, std::numeric_limits<std::size_t>::max());
    if (!keys) return std::unexpected(std::move(keys.error()));
    return std::move(**keys);
}

Result<std::optional<std::vector<ObjectKey>>> LocalFsStorageAdaptor::list_at_most(const ObjectKey& prefix,
                                                                                  std::size_t most) {
    return list_keys(prefix, most);
}

Result<std::optional<std::vector<ObjectKey>>> LocalFsStorageAdaptor::list_keys(const ObjectKey& prefix,
                                                                               std::size_t most) {
    log::Span span(kLocalFsTarget, "list", {{"prefix", prefix.as_str()}});
    if (auto checked = ports::check_object_prefix(prefix); !checked) return fail(checked.error());

    // A prefix is text: "a" matches "ab" as well as "a/1", so the walk starts at the folder of the
    // prefix's last "/", the deepest one that can hold every match.
    const std::string& text = prefix.as_str();
    const auto slash = text.rfind('/');
    const std::string rel = slash == std::string::npos ? std::string() : folder_levels(text.substr(0, slash));
    const fs::path start = rel.empty() ? fs::path(root_) : fs::path(root_) / rel;

    struct stat st {};
    if (::stat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::vector<ObjectKey>{};
    auto real_root = resolved(fs::path(root_));
    auto real_start = resolved(start);
    if (!real_root || !real_start || !lies_within(*real_start, *real_root)) return std::vector<ObjectKey>{};

    // The folders from the root down to the start count as being walked: a link up to any of them
    // is a cycle too.
    Walk walk{std::move(*real_root), text, {{st.st_dev, st.st_ino}}, {}, most};
    fs::path level = root_;
    for (std::string_view rest = rel;;) {
        struct stat above {};
        if (::stat(level.c_str(), &above) == 0) walk.open_folders.insert({above.st_dev, above.st_ino});
        if (rest.empty()) break;
        const auto next = rest.find('/');
        level /= std::string(rest.substr(0, next));
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (auto walked = walk.collect(start, rel); !walked) return fail(walked.error());
    if (walk.over) return std::optional<std::vector<ObjectKey>>();
    {
        std::lock_guard lock(folder_->mutex);
        auto add_waiting = [&](const std::string& key) {
            if (!key.starts_with(text)) return;
            struct stat placed {};
            // Already listed when an object stands at the key (an older one, or this one just renamed).
            if (::lstat((fs::path(root_) / key).c_str(), &placed) != 0) walk.keys.emplace_back(key);
        };
        for (const auto& entry : folder_->temps) add_waiting(entry.first);
        for (const auto& entry : folder_->taken) add_waiting(entry.first);
    }
    if (walk.keys.size() > most) return std::optional<std::vector<ObjectKey>>();
    return std::optional<std::vector<ObjectKey>>(std::move(walk.keys));
}

}  // namespace quillmere_core::adapters::storage
