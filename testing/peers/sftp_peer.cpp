/*
 * Gathers the facts about a test SFTP server from environment variables into one SftpPeer, and
 * turns that into the settings or credentials a test connects with. Host, port and fingerprint
 * file decide whether there is a peer at all; the other variables may be missing without making it
 * absent. Key material is read from files once, when the peer is built, so later changes to those
 * files are not seen.
 */
#include "testing/peers/sftp_peer.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillmere_testing {

using quillmere_core::adapters::storage::SftpPasswordAuth;
using quillmere_core::adapters::storage::SftpPrivateKeyAuth;
using quillmere_core::adapters::storage::SftpSettings;

namespace {
const char* env(const char* name) {
    return std::getenv(name);
}
}  // namespace

// A file that cannot be opened gives an empty string rather than an error, so a caller cannot tell
// it from an empty file.
std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::optional<SftpPeer> sftp_peer_from_env() {
    if (env("QM_SFTP_HOST") == nullptr || env("QM_SFTP_PORT") == nullptr ||
        env("QM_SFTP_FINGERPRINT_FILE") == nullptr) {
        return std::nullopt;
    }
    SftpPeer peer;
    peer.host = env("QM_SFTP_HOST");
    // std::stoi throws when the text does not start with a number, so a malformed port stops the
    // test instead of passing for an absent peer.
    peer.port = static_cast<std::uint16_t>(std::stoi(env("QM_SFTP_PORT")));
    peer.fingerprint = read_text_file(env("QM_SFTP_FINGERPRINT_FILE"));
    // The file's text ends in a line break that is not part of the fingerprint. Trailing breaks
    // and spaces go in any order: "abc \n" becomes "abc".
    while (!peer.fingerprint.empty() && (peer.fingerprint.back() == '\n' || peer.fingerprint.back() == ' ')) {
        peer.fingerprint.pop_back();
    }
    // Building a std::string from a null pointer is undefined, so an unset variable is replaced
    // before the conversion.
    auto text = [](const char* name) { return std::string(env(name) != nullptr ? env(name) : ""); };
    peer.host_public_key_file = text("QM_SFTP_HOST_PUBLIC_KEY");
    peer.data_dir = text("QM_SFTP_DATA_DIR");
    peer.key_user = text("QM_SFTP_KEY_USER");
    peer.ed25519_key_pem = read_text_file(text("QM_SFTP_ED25519_KEY"));
    peer.rsa_key_pem = read_text_file(text("QM_SFTP_RSA_KEY"));
    peer.encrypted_key_pem = read_text_file(text("QM_SFTP_ENCRYPTED_KEY"));
    peer.encrypted_key_passphrase = text("QM_SFTP_ENCRYPTED_KEY_PASSPHRASE");
    peer.password_user = text("QM_SFTP_PASSWORD_USER");
    peer.password = text("QM_SFTP_PASSWORD");
    peer.nosftp_user = text("QM_SFTP_NOSFTP_USER");
    peer.sshd_log = text("QM_SFTP_SSHD_LOG");
    return peer;
}

SftpSettings SftpPeer::key_settings(const std::string& remote_root) const {
    SftpSettings settings;
    settings.host = host;
    settings.port = port;
    settings.username = key_user;
    settings.auth = SftpPrivateKeyAuth{ed25519_key_pem, std::nullopt};
    settings.remote_root_path = remote_root;
    settings.known_host_key = fingerprint;
    return settings;
}

SftpSettings SftpPeer::password_settings(const std::string& remote_root) const {
    // Starts from the key user's settings and replaces just the user and the authentication, so
    // host, port, root and fingerprint stay the same for both.
    SftpSettings settings = key_settings(remote_root);
    settings.username = password_user;
    settings.auth = SftpPasswordAuth{password};
    return settings;
}

// Carries the same values as key_settings() in the record's own type; a change to one usually
// belongs in the other too.
api_types::remote_storage::SftpCredentials SftpPeer::key_credentials(const std::string& remote_root) const {
    api_types::remote_storage::SftpCredentials credentials;
    credentials.host = host;
    credentials.port = port;
    credentials.username = key_user;
    credentials.auth = api_types::remote_storage::SftpPrivateKeyAuth{ed25519_key_pem, std::nullopt};
    credentials.remote_root_path = remote_root;
    credentials.known_host_key = fingerprint;
    return credentials;
}

std::string fresh_remote_dir(const SftpPeer& peer, const std::string& area, const std::string& label) {
    // This builds a path and creates nothing on disk. The process id separates test programs
    // running side by side, and the atomic counter separates calls within one, even from several
    // threads: label "list" in process 41 gives "list-41-0", then "list-41-1".
    static std::atomic<int> counter{0};
    return peer.data_dir + "/" + area + "/" + label + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
}

}  // namespace quillmere_testing
