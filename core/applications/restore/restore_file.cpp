#include "core/applications/restore/restore_file.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/domain/crypto.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/fs/unique_fd.hpp"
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

Result<void> check_not_shared(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(io_error(errno));
    if ((st.st_mode & S_IWOTH) != 0) {
        return fail(AppError::validation(
            fmt::format("restore destination folder is writable by everyone: {}", path.string())));
    }
    return {};
}

AppError link_refused(const fs::path& path) {
    return AppError::validation(
        fmt::format("restore destination path goes through a symbolic link: {}", path.string()));
}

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

// Folders a restore makes get this mode whatever the umask: under umask 0 the usual 0777 would give a
// folder writable by everyone, which the restore itself then refuses to write into.
constexpr mode_t kFolderMode = 0755;

// `path` and its missing ancestors, each made with kFolderMode.
Result<void> make_folders(const fs::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) == 0) return {};
    const fs::path parent = path.parent_path();
    if (parent != path) {
        if (auto made = make_folders(parent); !made) return made;
    }
    if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) return fail(io_error(errno));
    return {};
}

// The folder of one file below a trusted base, held open from the base down, and what this restore
// created there, so that a failure can take it away again.
class TargetFolder {
  public:
    // Walks `relative`'s folders without following links. With `create`, missing folders are made;
    // without, a missing folder gives nullopt.
    static Result<std::optional<TargetFolder>> open(const LocalDestination& destination, bool create) {
        TargetFolder folder;
        folder.path_ = destination.base;
        if (create) {
            if (auto made = make_folders(destination.base); !made) return fail(made.error());
        }
        Fd base(::open(destination.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (base.get() < 0) {
            if (errno == ENOENT && !create) return std::optional<TargetFolder>{};
            return fail(io_error(errno));
        }
        if (auto shared = check_not_shared(base.get(), folder.path_); !shared) return fail(shared.error());
        folder.levels_.push_back(std::move(base));

        std::vector<std::string> names;
        for (const auto& part : destination.relative) names.push_back(part.string());
        if (names.empty())
            return fail(AppError::validation(std::string(rj::destination_path_not_relative_message)));
        folder.name_ = names.back();
        names.pop_back();

        for (const std::string& name : names) {
            const int parent = folder.levels_.back().get();
            folder.path_ /= name;
            bool made = false;
            Fd next(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0 && errno == ENOENT) {
                if (!create) return std::optional<TargetFolder>{};
                if (::mkdirat(parent, name.c_str(), kFolderMode) == 0) {
                    made = true;
                } else if (errno != EEXIST) {
                    auto error = io_error(errno);
                    folder.remove_created();
                    return fail(std::move(error));
                }
                next = Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (next.get() < 0) {
                const int err = errno;
                struct stat st {};
                const bool is_link =
                    ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
                AppError error = is_link ? link_refused(folder.path_) : io_error(err);
                if (made) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
                folder.remove_created();
                return fail(std::move(error));
            }
            folder.walked_.push_back(name);
            folder.created_.push_back(made);
            if (auto shared = check_not_shared(next.get(), folder.path_); !shared) {
                if (made) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
                folder.walked_.pop_back();
                folder.created_.pop_back();
                folder.remove_created();
                return fail(shared.error());
            }
            folder.levels_.push_back(std::move(next));
        }
        return std::optional<TargetFolder>(std::move(folder));
    }

    int fd() const { return levels_.back().get(); }
    const std::string& name() const { return name_; }
    const fs::path& path() const { return path_; }

    bool has_entry(const std::string& name) const {
        struct stat st {};
        return ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // Removes, deepest first, the folders this restore made; a folder that is no longer empty stays.
    void remove_created() {
        for (std::size_t i = created_.size(); i-- > 0;) {
            if (!created_[i]) continue;
            levels_.resize(i + 1);
            ::unlinkat(levels_[i].get(), walked_[i].c_str(), AT_REMOVEDIR);
        }
        created_.clear();
    }

  private:
    std::vector<Fd> levels_;
    std::vector<std::string> walked_;  // the folders below the base, in walking order
    std::vector<bool> created_;        // per walked folder: made by this restore
    std::string name_;
    fs::path path_;  // the folder's path, for messages and results
};

class TempFile {
  public:
    static Result<TempFile> create(const TargetFolder& folder) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            auto token = random_token();
            if (!token) return fail(token.error());
            std::string name = fmt::format("{}.{}{}", folder.name(), *token, kTempSuffix);
            if (name.size() > kNameMax) name = fmt::format(".{}{}", *token, kTempSuffix);
            const int fd = ::openat(folder.fd(), name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) return TempFile(folder.fd(), std::move(name), Fd(fd));
            if (errno != EEXIST) return fail(io_error(errno));
        }
        return fail(io_error(EEXIST));
    }

    TempFile(TempFile&& other) noexcept
        : dir_(other.dir_),
          name_(std::move(other.name_)),
          fd_(std::move(other.fd_)),
          live_(std::exchange(other.live_, false)) {}
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() { discard(); }

    const std::string& name() const { return name_; }

    Result<void> write(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_.get(), data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(io_error(errno));
            }
            data = data.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Not synced here: the job makes every restored file durable with one barrier at its end.
    Result<void> finish() {
        if (fd_.close() != 0) return fail(io_error(errno));
        return {};
    }

    // The file has been renamed away (or linked and unlinked): nothing to discard any more.
    void placed() { live_ = false; }

    void discard() {
        fd_.reset();
        if (live_) ::unlinkat(dir_, name_.c_str(), 0);
        live_ = false;
    }

  private:
    TempFile(int dir, std::string name, Fd fd) : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}

    int dir_;
    std::string name_;
    Fd fd_;
    bool live_ = true;
};

// Puts the finished temporary file at its name; nullopt when SkipIfExists finds the name taken.
Result<std::optional<std::string>> place(TargetFolder& folder, TempFile& temp, OverwriteBehavior behavior) {
    const std::string& name = folder.name();
    if (behavior == OverwriteBehavior::Overwrite) {
        if (::renameat(folder.fd(), temp.name().c_str(), folder.fd(), name.c_str()) != 0) {
            return fail(io_error(errno));
        }
        temp.placed();
        return std::optional<std::string>(name);
    }
    auto attempt = [&](const std::string& candidate) -> Result<bool> {
        auto placed = rename_no_replace(folder.fd(), temp.name(), candidate);
        if (placed && *placed) temp.placed();
        return placed;
    };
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
    const adapters::ZstdCompressor compressor(adapters::ZstdCompressor::kDefaultLevel);
    const fs::path dest = destination.full();

    auto ordered = order_chunks(std::move(chunks));
    if (!ordered) {
        log::error(kRestoreFileTarget, "Chunk restore failed", {{"error", ordered.error().to_string()}});
        send_error(out, std::move(ordered.error()));
        return;
    }
    for (const auto& chunk : *ordered) {
        if (auto checked = check_chunk_key(chunk, owner); !checked) {
            log::error(kRestoreFileTarget, "Chunk restore failed",
                       {{"chunk_index", chunk.chunk_index}, {"error", checked.error().to_string()}});
            send_error(out, std::move(checked.error()));
            return;
        }
    }

    if (behavior == OverwriteBehavior::SkipIfExists) {
        auto existing = TargetFolder::open(destination, false);
        if (!existing) {
            log::error(kRestoreFileTarget, "Failed to write restored file",
                       {{"error", existing.error().to_string()}});
            send_error(out, std::move(existing.error()));
            return;
        }
        if (*existing && (*existing)->has_entry((*existing)->name())) {
            log::info(kRestoreFileTarget, "Restore destination exists, file skipped", {{"dest", dest}});
            (void)out.send(RestoreFileItem(RestoreFileFinished{dest, true}));
            return;
        }
    }

    auto opened = TargetFolder::open(destination, true);
    if (!opened) {
        log::error(kRestoreFileTarget, "Failed to write restored file",
                   {{"error", opened.error().to_string()}});
        send_error(out, std::move(opened.error()));
        return;
    }
    TargetFolder& folder = **opened;
    auto temp = TempFile::create(folder);
    if (!temp) {
        folder.remove_created();
        log::error(kRestoreFileTarget, "Failed to write restored file",
                   {{"error", temp.error().to_string()}});
        send_error(out, std::move(temp.error()));
        return;
    }
    // Whatever way this ends short of success, the temporary file and the folders made for it go.
    auto abandon = [&] {
        temp->discard();
        folder.remove_created();
    };

    log::info(kRestoreFileTarget, "Starting file restore", {{"num_chunks", ordered->size()}, {"dest", dest}});
    std::uint64_t written_bytes = 0;
    for (const auto& chunk : *ordered) {
        log::debug(kRestoreFileTarget, "Restoring chunk", {{"chunk_index", chunk.chunk_index}});
        auto restored = restore_single_chunk(*storage, *encryptor, compressor, chunk, owner);
        if (!restored) {
            log::error(kRestoreFileTarget, "Chunk restore failed",
                       {{"chunk_index", chunk.chunk_index}, {"error", restored.error().to_string()}});
            abandon();
            send_error(out, std::move(restored.error()));
            return;
        }
        log::debug(kRestoreFileTarget, "Chunk restored successfully",
                   {{"chunk_index", chunk.chunk_index}, {"size", restored->meta.size}});
        if (auto written = temp->write(restored->plain); !written) {
            log::error(kRestoreFileTarget, "Failed to write restored file",
                       {{"error", written.error().to_string()}});
            abandon();
            send_error(out, std::move(written.error()));
            return;
        }
        written_bytes += restored->plain.size();
        if (!out.send(RestoreFileItem(restored->meta))) {
            abandon();
            return;
        }
    }

    const auto listed = listed_size(*ordered);
    if (auto sized = check_restored_size(written_bytes, listed ? static_cast<std::int64_t>(*listed) : -1);
        !sized) {
        log::error(kRestoreFileTarget, "Failed to write restored file",
                   {{"error", sized.error().to_string()}});
        abandon();
        send_error(out, std::move(sized.error()));
        return;
    }
    log::info(kRestoreFileTarget, "Writing restored file", {{"dest", dest}, {"num_chunks", ordered->size()}});
    auto finished = temp->finish();
    Result<std::optional<std::string>> placed =
        finished ? place(folder, *temp, behavior)
                 : Result<std::optional<std::string>>(std::unexpected(finished.error()));
    if (!placed) {
        log::error(kRestoreFileTarget, "Failed to write restored file",
                   {{"error", placed.error().to_string()}});
        abandon();
        send_error(out, std::move(placed.error()));
        return;
    }
    if (!*placed) {
        // SkipIfExists: something appeared at the name while the chunks were fetched.
        abandon();
        (void)out.send(RestoreFileItem(RestoreFileFinished{dest, true}));
        return;
    }
    (void)out.send(RestoreFileItem(RestoreFileFinished{folder.path() / **placed, false}));
}

}  // namespace

