#include "core/adapters/fixed_size_chunker.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

void report_failure(Sender& sender, const std::filesystem::path& path, const std::error_code& error) {
    foundation::log::error(kFixedSizeChunkerLogTarget, "Failed to read file for chunking",
                           {{"path", path}, {"error", error.message()}});
    sender.send(fail(AppError::from_io(error)));  // lost if the receiver is gone
}

void read_chunks(const std::filesystem::path& path, std::size_t chunk_size, Sender& sender) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return report_failure(sender, path, last_error());
    FileHandle file(fd);

    const std::size_t read_size = std::min(chunk_size, FixedSizeChunker::kMaxReadBytes);
    for (std::uint32_t index = 0;; ++index) {
        // Sized to what one read can deliver, so a shortened buffer never pins unused capacity.
        std::vector<std::uint8_t> buffer(read_size);
        ssize_t n = 0;
        do {
            n = ::read(file.get(), buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return report_failure(sender, path, last_error());
        if (n == 0) return;  // end of file: dropping the sender closes the stream
        buffer.resize(static_cast<std::size_t>(n));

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
}

}  // namespace

ports::ChunkStream FixedSizeChunker::stream_chunks(std::filesystem::path path) const {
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
        "qm-chunker", [path = std::move(path), size = chunk_size, tx = std::move(sender)]() mutable {
            Sender owned = std::move(tx);
            read_chunks(path, size, owned);
            // Free OpenSSL's per-thread state before the stream closes: a consumer that sees the end may
            // let the process exit before this thread has finished.
            OPENSSL_thread_stop();
        });
    if (!started) fallback.send(fail(AppError::from_io(started.error())));
    return std::move(receiver);
}

}  // namespace quillmere_core::adapters
