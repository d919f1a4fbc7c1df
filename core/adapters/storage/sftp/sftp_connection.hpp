#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/adapters/storage/sftp/sftp_paths.hpp"
#include "core/adapters/storage/sftp/sftp_storage_adaptor.hpp"
#include "core/domain/error.hpp"

// One SSH connection with its SFTP session, opened for one operation, over libssh.
namespace quillmere_core::adapters::storage::sftp {

// A failure of the SSH layer while connecting.
struct SftpClientError {
    enum class Kind { Ssh, HostKey };
    Kind kind = Kind::Ssh;
    std::string text;

    std::string to_string() const;
};

// "SHA256:" and the unpadded standard Base64 of SHA-256 over the key's SSH wire encoding.
std::string fingerprint_of_key_blob(std::span<const std::uint8_t> blob);
std::expected<std::string, SftpClientError> host_key_fingerprint(ssh_key key);

enum class HostKeyDecision { Accept, Reject };
// Exact comparison: no trimming, no case folding, no other fingerprint form.
HostKeyDecision accept_server_key(const std::optional<std::string>& known_host_key, HostKeyMode mode,
                                  const std::string& fingerprint);

struct RemoteAttributes {
    bool is_directory = false;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;  // seconds since the epoch, when the server says
};

// Bounds each blocking request: libssh's SFTP layer keeps waiting on a silent server whatever the
// session's time-out says, so on expiry the socket is shut down, which fails the pending request.
class RequestWatchdog {
  public:
    RequestWatchdog(int fd, std::chrono::milliseconds limit);
    ~RequestWatchdog();
    RequestWatchdog(const RequestWatchdog&) = delete;
    RequestWatchdog& operator=(const RequestWatchdog&) = delete;

    void arm();
    void disarm();
    bool fired() const;

  private:
    void run(std::stop_token stop);

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool fired_ = false;
    int fd_;
    std::chrono::milliseconds limit_;
    std::jthread thread_;  // last: starts after the members it reads
};

class SftpConnection {
  public:
    SftpConnection(SftpConnection&& other) noexcept;
    SftpConnection& operator=(SftpConnection&& other) noexcept;
    SftpConnection(const SftpConnection&) = delete;
    SftpConnection& operator=(const SftpConnection&) = delete;
    ~SftpConnection();

    const std::string& host_key_fingerprint() const { return fingerprint_; }
    // False only for a capture: the server's key was recorded and nothing was authenticated.
    bool is_ready() const { return sftp_ != nullptr; }

    // SSH_FXP_STAT (follows links).
    std::expected<RemoteAttributes, SftpFailure> stat(const std::string& path);
    // A stat that counts a "no such file" status as absent.
    std::expected<bool, SftpFailure> exists(const std::string& path);
    std::expected<void, SftpFailure> mkdir(const std::string& path);
    std::expected<void, SftpFailure> rename(const std::string& from, const std::string& to);
    std::expected<void, SftpFailure> remove(const std::string& path);
    // Entry names in the server's order, "." and ".." included.
    std::expected<std::vector<std::string>, SftpFailure> read_dir(const std::string& path);
    // The whole file, or a failure once it passes `max_bytes` (read no further).
    std::expected<std::vector<std::uint8_t>, SftpFailure> read_file(const std::string& path,
                                                                    std::size_t max_bytes);
    // SSH_FXP_REALPATH: the path with links and dot segments resolved.
    std::expected<std::string, SftpFailure> canonicalize(const std::string& path);

    // True when the server offers fsync@openssh.com, so that write_file can sync what it wrote.
    bool syncs_files() const { return syncs_files_; }
    // Open with write, create and truncate, write everything, sync where the server can, close.
    Result<void> write_file(const std::string& path, std::span<const std::uint8_t> data);
    // Creates `directory` and its missing ancestors, one level at a time.
    Result<void> create_dir_all(const std::string& directory);

  private:
    friend Result<SftpConnection> connect(const SftpSettings& settings, HostKeyMode mode);
    SftpConnection() = default;
    void release() noexcept;
    SftpFailure last_failure() const;

    // Arms the watchdog for one request and disarms it when it goes out of scope.
    class Watch {
      public:
        explicit Watch(RequestWatchdog* watchdog) : watchdog_(watchdog) {
            if (watchdog_ != nullptr) watchdog_->arm();
        }
        ~Watch() {
            if (watchdog_ != nullptr) watchdog_->disarm();
        }
        void restart() {
            if (watchdog_ != nullptr) watchdog_->arm();
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

      private:
        RequestWatchdog* watchdog_;
    };
    Watch watch() { return Watch(watchdog_.get()); }

    ssh_session session_ = nullptr;
    ssh_channel channel_ = nullptr;  // freed by sftp_free once an SFTP session has taken it over
    sftp_session sftp_ = nullptr;
    std::string fingerprint_;
    bool syncs_files_ = false;
    std::unique_ptr<RequestWatchdog> watchdog_;
};

// Connects, decides on the host key, authenticates and starts SFTP. In Capture mode without a
// confirmed key it returns after the key exchange with only the fingerprint (is_ready() false).
Result<SftpConnection> connect(const SftpSettings& settings, HostKeyMode mode);

}  // namespace quillmere_core::adapters::storage::sftp
