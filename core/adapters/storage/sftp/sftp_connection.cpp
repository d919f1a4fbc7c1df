#include "core/adapters/storage/sftp/sftp_connection.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "foundation/encoding/encoding.hpp"

namespace quillmere_core::adapters::storage::sftp {

namespace {

using Clock = std::chrono::steady_clock;

// Host-key and user-key signature algorithms: everything libssh offers except "ssh-rsa", which
// signs with SHA-1. RSA keys still work, through rsa-sha2-512 and rsa-sha2-256.
constexpr const char* kSignatureAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";

// Blocking reads beyond this size gain nothing; OpenSSH's server caps requests near 256 KiB.
constexpr std::size_t kIoBlock = 32 * 1024;

std::string ssh_error_text(ssh_session session) {
    const char* text = ssh_get_error(session);
    return text != nullptr ? std::string(text) : std::string();
}

// Waits until the session's socket may have something to read, at most until `deadline` and at
// most a short slice, so that non-blocking handshakes also make progress while writing.
void wait_for_socket(ssh_session session, Clock::time_point deadline) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int slice = static_cast<int>(std::clamp<std::int64_t>(remaining.count(), 0, 20));
    const int fd = ssh_get_fd(session);
    if (fd >= 0) {
        pollfd entry{fd, POLLIN, 0};
        ::poll(&entry, 1, slice);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
}

// Refuses to prompt: libssh and OpenSSL would otherwise ask on the terminal for the passphrase of an
// encrypted key given without one.
int refuse_passphrase_prompt(const char*, char*, size_t, int, int, void*) {
    return -1;
}

void set_timeout(ssh_session session, std::chrono::milliseconds limit) {
    long seconds = static_cast<long>(limit.count() / 1000);
    long micros = static_cast<long>((limit.count() % 1000) * 1000);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &micros);
}

struct KeyGuard {
    ssh_key key = nullptr;
    ~KeyGuard() {
        if (key != nullptr) ssh_key_free(key);
    }
};

// libssh's key decoder reports why it refused a key only through its log, whose callback and level
// are per thread: they are taken over for the one decoding and put back afterwards.
class DecoderLog {
  public:
    DecoderLog()
        : callback_(ssh_get_log_callback()), userdata_(ssh_get_log_userdata()), level_(ssh_get_log_level()) {
        ssh_set_log_userdata(this);
        ssh_set_log_callback(&DecoderLog::record);
        ssh_set_log_level(SSH_LOG_WARN);
    }
    ~DecoderLog() {
        ssh_set_log_level(level_);
        ssh_set_log_callback(callback_);
        ssh_set_log_userdata(userdata_);
    }
    DecoderLog(const DecoderLog&) = delete;
    DecoderLog& operator=(const DecoderLog&) = delete;

    // The decoder's last complaint, without the function name libssh puts before it.
    const std::string& last() const { return last_; }

  private:
    static void record(int priority, const char* function, const char* buffer, void* userdata) {
        if (priority > SSH_LOG_WARN || buffer == nullptr || userdata == nullptr) return;
        std::string_view text(buffer);
        if (function != nullptr) {
            const std::string prefix = std::string(function) + ": ";
            if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
        }
        static_cast<DecoderLog*>(userdata)->last_ = std::string(text);
    }