Result<void> make_restored_files_durable(const fs::path& base) {
    Fd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // No folder means that nothing was written below it (an empty selection, every file skipped).
    if (folder.get() < 0 && errno == ENOENT) return {};
    if (folder.get() < 0 || ::syncfs(folder.get()) != 0) return fail(io_error(errno));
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
        if (auto shared = check_not_shared(folder.get(), *base); !shared) return shared;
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

Result<void> check_chunk_key(const RestoreChunkInfo& chunk, const foundation::Uuid& owner) {
    const std::string& key = chunk.storage_meta.object_store().key;
    const bool sound =
        chunk.hash.size() == 32 &&
        key == fmt::format("{}/{}", owner.to_string(), foundation::encoding::hex_encode(chunk.hash));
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

Result<RestoredChunk> restore_single_chunk(ports::StoragePort& storage,
                                           const adapters::AesGcmEncryptor& encryptor,
                                           const adapters::ZstdCompressor& compressor,
                                           const RestoreChunkInfo& chunk, const foundation::Uuid& owner) {
    if (auto checked = check_chunk_key(chunk, owner); !checked) return fail(checked.error());
    const auto& meta = chunk.storage_meta.object_store();
    auto stored = storage.get(ports::ObjectKey(meta.key));
    if (!stored) return fail(std::move(stored.error()));
    if (!meta.encryption)
        return fail(AppError::internal(rj::chunk_without_encryption_message(chunk.chunk_index)));

    model::EncryptedData sealed;
    sealed.nonce = meta.encryption->nonce;
    sealed.ciphertext = std::move(*stored);
    auto compressed = encryptor.decrypt(sealed);
    if (!compressed) return fail(std::move(compressed.error()));
    auto plain = compressor.decompress(*compressed);
    if (!plain) return fail(std::move(plain.error()));

    const auto digest = domain::crypto::sha256(*plain);
    const bool matches =
        chunk.hash.size() == digest.size() && std::equal(digest.begin(), digest.end(), chunk.hash.begin());
    if (!matches) {
        return fail(AppError::internal(
            rj::chunk_hash_mismatch_message(chunk.chunk_index, foundation::encoding::hex_encode(chunk.hash),
                                            foundation::encoding::hex_encode(digest))));
    }
    RestoredChunk result;
    result.meta = RestoreChunkMeta{chunk.chunk_index, static_cast<std::uint32_t>(plain->size())};
    result.plain = std::move(*plain);
    return result;
}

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
            // A throw (an allocation that fails, say) must end this file with an error, not the program.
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
