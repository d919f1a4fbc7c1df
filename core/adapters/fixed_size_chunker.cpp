#include "core/adapters/fixed_size_chunker.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/log/log.hpp"

namespace quillmere_core::adapters {
namespace {

using Sender = foundation::Sender<ports::ChunkItem>;

class FileHandle {
  public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

std::error_code last_error() {
    return {errno, std::system_category()};
}

void report_failure(Sender& sender, const std::filesystem::path& path, AppError error) {
    foundation::log::error(kFixedSizeChunkerLogTarget, "Failed to read file for chunking",
                           {{"path", path}, {"error", error.message()}});
    sender.send(fail(std::move(error)));  // lost if the receiver is gone
}

void report_failure(Sender& sender, const std::filesystem::path& path, const std::error_code& error) {
    report_failure(sender, path, AppError::from_io(error));
}

FileIdentity identity_of(const struct stat& st) {
    using namespace std::chrono;
    return {static_cast<std::uint64_t>(st.st_size),
            foundation::time::Timestamp(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec))};
}

AppError file_changed() {
    return AppError::internal(std::string(kFileChangedMessage));
}

// Opens without blocking (a FIFO would wait for a writer) and accepts only a regular file, judged
// through the descriptor so that nothing swapped in after the check is read.
int open_regular(const std::filesystem::path& path, bool follow_links, Sender& sender, struct stat& st) {
    int fd = -1;
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        report_failure(sender, path, last_error());
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        const auto error = last_error();
        ::close(fd);
        report_failure(sender, path, error);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) {
            report_failure(sender, path, std::error_code(EISDIR, std::system_category()));
        } else {
            const std::error_code code(EINVAL, std::system_category());
            report_failure(sender, path, AppError::from_io(code, "Not a regular file"));
        }
        return -1;
    }
    // Reads of a regular file never block; clearing the flag keeps them plain.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

void read_chunks(const std::filesystem::path& path, std::size_t chunk_size, const ChunkReadOptions& options,
                 Sender& sender) {
    struct stat before {};
    const int fd = open_regular(path, options.follow_links, sender, before);
    if (fd < 0) return;
    FileHandle file(fd);
    const FileIdentity opened = identity_of(before);
    if (options.expected && *options.expected != opened) return report_failure(sender, path, file_changed());

    const std::size_t read_size = std::min(chunk_size, FixedSizeChunker::kMaxReadBytes);
    std::uint64_t total = 0;
    for (std::uint32_t index = 0;; ++index) {
        // Sized to what one read can deliver, so a shortened buffer never pins unused capacity.
        std::vector<std::uint8_t> buffer(read_size);
        ssize_t n = 0;
        do {
            n = ::read(file.get(), buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return report_failure(sender, path, last_error());
        if (n == 0) break;
        buffer.resize(static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);

        model::Chunk chunk;
        unsigned int digest_size = 0;
        if (EVP_Digest(buffer.data(), buffer.size(), chunk.hash.data(), &digest_size, EVP_sha256(),
                       nullptr) != 1) {
            sender.send(fail(AppError::internal("SHA-256 failed")));
            return;
        }
        chunk.index = index;
        chunk.size = static_cast<std::uint32_t>(buffer.size());
        chunk.data = std::move(buffer);
        if (!sender.send(std::move(chunk))) return;  // the consumer stopped early: not an error
    }

    // End of file. Only a file that held still gives a stream without an error item.
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) return report_failure(sender, path, last_error());
    if (identity_of(after) != opened || total != opened.size)
        return report_failure(sender, path, file_changed());
    // Dropping the sender closes the stream.
}

}  // namespace

ports::ChunkStream FixedSizeChunker::stream_chunks(std::filesystem::path path) const {
    return stream_chunks(std::move(path), ChunkReadOptions{});
}

ports::ChunkStream FixedSizeChunker::stream_chunks(std::filesystem::path path,
                                                   ChunkReadOptions options) const {
    auto [sender, receiver] = foundation::make_channel<ports::ChunkItem>(kChannelCapacity);
    if (chunk_size == 0) {
        // A read of zero bytes would look like the end of the file and silently drop its content.
        sender.send(fail(AppError::internal("Invalid chunk size 0")));
        return std::move(receiver);
    }
    // A second sending end, so that a thread that cannot start still ends the stream with an error
    // rather than looking like an empty file.
    Sender fallback = sender;
    auto started = foundation::spawn_detached(
        "qm-chunker", [path = std::move(path), size = chunk_size, options = std::move(options),
                       tx = std::move(sender)]() mutable {
            Sender owned = std::move(tx);
            read_chunks(path, size, options, owned);
            // Free OpenSSL's per-thread state before the stream closes: a consumer that sees the end may
            // let the process exit before this thread has finished.
            OPENSSL_thread_stop();
        });
    if (!started) fallback.send(fail(AppError::from_io(started.error())));
    return std::move(receiver);
}

}  // namespace quillmere_core::adapters