    ssh_logging_callback callback_;
    void* userdata_;
    int level_;
    std::string last_;
};

AppError private_key_unreadable(std::string decoder_text, const std::optional<std::string>& passphrase) {
    // The decoder never quotes key material, but nothing of the passphrase may reach a text either.
    if (decoder_text.empty() ||
        (passphrase && !passphrase->empty() && decoder_text.find(*passphrase) != std::string::npos)) {
        decoder_text =
            "the key is malformed, needs a passphrase that is missing or wrong, or has an unsupported format";
    }
    return AppError::validation(fmt::format("SFTP private key could not be read: {}", decoder_text),
                                ErrorSource{"ssh", decoder_text});
}

Result<void> authenticate(ssh_session session, const SftpSettings& settings, Clock::time_point deadline) {
    KeyGuard key;
    if (const auto* pk = std::get_if<SftpPrivateKeyAuth>(&settings.auth)) {
        const char* passphrase = pk->passphrase ? pk->passphrase->c_str() : nullptr;
        std::string decoder_text;
        int imported = SSH_ERROR;
        {
            const DecoderLog decoder;
            // The decoder quotes the oldest error queued on this thread: one left by earlier TLS work
            // would stand in for the key's own.
            ERR_clear_error();
            imported = ssh_pki_import_privkey_base64(pk->private_key_pem.c_str(), passphrase,
                                                     refuse_passphrase_prompt, nullptr, &key.key);
            decoder_text = decoder.last();
        }
        if (imported != SSH_OK || key.key == nullptr) {
            return fail(private_key_unreadable(std::move(decoder_text), pk->passphrase));
        }
    }
    int rc = SSH_AUTH_ERROR;
    while (true) {
        if (const auto* pw = std::get_if<SftpPasswordAuth>(&settings.auth)) {
            rc = ssh_userauth_password(session, nullptr, pw->password.c_str());
        } else {
            rc = ssh_userauth_publickey(session, nullptr, key.key);
        }
        if (rc != SSH_AUTH_AGAIN) break;
        if (Clock::now() >= deadline) return fail(AppError::network("SFTP authentication timed out"));
        wait_for_socket(session, deadline);
    }
    switch (rc) {
        case SSH_AUTH_SUCCESS:
            return {};
        case SSH_AUTH_DENIED:
        case SSH_AUTH_PARTIAL:
            return fail(AppError::permission_denied("SFTP authentication failed"));
        default: {
            const std::string text = ssh_error_text(session);
            return fail(AppError::permission_denied(fmt::format("SFTP authentication failed: {}", text),
                                                    ErrorSource{"ssh", text}));
        }
    }
}

AppError unreachable(const SftpClientError& error) {
    const std::string text = error.to_string();
    return AppError::network(fmt::format("SFTP server not reachable: {}", text), ErrorSource{"ssh", text});
}

}  // namespace

std::string SftpClientError::to_string() const {
    return kind == Kind::HostKey ? fmt::format("failed to encode SFTP host key: {}", text) : text;
}

std::string fingerprint_of_key_blob(std::span<const std::uint8_t> blob) {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(blob.data(), blob.size(), digest, &length, EVP_sha256(), nullptr);
    return "SHA256:" +
           foundation::encoding::base64_encode_unpadded(std::span<const std::uint8_t>(digest, length));
}

std::expected<std::string, SftpClientError> host_key_fingerprint(ssh_key key) {
    // libssh exposes the key's wire encoding only as Base64 text.
    char* text = nullptr;
    if (key == nullptr || ssh_pki_export_pubkey_base64(key, &text) != SSH_OK || text == nullptr) {
        return std::unexpected(
            SftpClientError{SftpClientError::Kind::HostKey, "the key has no wire encoding"});
    }
    auto blob = foundation::encoding::base64_decode(text);
    ssh_string_free_char(text);
    if (!blob) return std::unexpected(SftpClientError{SftpClientError::Kind::HostKey, blob.error()});
    return fingerprint_of_key_blob(*blob);
}

HostKeyDecision accept_server_key(const std::optional<std::string>& known_host_key, HostKeyMode mode,
                                  const std::string& fingerprint) {
    if (known_host_key)
        return *known_host_key == fingerprint ? HostKeyDecision::Accept : HostKeyDecision::Reject;
    return mode == HostKeyMode::Capture ? HostKeyDecision::Accept : HostKeyDecision::Reject;
}

RequestWatchdog::RequestWatchdog(int fd, std::chrono::milliseconds limit)
    : fd_(fd), limit_(limit), thread_([this](std::stop_token stop) { run(stop); }) {}

RequestWatchdog::~RequestWatchdog() {
    thread_.request_stop();
    thread_.join();
}

void RequestWatchdog::arm() {
    {
        std::lock_guard lock(mutex_);
        deadline_ = Clock::now() + limit_;
    }
    changed_.notify_all();
}

void RequestWatchdog::disarm() {
    {
        std::lock_guard lock(mutex_);
        deadline_.reset();
    }
    changed_.notify_all();
}

bool RequestWatchdog::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

void RequestWatchdog::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (!deadline_) {
            changed_.wait(lock, stop, [&] { return deadline_.has_value(); });
            continue;
        }
        const auto deadline = *deadline_;
        if (changed_.wait_until(lock, stop, deadline, [&] { return deadline_ != deadline; })) continue;
        if (stop.stop_requested()) break;
        fired_ = true;
        deadline_.reset();
        // Fails the pending read; the connection is unusable afterwards, as a timed-out one should be.
        ::shutdown(fd_, SHUT_RDWR);
    }
}

