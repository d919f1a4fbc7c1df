#include "core/adapters/fixed_size_chunker.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "core/domain/crypto.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/log/log.hpp"

namespace quillmere_core::adapters {
namespace {

using Sender = foundation::Sender<ports::ChunkItem>;

std::error_code last_error() {
    return {errno, std::system_category()};
}

AppError logged(const std::filesystem::path& path, AppError error) {
    foundation::log::error(kFixedSizeChunkerLogTarget, "Failed to read file for chunking",
                           {{"path", path}, {"error", error.message()}});
    return error;
}

FileIdentity identity_of(const struct stat& st) {
    using namespace std::chrono;
    return {static_cast<std::uint64_t>(st.st_size),
            foundation::time::Timestamp(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec))};
}

foundation::time::Timestamp ctime_of(const struct stat& st) {
    using namespace std::chrono;
    return foundation::time::Timestamp(seconds(st.st_ctim.tv_sec) + nanoseconds(st.st_ctim.tv_nsec));
}

AppError file_changed() {
    return AppError::internal(std::string(kFileChangedMessage));
}

// Opens without blocking (a FIFO would wait for a writer) and accepts only a regular file, judged
// through the descriptor so that nothing swapped in after the check is read.
Result<int> open_regular(const std::filesystem::path& path, bool follow_links, struct stat& st) {
    int fd = -1;
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(AppError::from_io(last_error()));
    if (::fstat(fd, &st) != 0) {
        const auto error = last_error();
        ::close(fd);
        return fail(AppError::from_io(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode))
            return fail(AppError::from_io(std::error_code(EISDIR, std::system_category())));
        return fail(AppError::from_io(std::error_code(EINVAL, std::system_category()), "Not a regular file"));
    }
    // Reads of a regular file never block; clearing the flag keeps them plain. Of the flags it opened
    // with, O_NONBLOCK is the only one that F_SETFL changes, so none need reading first.
    (void)::fcntl(fd, F_SETFL, 0);
    return fd;
}

}  // namespace

Result<ChunkReader> ChunkReader::open(const std::filesystem::path& path, std::size_t chunk_size,
                                      const ChunkReadOptions& options) {
    // A read of zero bytes would look like the end of the file and silently drop its content.
    if (chunk_size == 0) return fail(AppError::internal("Invalid chunk size 0"));
    struct stat before {};
    auto fd = open_regular(path, options.follow_links, before);
    if (!fd) return fail(logged(path, std::move(fd.error())));
    ChunkReader reader(path, *fd, std::min(chunk_size, FixedSizeChunker::kMaxReadBytes), identity_of(before),
                       ctime_of(before));
    if (options.expected && *options.expected != reader.opened_) return fail(logged(path, file_changed()));
    return reader;
}

ChunkReader::ChunkReader(ChunkReader&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      read_size_(other.read_size_),
      opened_(other.opened_),
      opened_ctime_(other.opened_ctime_),
      total_(other.total_),
      index_(other.index_),
      finished_(other.finished_) {}

ChunkReader::~ChunkReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t ChunkReader::next_buffer_size() const {
    const std::uint64_t left = total_ < opened_.size ? opened_.size - total_ : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(left, 1, read_size_));
}

Result<std::optional<model::Chunk>> ChunkReader::failed(AppError error) {
    finished_ = true;
    return fail(logged(path_, std::move(error)));
}

Result<std::optional<model::Chunk>> ChunkReader::next() {
    if (finished_) return std::optional<model::Chunk>();
    std::vector<std::uint8_t> buffer(next_buffer_size());
    ssize_t n = 0;
    do {
        n = ::read(fd_, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failed(AppError::from_io(last_error()));
    if (n > 0 && total_ >= opened_.size) return failed(file_changed());  // it grew after opening
    if (n == 0) {
        // End of file. Only a file that held still gives a stream without an error item.
        finished_ = true;
        struct stat after {};
        if (::fstat(fd_, &after) != 0) return failed(AppError::from_io(last_error()));
        if (identity_of(after) != opened_ || ctime_of(after) != opened_ctime_ || total_ != opened_.size)
            return failed(file_changed());
        return std::optional<model::Chunk>();
    }
    buffer.resize(static_cast<std::size_t>(n));
    total_ += static_cast<std::uint64_t>(n);

    model::Chunk chunk;
    chunk.hash = domain::crypto::sha256(buffer);
    chunk.index = index_++;
    chunk.size = static_cast<std::uint32_t>(buffer.size());
    chunk.data = std::move(buffer);
    return std::optional<model::Chunk>(std::move(chunk));
}

ports::ChunkStream FixedSizeChunker::stream_chunks(std::filesystem::path path) const {
    return stream_chunks(std::move(path), ChunkReadOptions{});
}

ports::ChunkStream FixedSizeChunker::stream_chunks(std::filesystem::path path,
                                                   ChunkReadOptions options) const {
    auto [sender, receiver] = foundation::make_channel<ports::ChunkItem>(kChannelCapacity);
    if (chunk_size == 0) {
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
            auto reader = ChunkReader::open(path, size, options);
            if (!reader) {
                owned.send(fail(std::move(reader.error())));  // lost if the receiver is gone
            } else {
                for (;;) {
                    auto item = reader->next();
                    if (!item) {
                        owned.send(fail(std::move(item.error())));
                        break;
                    }
                    if (!*item) break;                          // dropping the sender closes the stream
                    if (!owned.send(std::move(**item))) break;  // the consumer stopped early: not an error
                }
            }
            // Free OpenSSL's per-thread state before the stream closes: a consumer that sees the end may
            // let the process exit before this thread has finished.
            OPENSSL_thread_stop();
        });
    if (!started) fallback.send(fail(AppError::from_io(started.error())));
    return std::move(receiver);
}

}  // namespace quillmere_core::adapters
