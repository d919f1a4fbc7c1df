#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"

namespace quillmere_core::adapters::storage {

// The settings fields mirror the SFTP credential record one for one, so that a factory can copy the
// record across field by field. Secrets (password, private key, passphrase) are never printed: these
// types have no stream operator or formatter on purpose; `describe` gives a safe one-line form.
enum class SftpHostKeyPolicy { Strict, TrustOnFirstUse };

struct SftpPasswordAuth {
    std::string password;
};

struct SftpPrivateKeyAuth {
    std::string private_key_pem;
    std::optional<std::string> passphrase;
};

using SftpAuthConfig = std::variant<SftpPasswordAuth, SftpPrivateKeyAuth>;

// How long each phase of a connection may take. Settings rather than constants so that tests of the
// time limits do not take minutes.
struct SftpTimeLimits {
    // Name resolution, TCP connection, identification exchange and the first key exchange.
    std::chrono::milliseconds connect{std::chrono::seconds(15)};
    // Key decoding and the authentication exchange.
    std::chrono::milliseconds authenticate{std::chrono::seconds(30)};
    // Every blocking wait once authenticated: each SFTP request, and the silence after which the
    // session is given up.
    std::chrono::milliseconds request{std::chrono::seconds(60)};
};

struct SftpSettings {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    SftpAuthConfig auth;
    std::string remote_root_path;
    // Carried unchanged; the connection's host-key mode is chosen by the caller, not by this field.
    SftpHostKeyPolicy host_key_policy = SftpHostKeyPolicy::Strict;
    // The server fingerprint the user confirmed ("SHA256:" and 43 Base64 characters).
    std::optional<std::string> known_host_key;

    SftpTimeLimits time_limits{};
};

// A one-line description without any secret, for diagnostics.
std::string describe(const SftpSettings& settings);

// How a connection treats the server's host key.
enum class HostKeyMode {
    // Accept only a key whose fingerprint equals `known_host_key`; without one, refuse every server.
    Verify,
    // The set-up's connection test: with a `known_host_key`, exactly as Verify. Without one, accept the
    // key only to record its fingerprint, and stop before any credential is sent.
    Capture,
};

struct TestSftpConnectionResponse {
    std::string host_key_fingerprint;
    bool root_exists = false;
    bool root_writable = false;
    // False when the server cannot sync a file (no fsync@openssh.com): a backup there is complete once
    // the server has the bytes, not once they are on its disk.
    bool syncs_writes = false;

    bool operator==(const TestSftpConnectionResponse&) const = default;
};

namespace sftp {
class SftpConnection;
}

// Objects as files below a remote folder of an SFTP server. Holds only its settings and the normalised
// root; every operation opens its own connection and releases it before returning.
class SftpStorageAdaptor final : public ports::StoragePort {
  public:
    // Normalises the remote folder, then checks the settings. Never connects.
    static Result<SftpStorageAdaptor> create(SftpSettings settings);

    // Checks a destination before it is saved. Without a confirmed fingerprint it only captures the
    // server's fingerprint (root_exists and root_writable false); with one it connects for real,
    // makes sure the folder exists, writes and removes a probe file, and says whether the server can
    // sync what is written.
    static Result<TestSftpConnectionResponse> test_connection(SftpSettings settings);

    Result<sftp::SftpConnection> connect(HostKeyMode mode) const;

    Result<void> put(const ports::ObjectKey& key, std::vector<std::uint8_t> data) override;
    Result<std::vector<std::uint8_t>> get(const ports::ObjectKey& key) override;
    Result<void> delete_(const ports::ObjectKey& key) override;
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey& prefix) override;
    Result<bool> exists(const ports::ObjectKey& key) override;

    const SftpSettings& settings() const { return settings_; }
    const std::string& root() const { return root_; }

  private:
    SftpStorageAdaptor(SftpSettings settings, std::string root)
        : settings_(std::move(settings)), root_(std::move(root)) {}

    SftpSettings settings_;
    std::string root_;
};

}  // namespace quillmere_core::adapters::storage
