/*
 * Decides what the platform opener is given for one entry of a restore report. A destination type
 * other than "configured_storage" is taken as a local path, which is checked and opened without
 * the key or the service. A storage destination runs through a fixed chain: storage id, data key,
 * storage record, decryption, parsing, then a branch on the kind of settings. That branch ends in
 * a path below a local root, a checked https page or a refusal. A failing step returns at once, so
 * the opener is reached only after the checks of its branch.
 */
#include "shell/commands/open_restored_file.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/model/base.hpp"
#include "foundation/url/url.hpp"

namespace shell::commands {

namespace fs = std::filesystem;
namespace rs = api_types::remote_storage;
using quillmere_core::AppError;

namespace {

constexpr std::string_view kEncryptionLocked =
    "Encryption not unlocked. Please enter your encryption password first.";

std::unexpected<CommandFailure> cannot_open(std::string_view reason) {
    return text_failure(fmt::format("Cannot open restored file: {}", reason));
}

std::unexpected<CommandFailure> app_failure(AppError error) {
    return std::unexpected<CommandFailure>(std::move(error));
}

// Compares whole segments between slashes, so "/srv/r/../x" is caught while "/srv/a..b" passes. A
// NUL is refused because a C string interface would stop reading there and see a shorter path than
// the one checked.
bool has_dot_dot_or_nul(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return true;
    std::size_t start = 0;
    for (;;) {
        const auto at = path.find('/', start);
        // The second argument is a length, and npos takes the rest. For "a/..", the first round
        // compares "a" (start 0, at 1), the second compares ".." (start 2, at npos).
        if (path.substr(start, at == std::string_view::npos ? at : at - start) == "..") return true;
        if (at == std::string_view::npos) return false;
        start = at + 1;
    }
}

CommandOutcome<void> open_local(platform::Opener& opener, const std::string& path) {
    if (auto opened = opener.open_path(path); !opened) return cannot_open(opened.error());
    return {};
}

// The key below the storage's root: relative, plain names only, so that the path cannot leave the root.
CommandOutcome<void> open_in_local_storage(platform::Opener& opener,
                                           const rs::LocalFilesystemConfig& settings,
                                           const std::string& key) {
    // The leading slash has to be refused here because joining fs::path with an absolute right
    // side drops the left one: "/Volumes/Backup" / "/etc/passwd" gives "/etc/passwd". An empty key
    // would name the root folder itself.
    if (key.empty() || key.front() == '/' || key.find('\\') != std::string::npos || has_dot_dot_or_nul(key)) {
        return cannot_open("the restored file's key does not lie inside the storage folder");
    }
    return open_local(opener, (fs::path(settings.root_path) / key).string());
}

}  // namespace

bool is_drive_web_url(rs::RemoteStorageType type, const std::string& url) {
    auto parsed = foundation::url::Url::parse(url);
    // A missing port counts as 443, so an address without one or with an explicit ":443" passes
    // and ":8443" does not.
    if (!parsed || parsed->scheme() != "https" || parsed->port().value_or(443) != 443) return false;
    const std::string& host = parsed->host();
    switch (type) {
        case rs::RemoteStorageType::GoogleDrive:
            return host == "drive.google.com" || host == "docs.google.com";
        case rs::RemoteStorageType::OneDrive:
            // The dot in the suffix keeps "evilsharepoint.com" out, and the size test asks for at
            // least one character before it, so a bare ".sharepoint.com" fails too.
            return host == "onedrive.live.com" || (host.ends_with(".sharepoint.com") &&
                                                   host.size() > std::string_view(".sharepoint.com").size());
        default:
            return false;
    }
}

CommandOutcome<void> open_restored_file(const OpenRestoredFileArgs& args, const OpenRestoredFileDeps& deps) {
    // The comparison is exact: "Configured_storage" or an empty type also takes the local branch.
    if (args.destination_type != "configured_storage") {
        const std::string& path = args.destination_path;
        if (path.empty() || path.front() != '/' || has_dot_dot_or_nul(path)) {
            return cannot_open("the restored file's path is not an absolute path");
        }
        return open_local(deps.opener, path);
    }

    // The id is checked before the key is copied out, and the key before the service is asked, so
    // a locked application makes no call.
    if (!args.destination_storage_id)
        return text_failure("Restore report is missing the destination storage id");
    const auto key = deps.data_key();
    if (!key) return text_failure(std::string(kEncryptionLocked));

    auto record = deps.storages.get_by_id(rs::GetRemoteStorageRequest{*args.destination_storage_id});
    if (!record) return text_failure(fmt::format("Failed to fetch storage: {}", record.error().to_string()));
    // Fields that do not decode fail here with a text; a wrong key shows only at decrypt, as an
    // AppError.
    auto sealed = quillmere_core::model::EncryptedData::try_from(record->storage.config);
    if (!sealed)
        return text_failure(fmt::format("Failed to parse encrypted config: {}", sealed.error().to_string()));
    auto encryptor = quillmere_core::adapters::AesGcmEncryptor::create(key->bytes());
    if (!encryptor) return app_failure(std::move(encryptor.error()));
    auto plain = encryptor->decrypt(*sealed);
    if (!plain) return app_failure(std::move(plain.error()));
    // The plaintext holds credentials: wiped once read, and a reading error never quotes it.
    auto settings = rs::read_remote_storage_config(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    // Stands before the check of settings, so the bytes are overwritten on the failing path as
    // well.
    std::fill(plain->begin(), plain->end(), std::uint8_t{0});
    if (!settings) return std::unexpected<CommandFailure>(JsonFailure{"storage settings do not read"});

    const foundation::Uuid storage_id = *args.destination_storage_id;
    return std::visit(
        [&](const auto& variant) -> CommandOutcome<void> {
            using T = std::decay_t<decltype(variant)>;
            // Chosen at compile time for each alternative; a kind of settings not named here lands
            // in the last branch and is refused.
            if constexpr (std::is_same_v<T, rs::LocalFilesystemConfig>) {
                return open_in_local_storage(deps.opener, variant, args.destination_path);
            } else if constexpr (std::is_same_v<T, rs::GoogleDriveCredentials> ||
                                 std::is_same_v<T, rs::OneDriveCredentials>) {
                constexpr auto type = std::is_same_v<T, rs::GoogleDriveCredentials>
                                          ? rs::RemoteStorageType::GoogleDrive
                                          : rs::RemoteStorageType::OneDrive;
                // Calling an empty std::function would throw, so its absence is turned into a
                // failure first.
                if (!deps.web_url) {
                    return app_failure(AppError::internal(fmt::format(
                        "{} storage is not supported yet",
                        type == rs::RemoteStorageType::GoogleDrive ? "Google Drive" : "Microsoft OneDrive")));
                }
                auto url = deps.web_url(*settings, storage_id, args.destination_path);
                if (!url) return app_failure(std::move(url.error()));
                // The check uses the storage's own type, so a OneDrive page answered for a Google
                // Drive storage is refused.
                if (!is_drive_web_url(type, *url))
                    return cannot_open("the drive answered an address off its own site");
                if (auto opened = deps.opener.open_url(*url); !opened) return cannot_open(opened.error());
                return {};
            } else {
                return text_failure("Opening restored files is not supported for this storage provider yet.");
            }
        },
        static_cast<const rs::RemoteStorageConfig::variant&>(*settings));
}

}  // namespace shell::commands
