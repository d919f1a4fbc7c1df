/*
 * Gives storage settings their readable and JSON forms and computes SFTP host-key fingerprints.
 * Each settings record formats itself with its secrets replaced by a fixed placeholder, the stream
 * operators forward to that form, and the config wraps its active record's form in the storage
 * type's name. JSON goes through the two codecs at the end, which hand reading and writing to
 * constant tables pairing member names with variant alternatives. Opened settings enter through a
 * reader whose error messages are redacted.
 */
#include "api_types/remote_storage.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "api_types/record_union.hpp"
#include "foundation/encoding/encoding.hpp"

namespace api_types::remote_storage {
namespace {

// Printed without quotes, so it can't be confused with a stored text, which shown() puts in
// quotes.
constexpr std::string_view redacted = "<redacted>";

// Non-secret texts are shown as JSON would quote them, so a debug form stays one line.
std::string shown(const std::string& text) {
    // Indent -1 keeps the result on one line, and `false` leaves non-ASCII characters readable.
    // The `replace` handler substitutes U+FFFD for invalid UTF-8; the default handler would throw,
    // and a debug form must not fail on odd bytes.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An absent value is a bare None, while a stored text "None" comes out in quotes.
std::string shown(const std::optional<std::string>& text) {
    return text ? shown(*text) : "None";
}

}  // namespace

std::string_view to_string(RemoteStorageType type) {
    return foundation::json::variant_name(type);
}

std::string_view to_string(RemoteStorageStatus status) {
    return foundation::json::variant_name(status);
}

std::string S3Credentials::debug() const {
    return fmt::format("S3Credentials {{ access_key: {}, secret: {}, region: {}, bucket: {} }}",
                       shown(access_key), redacted, shown(region), shown(bucket));
}

std::string GoogleDriveCredentials::debug() const {
    return fmt::format(
        "GoogleDriveCredentials {{ client_id: {}, client_secret: {}, refresh_token: {}, root_folder_id: {}, "
        "google_user_id: {}, google_user_email: {} }}",
        shown(client_id), redacted, redacted, shown(root_folder_id), shown(google_user_id),
        shown(google_user_email));
}

std::string LocalFilesystemConfig::debug() const {
    return fmt::format("LocalFilesystemConfig {{ root_path: {} }}", shown(root_path));
}

std::string SftpAuthConfig::debug() const {
    if (std::holds_alternative<SftpPasswordAuth>(*this))
        return fmt::format("Password {{ password: {} }}", redacted);
    const auto& key = std::get<SftpPrivateKeyAuth>(*this);
    // Shows whether a passphrase is set, but not its content.
    return fmt::format("PrivateKey {{ private_key_pem: {}, passphrase: {} }}", redacted,
                       key.passphrase ? redacted : std::string_view("None"));
}

// The nested auth prints through its own debug(), so the password or key is redacted there and not
// here.
std::string SftpCredentials::debug() const {
    return fmt::format(
        "SftpCredentials {{ host: {}, port: {}, username: {}, auth: {}, remote_root_path: {}, "
        "host_key_policy: {}, known_host_key: {} }}",
        shown(host), port, shown(username), auth.debug(), shown(remote_root_path),
        foundation::json::variant_name(host_key_policy), shown(known_host_key));
}

std::string OneDriveCredentials::debug() const {
    return fmt::format(
        "OneDriveCredentials {{ client_id: {}, tenant: {}, refresh_token: {}, microsoft_user_id: {}, "
        "microsoft_user_email: {} }}",
        shown(client_id), shown(tenant), redacted, shown(microsoft_user_id), shown(microsoft_user_email));
}

// The cast hands std::visit the std::variant base. The outer name comes from storage_type() and
// the inner one from the record, as in `LocalFilesystem(LocalFilesystemConfig { root_path: "/r"
// })`.
std::string RemoteStorageConfig::debug() const {
    return std::visit(
        [this](const auto& settings) {
            return fmt::format("{}({})", to_string(storage_type()), settings.debug());
        },
        static_cast<const variant&>(*this));
}

// Streaming goes through debug(), so a log line or a gtest failure message gets the redacted form.
std::ostream& operator<<(std::ostream& out, const S3Credentials& value) {
    return out << value.debug();
}
std::ostream& operator<<(std::ostream& out, const GoogleDriveCredentials& value) {
    return out << value.debug();
}
std::ostream& operator<<(std::ostream& out, const LocalFilesystemConfig& value) {
    return out << value.debug();
}
std::ostream& operator<<(std::ostream& out, const SftpAuthConfig& value) {
    return out << value.debug();
}
std::ostream& operator<<(std::ostream& out, const SftpCredentials& value) {
    return out << value.debug();
}
std::ostream& operator<<(std::ostream& out, const OneDriveCredentials& value) {
    return out << value.debug();
}
std::ostream& operator<<(std::ostream& out, const RemoteStorageConfig& value) {
    return out << value.debug();
}

std::string sftp_fingerprint(std::span<const std::uint8_t> ssh_key_blob) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // SHA-256 over memory cannot fail short of allocation failure; an all-zero digest would then
    // match no confirmed key.
    EVP_Digest(ssh_key_blob.data(), ssh_key_blob.size(), digest.data(), &length, EVP_sha256(), nullptr);
    // The 32 digest bytes make 43 Base64 characters without padding; with the 7 of the prefix that
    // is sftp_fingerprint_length, 50.
    return "SHA256:" + foundation::encoding::base64_encode_unpadded(digest);
}

bool sftp_fingerprint_matches(std::string_view known_host_key, std::string_view fingerprint) {
    return known_host_key == fingerprint;
}

// The plain reader's messages quote the offending value, which here could be a credential, so
// settings must be read through this function.
foundation::json::Result<RemoteStorageConfig> read_remote_storage_config(std::string_view text) {
    return foundation::json::from_json_text_redacted<RemoteStorageConfig>(text);
}

}  // namespace api_types::remote_storage

namespace foundation::json {
namespace {

using api_types::remote_storage::RemoteStorageConfig;
using api_types::remote_storage::SftpAuthConfig;

// Names stand in the order of the variant's alternatives. The last argument is the wording a
// reading error uses when the member has no content, as in `"auth":"Password"`.
constexpr api_types::detail::RecordUnion<SftpAuthConfig, 2> auth_union{
    {"Password", "PrivateKey"}, {}, "struct variant"};
// The order must match both the variant's alternatives and RemoteStorageType, because
// storage_type() casts the variant's index to that enum.
constexpr api_types::detail::RecordUnion<RemoteStorageConfig, 5> config_union{
    {"Aws", "GoogleDrive", "LocalFilesystem", "Sftp", "OneDrive"}};

}  // namespace

Result<SftpAuthConfig> Codec<SftpAuthConfig>::read(const Node& n) {
    return auth_union.read(n);
}

nlohmann::ordered_json Codec<SftpAuthConfig>::write(const SftpAuthConfig& value) {
    return auth_union.write(value);
}

Result<RemoteStorageConfig> Codec<RemoteStorageConfig>::read(const Node& n) {
    return config_union.read(n);
}

nlohmann::ordered_json Codec<RemoteStorageConfig>::write(const RemoteStorageConfig& value) {
    return config_union.write(value);
}

}  // namespace foundation::json
