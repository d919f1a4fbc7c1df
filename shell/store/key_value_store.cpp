/*
 * Loads small JSON objects from disk, serves them from memory and writes them back whole.
 * Stores::open checks the name and hands out one cached KeyValueStore for it; KeyValueStore::open
 * reads and parses the file, after which get, set and remove touch only the copy in memory.
 * Changes reach the disk through save, which passes the serialised content to write_atomically.
 * Each store guards its content with its own mutex, and Stores guards its map with another.
 */
#include "shell/store/key_value_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "foundation/encoding/encoding.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/json/parse_value.hpp"
#include "foundation/random/random.hpp"

namespace shell::store {
namespace {

namespace fs = std::filesystem;

// Store files are small; a larger one is not ours.
constexpr std::uintmax_t kMaxStoreBytes = 16 * 1024 * 1024;

// Must run before another call can overwrite errno.
std::string os_error_text() {
    return std::error_code(errno, std::generic_category()).message();
}

// Owns a descriptor and closes it on destruction at the latest. An earlier close() lets the caller
// see the result; fd_ is then -1, so the destructor does nothing more.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    int close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

std::expected<std::string, std::string> read_file(const fs::path& path) {
    // O_NOFOLLOW makes a symlink as the last path component fail. O_NONBLOCK keeps the open of a
    // FIFO from waiting for a writer, so that the file type check below can refuse it.
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (raw < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::string();  // no such file: an empty store
        return std::unexpected(fmt::format("{}: {}", path.string(), os_error_text()));
    }
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(fmt::format("{}: {}", path.string(), os_error_text()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", path.string()));
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxStoreBytes)
        return std::unexpected(fmt::format("{}: file too large", path.string()));
    std::string text;
    std::array<char, 8192> buffer{};
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("{}: {}", path.string(), os_error_text()));
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // The file may grow after fstat, so the limit is checked again on what was really read;
        // the text can pass it by at most one buffer, 8192 bytes.
        if (text.size() > kMaxStoreBytes)
            return std::unexpected(fmt::format("{}: file too large", path.string()));
    }
    return text;
}

// Eight random bytes make 16 hex digits, so prefs.json gives a name like
// .prefs.json.0011223344556677.tmp.
std::expected<std::string, std::string> temp_name_for(const fs::path& path) {
    std::array<std::uint8_t, 8> random{};
    if (auto filled = foundation::random::fill(random); !filled) return std::unexpected(filled.error());
    return fmt::format(".{}.{}.tmp", path.filename().string(), foundation::encoding::hex_encode(random));
}

// A write may take only part of the data: if 60 of 100 bytes go out, the next round sends the
// other 40. On failure errno is left for the caller's message.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Temp file in the same folder, flushed, then renamed over the target; the folder is flushed too so that
// the rename itself survives a power loss.
std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view data) {
    std::error_code ec;
    const fs::path folder = path.parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
    }
    fs::path temp;
    int raw = -1;
    // O_EXCL refuses a name that already exists, which costs one of the eight tries; any other
    // error ends the save at once.
    for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
        auto name = temp_name_for(path);
        if (!name) return std::unexpected(name.error());
        temp = folder / *name;
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (raw < 0 && errno != EEXIST)
            return std::unexpected(fmt::format("{}: {}", temp.string(), os_error_text()));
    }
    if (raw < 0) return std::unexpected(fmt::format("{}: no free temporary name", folder.string()));
    Fd fd(raw);
    // The text is built as the argument, before the close and unlink here can change errno.
    const auto discard = [&](std::string text) {
        fd.close();
        ::unlink(temp.c_str());
        return std::unexpected(std::move(text));
    };
    // The creation mode is narrowed by the umask, never widened; make it exactly owner-only.
    if (::fchmod(fd.get(), 0600) != 0) return discard(fmt::format("{}: {}", temp.string(), os_error_text()));
    // The data must be on disk before the rename, or a power loss could leave the target's name on
    // incomplete content.
    if (!write_all(fd.get(), data) || ::fsync(fd.get()) != 0)
        return discard(fmt::format("{}: {}", temp.string(), os_error_text()));
    // Closed before the rename because close can still report a write error; the old file is then
    // kept.
    if (fd.close() != 0) return discard(fmt::format("{}: {}", temp.string(), os_error_text()));
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string text = fmt::format("{}: {}", path.string(), os_error_text());
        ::unlink(temp.c_str());
        return std::unexpected(text);
    }
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place, so a folder that cannot be opened or flushed does not
    // fail the save.
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

std::expected<std::shared_ptr<KeyValueStore>, std::string> KeyValueStore::open(fs::path path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    auto content = nlohmann::ordered_json::object();
    // Empty text is not valid JSON, so it skips the parser and stands for an empty store, as a
    // missing file does.
    if (!text->empty()) {
        // Bounded in depth, and the error never quotes the file: a store may hold a wrapped key.
        auto parsed = foundation::json::parse_ordered_value(*text);
        if (!parsed)
            return std::unexpected(
                fmt::format("{}: not valid JSON: {}", path.string(), parsed.error().message));
        if (!parsed->is_object()) return std::unexpected(fmt::format("{}: not a JSON object", path.string()));
        content = std::move(*parsed);
    }
    return std::make_shared<KeyValueStore>(std::move(path), std::move(content));
}

std::optional<nlohmann::ordered_json> KeyValueStore::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto found = content_.find(std::string(key));
    if (found == content_.end()) return std::nullopt;
    return *found;
}

void KeyValueStore::set(std::string key, nlohmann::ordered_json value) {
    std::lock_guard lock(mutex_);
    // An existing key keeps its position in the written file; a new key goes to the end.
    content_[std::move(key)] = std::move(value);
}

bool KeyValueStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto found = content_.find(std::string(key));
    if (found == content_.end()) return false;
    content_.erase(found);
    return true;
}

std::expected<void, std::string> KeyValueStore::save() const {
    // Held across the write so that saves reach the file in the order they were made.
    std::lock_guard lock(mutex_);
    return write_atomically(path_, foundation::json::dump(content_));
}

std::expected<std::shared_ptr<KeyValueStore>, std::string> Stores::open(std::string_view name) {
    // The name must be a single path component, so that joining it to directory_ stays in that
    // folder. A NUL would cut the path short in the system calls.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected(fmt::format("invalid store name {:?}", name));
    // Held while the file is read, so that two threads opening the same new name cannot end up
    // with two separate stores.
    std::lock_guard lock(mutex_);
    if (auto found = open_.find(name); found != open_.end()) return found->second;
    auto store = KeyValueStore::open(directory_ / std::string(name));
    // A failure is not cached; the next open of this name reads the file again.
    if (!store) return store;
    open_.emplace(std::string(name), *store);
    return store;
}

}  // namespace shell::store