SftpConnection::SftpConnection(SftpConnection&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      channel_(std::exchange(other.channel_, nullptr)),
      sftp_(std::exchange(other.sftp_, nullptr)),
      fingerprint_(std::move(other.fingerprint_)),
      syncs_files_(other.syncs_files_),
      watchdog_(std::move(other.watchdog_)) {}

SftpConnection& SftpConnection::operator=(SftpConnection&& other) noexcept {
    if (this != &other) {
        release();
        session_ = std::exchange(other.session_, nullptr);
        channel_ = std::exchange(other.channel_, nullptr);
        sftp_ = std::exchange(other.sftp_, nullptr);
        fingerprint_ = std::move(other.fingerprint_);
        syncs_files_ = other.syncs_files_;
        watchdog_ = std::move(other.watchdog_);
    }
    return *this;
}

SftpConnection::~SftpConnection() {
    release();
}

void SftpConnection::release() noexcept {
    watchdog_.reset();
    if (sftp_ != nullptr) {
        sftp_free(sftp_);  // also frees the channel it took over
        sftp_ = nullptr;
        channel_ = nullptr;
    }
    if (channel_ != nullptr) {
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (session_ != nullptr) {
        ssh_free(session_);  // closes the socket
        session_ = nullptr;
    }
}

SftpFailure SftpConnection::last_failure() const {
    if (watchdog_ != nullptr && watchdog_->fired()) return {"Timeout", std::nullopt};
    const std::string text = ssh_error_text(session_);
    if (ssh_get_error_code(session_) == SSH_REQUEST_DENIED && sftp_ != nullptr) {
        for (std::string_view prefix : {"SFTP server: ", "SFTP server : "}) {
            if (text.starts_with(prefix)) {
                const auto code = static_cast<unsigned>(sftp_get_error(sftp_));
                return {fmt::format("{}: {}", sftp_status_name(code), text.substr(prefix.size())), code};
            }
        }
    }
    if (!ssh_is_connected(session_) || channel_ == nullptr || ssh_channel_is_eof(channel_) != 0) {
        return {fmt::format("I/O: {}", text.empty() ? "the SSH channel was closed" : text), std::nullopt};
    }
    return {text, std::nullopt};
}

std::expected<RemoteAttributes, SftpFailure> SftpConnection::stat(const std::string& path) {
    const Watch watched = watch();
    sftp_attributes attributes = sftp_stat(sftp_, path.c_str());
    if (attributes == nullptr) return std::unexpected(last_failure());
    RemoteAttributes out{attributes->type == SSH_FILEXFER_TYPE_DIRECTORY, attributes->size, std::nullopt};
    if ((attributes->flags & SSH_FILEXFER_ATTR_ACMODTIME) != 0) out.modified = attributes->mtime;
    sftp_attributes_free(attributes);
    return out;
}

std::expected<bool, SftpFailure> SftpConnection::exists(const std::string& path) {
    auto attributes = stat(path);
    if (attributes) return true;
    if (attributes.error().status == SSH_FX_NO_SUCH_FILE) return false;
    return std::unexpected(attributes.error());
}

std::expected<void, SftpFailure> SftpConnection::mkdir(const std::string& path) {
    const Watch watched = watch();
    // 0777 is what the server applies when a request carries no attributes; libssh always sends them.
    if (sftp_mkdir(sftp_, path.c_str(), 0777) != 0) return std::unexpected(last_failure());
    return {};
}

std::expected<void, SftpFailure> SftpConnection::rename(const std::string& from, const std::string& to) {
    const Watch watched = watch();
    if (sftp_rename(sftp_, from.c_str(), to.c_str()) != 0) return std::unexpected(last_failure());
    return {};
}

std::expected<void, SftpFailure> SftpConnection::remove(const std::string& path) {
    const Watch watched = watch();
    if (sftp_unlink(sftp_, path.c_str()) != 0) return std::unexpected(last_failure());
    return {};
}

std::expected<std::vector<std::string>, SftpFailure> SftpConnection::read_dir(const std::string& path) {
    Watch watched = watch();
    sftp_dir dir = sftp_opendir(sftp_, path.c_str());
    if (dir == nullptr) return std::unexpected(last_failure());
    std::vector<std::string> names;
    while (true) {
        watched.restart();
        sftp_attributes entry = sftp_readdir(sftp_, dir);
        if (entry == nullptr) break;
        if (entry->name != nullptr) names.emplace_back(entry->name);
        sftp_attributes_free(entry);
    }
    if (sftp_dir_eof(dir) == 0) {
        SftpFailure failure = last_failure();
        sftp_closedir(dir);
        return std::unexpected(std::move(failure));
    }
    watched.restart();
    if (sftp_closedir(dir) != 0) return std::unexpected(last_failure());
    return names;
}

std::expected<std::vector<std::uint8_t>, SftpFailure> SftpConnection::read_file(const std::string& path,
                                                                                std::size_t max_bytes) {
    Watch watched = watch();
    sftp_file file = sftp_open(sftp_, path.c_str(), O_RDONLY, 0);
    if (file == nullptr) return std::unexpected(last_failure());
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> block(kIoBlock);
    while (true) {
        watched.restart();
        const ssize_t n = sftp_read(file, block.data(), block.size());
        if (n < 0) {
            SftpFailure failure = last_failure();
            sftp_close(file);
            return std::unexpected(std::move(failure));
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > max_bytes - data.size()) {
            sftp_close(file);
            return std::unexpected(SftpFailure{fmt::format("file larger than {} bytes", max_bytes), {}});
        }
        data.insert(data.end(), block.begin(), block.begin() + n);
    }
    watched.restart();
    if (sftp_close(file) != 0) return std::unexpected(last_failure());
    return data;
}

std::expected<std::string, SftpFailure> SftpConnection::canonicalize(const std::string& path) {
    const Watch watched = watch();
    char* resolved = sftp_canonicalize_path(sftp_, path.c_str());
    if (resolved == nullptr) return std::unexpected(last_failure());
    std::string out(resolved);
    ssh_string_free_char(resolved);
    return out;
}

Result<void> SftpConnection::write_file(const std::string& path, std::span<const std::uint8_t> data) {
    Watch watched = watch();
    // 0666 is the server's default when a request carries no attributes; libssh always sends them.
    sftp_file file = sftp_open(sftp_, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (file == nullptr) return fail(map_sftp_error(last_failure(), "failed to open SFTP file for writing"));
    std::size_t written = 0;
    while (written < data.size()) {
        watched.restart();
        const std::size_t count = std::min(kIoBlock, data.size() - written);
        const ssize_t n = sftp_write(file, data.data() + written, count);
        if (n <= 0) {
            const SftpFailure failure =
                n == 0 ? SftpFailure{"I/O: write made no progress", std::nullopt} : last_failure();
            sftp_close(file);
            return fail(AppError::network(fmt::format("failed to write SFTP file: {}", failure.text),
                                          ErrorSource{"io", failure.text}));
        }
        written += static_cast<std::size_t>(n);
    }
    // Every write above was acknowledged by the server, so nothing is buffered here; the server's own
    // cache is synced where it offers that, so that a put that returned is on its disk.
    watched.restart();
    if (syncs_files_ && sftp_fsync(file) != 0) {
        const SftpFailure failure = last_failure();
        sftp_close(file);
        return fail(AppError::network(fmt::format("failed to sync SFTP file: {}", failure.text),
                                      ErrorSource{"io", failure.text}));
    }
    watched.restart();
    if (sftp_close(file) != 0) {
        const SftpFailure failure = last_failure();
        return fail(AppError::network(fmt::format("failed to close SFTP file: {}", failure.text),
                                      ErrorSource{"io", failure.text}));
    }
    return {};
}

Result<void> SftpConnection::create_dir_all(const std::string& directory) {
    auto normalised = normalize_root_path(directory);
    if (!normalised) return fail(normalised.error());
    if (*normalised == "/") return {};
    if (auto present = exists(*normalised); present && *present) return {};

    std::string level;
    std::string_view rest(*normalised);
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        if (rest.empty()) break;
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        level += "/";
        level += segment;
        if (auto present = exists(level); present && *present) continue;
        if (auto made = mkdir(level); !made && !is_already_exists_error(made.error())) {
            return fail(map_sftp_error(made.error(), "failed to create SFTP directory"));
        }
    }
    return {};
}

Result<SftpConnection> connect(const SftpSettings& settings, HostKeyMode mode) {
    SftpConnection connection;
    connection.session_ = ssh_new();
    if (connection.session_ == nullptr) return fail(AppError::internal("failed to create an SSH session"));
    ssh_session session = connection.session_;

    // Host first, user after: the host option would take a "user@" part as the user name.
    const unsigned int port = settings.port;
    const bool no = false;
    const int quiet = SSH_LOG_NOLOG;
    if (ssh_options_set(session, SSH_OPTIONS_HOST, settings.host.c_str()) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_PORT, &port) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_USER, settings.username.c_str()) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, kSignatureAlgorithms) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kSignatureAlgorithms) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &quiet) != SSH_OK) {
        return fail(unreachable(SftpClientError{SftpClientError::Kind::Ssh, ssh_error_text(session)}));
    }

    // Non-blocking, so that the whole handshake is bounded by one deadline rather than per wait.
    ssh_set_blocking(session, 0);
    const auto connect_deadline = Clock::now() + settings.time_limits.connect;
    int rc = SSH_ERROR;
    while ((rc = ssh_connect(session)) == SSH_AGAIN) {
        if (Clock::now() >= connect_deadline) return fail(AppError::network("SFTP connection timed out"));
        wait_for_socket(session, connect_deadline);
    }
    if (rc != SSH_OK) {
        return fail(unreachable(SftpClientError{SftpClientError::Kind::Ssh, ssh_error_text(session)}));
    }

    // The key decision comes before any credential leaves this machine.
    KeyGuard server_key;
    if (ssh_get_server_publickey(session, &server_key.key) != SSH_OK) {
        return fail(unreachable(SftpClientError{SftpClientError::Kind::HostKey, ssh_error_text(session)}));
    }
    auto fingerprint = host_key_fingerprint(server_key.key);
    if (!fingerprint) return fail(unreachable(fingerprint.error()));
    if (accept_server_key(settings.known_host_key, mode, *fingerprint) == HostKeyDecision::Reject) {
        return fail(unreachable(SftpClientError{SftpClientError::Kind::Ssh, "Unknown server key"}));
    }
    connection.fingerprint_ = std::move(*fingerprint);
    if (!settings.known_host_key) return connection;  // a capture: the user has not confirmed this key yet

    if (auto authenticated =
            authenticate(session, settings, Clock::now() + settings.time_limits.authenticate);
        !authenticated) {
        return fail(authenticated.error());
    }

    ssh_set_blocking(session, 1);
    set_timeout(session, settings.time_limits.request);
    connection.watchdog_ =
        std::make_unique<RequestWatchdog>(ssh_get_fd(session), settings.time_limits.request);

    connection.channel_ = ssh_channel_new(session);
    if (connection.channel_ == nullptr || ssh_channel_open_session(connection.channel_) != SSH_OK) {
        const std::string text = ssh_error_text(session);
        return fail(AppError::network(fmt::format("failed to open SFTP session channel: {}", text),
                                      ErrorSource{"ssh", text}));
    }
    if (ssh_channel_request_subsystem(connection.channel_, "sftp") != SSH_OK) {
        const std::string text = ssh_error_text(session);
        if (ssh_is_connected(session) && ssh_channel_is_open(connection.channel_)) {
            // The server answered and refused: there is no SFTP service for this account.
            return fail(map_sftp_error(SftpFailure{fmt::format("I/O: {}", text), std::nullopt},
                                       "failed to start SFTP session"));
        }
        return fail(
            AppError::network(fmt::format("SFTP subsystem unavailable: {}", text), ErrorSource{"ssh", text}));
    }
    connection.sftp_ = sftp_new_channel(session, connection.channel_);
    if (connection.sftp_ == nullptr) return fail(AppError::internal("failed to create an SFTP session"));
    // The channel now belongs to the SFTP session; release() frees it through sftp_free.
    {
        const SftpConnection::Watch watched = connection.watch();
        if (sftp_init(connection.sftp_) != SSH_OK) {
            return fail(map_sftp_error(connection.last_failure(), "failed to start SFTP session"));
        }
    }
    connection.syncs_files_ = sftp_extension_supported(connection.sftp_, "fsync@openssh.com", "1") != 0;
    if (connection.fingerprint_.empty()) return fail(AppError::internal("SFTP host key was not captured"));
    return connection;
}

}  // namespace quillmere_core::adapters::storage::sftp
