#pragma once

#include <optional>
#include <string>

#include "api_types/remote_storage.hpp"
#include "core/adapters/storage/sftp/sftp_storage_adaptor.hpp"

// The OpenSSH server that scripts/test starts (testing/peers/sshd_start.sh), as the tests see it
// through the QM_SFTP_* environment variables.
namespace quillmere_testing {

struct SftpPeer {
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint;  // the oracle: what ssh-keygen -l -E sha256 printed for the host key
    std::string host_public_key_file;
    std::string data_dir;  // a local directory the server's accounts share; tests make roots below it
    std::string key_user;  // root, with the ed25519, RSA and encrypted keys authorised
    std::string ed25519_key_pem;
    std::string rsa_key_pem;
    std::string encrypted_key_pem;
    std::string encrypted_key_passphrase;
    std::string password_user;  // unprivileged
    std::string password;
    std::string nosftp_user;  // the ed25519 key gets in, but SFTP is replaced by a command that exits
    std::string sshd_log;

    // Settings for the key user with the ed25519 key and the confirmed fingerprint.
    quillmere_core::adapters::storage::SftpSettings key_settings(const std::string& remote_root) const;
    // Settings for the unprivileged user with its password and the confirmed fingerprint.
    quillmere_core::adapters::storage::SftpSettings password_settings(const std::string& remote_root) const;
    // The key user's settings as a storage's sealed record holds them.
    api_types::remote_storage::SftpCredentials key_credentials(const std::string& remote_root) const;
};

// Empty when the variables are absent (the test binary was run outside scripts/test).
std::optional<SftpPeer> sftp_peer_from_env();

// A fresh directory below the peer's data directory, named after `label`, unique per call.
std::string fresh_remote_dir(const SftpPeer& peer, const std::string& area, const std::string& label);

std::string read_text_file(const std::string& path);

}  // namespace quillmere_testing
