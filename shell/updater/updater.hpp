#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/http/http.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/version.hpp"

// The program's self-update: a JSON manifest at the configured endpoint, a download of the new
// executable, its minisign signature checked against the configured public key, and the executable
// replaced by a rename in its own folder.
//
// Manifest:
//   {"version": "1.4.0", "notes": "…" | null, "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<Base64 of the .minisig file>"}}}
namespace shell::updater {

struct UpdaterError {
    std::string text;
    const std::string& to_string() const { return text; }
    bool operator==(const UpdaterError&) const = default;
};

template <typename T>
using UpdaterResult = std::expected<T, UpdaterError>;

struct UpdaterSettings {
    std::string endpoint;           // the manifest's address
    std::string public_key_base64;  // standard Base64 of a minisign public-key file
    std::string current_version;
    std::string target = default_target();  // the manifest's platform key
    std::filesystem::path installed_executable;
    foundation::http::Headers request_headers;  // sent with the download
    std::uint64_t max_manifest_bytes = 1u << 20;
    std::uint64_t max_download_bytes = 1ull << 30;

    // "linux-" followed by the processor this program was built for.
    static std::string default_target();
};

struct Update {
    std::string version;
    std::string current_version;
    std::optional<std::string> body;
    std::string download_url;
    std::string signature;  // the .minisig text
    foundation::http::Headers headers;
};

class Updater {
  public:
    // Fails when no endpoint is set, the public key does not read, or the running version is not one.
    static UpdaterResult<Updater> create(UpdaterSettings settings, foundation::http::Client client);

    // A fresh fetch of the manifest; an update only when its version is newer than the running one.
    UpdaterResult<std::optional<Update>> check() const;
    // The whole file, in memory.
    UpdaterResult<std::vector<std::uint8_t>> download(const Update& update) const;
    UpdaterResult<void> verify(const Update& update, std::span<const std::uint8_t> bytes) const;
    // Replaces the installed executable by the verified bytes. Nothing is touched on a failure before the
    // final rename, and the rename either happens whole or not at all.
    UpdaterResult<void> install(std::span<const std::uint8_t> bytes) const;
    // Download, verification and installation in that order.
    UpdaterResult<void> download_and_install(const Update& update) const;

    const UpdaterSettings& settings() const { return settings_; }

  private:
    Updater(UpdaterSettings settings, foundation::http::Client client, MinisignPublicKey key, Version current)
        : settings_(std::move(settings)),
          client_(std::move(client)),
          key_(key),
          current_(std::move(current)) {}

    UpdaterSettings settings_;
    foundation::http::Client client_;
    MinisignPublicKey key_;
    Version current_;
};

// `target` is a regular file (not a link) at an absolute path, in a folder this user can write; answers
// its permission bits.
UpdaterResult<unsigned> check_replaceable(const std::filesystem::path& target);

// Writes `bytes` as a new file beside `target` (created exclusively, the target's permission bits, synced)
// and renames it over `target`. `target` must be a regular file in a folder this user can write.
UpdaterResult<void> replace_executable(const std::filesystem::path& target,
                                       std::span<const std::uint8_t> bytes);

}  // namespace shell::updater
