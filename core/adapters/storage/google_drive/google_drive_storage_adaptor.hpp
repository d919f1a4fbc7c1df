#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_types/remote_storage.hpp"
#include "core/adapters/storage/cloud_drive/backend_error.hpp"
#include "core/adapters/storage/google_drive/google_endpoints.hpp"
#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"
#include "foundation/http/http.hpp"
#include "foundation/log/log.hpp"
#include "foundation/uuid/uuid.hpp"

namespace quillmere_core::adapters::storage {

using cloud_drive::GDriveBackendError;
using ports::ObjectKey;

inline constexpr std::string_view kGoogleDriveTarget = cloud_drive::GoogleDriveTraits::log_target;
inline constexpr std::string_view kDriveFolderMimeType = "application/vnd.google-apps.folder";

template <class T>
using GDriveResult = std::expected<T, GDriveBackendError>;

// The failure of an answer that is not 2xx, for calls that handle 401 (and 404 where it matters)
// themselves: logs WARN "Google Drive request failed", then Transient or Other.
GDriveBackendError google_drive_http_error(int status, std::string_view body, std::string_view context);

// A value placed between single quotes in a Drive query: every backslash and single quote escaped.
std::string drive_query_literal(std::string_view value);

// Drive file ids are letters, digits, "-" and "_"; anything else is refused before it is placed in an
// address, so an answer can never steer a request to another path or host.
bool is_valid_drive_id(std::string_view id);

// One Drive file as the adaptor reads it.
struct DriveFile {
    std::string id;
    std::string name;  // empty when absent
    std::optional<std::string> web_view_link;
};

// The folder id and the file name that an object key maps to.
struct DrivePlace {
    std::string folder_id;
    std::string name;
};

// The StoragePort of a Google Drive storage. Chunks live in root / "quillmere" / {user_id} / {hash};
// in the restored-files mode a key "quillmere-restored/{user_id}/{path}" lives in a folder chain of the
// same names below the root. Built per use: every instance fetches its own access token, owns its
// client (60-second request limit) and its folder caches, and shares nothing. Operations may run at once
// from several threads.
class GoogleDriveStorageAdaptor : public ports::StoragePort {
  public:
    // Fetches an access token at once. A refresh token the endpoint refuses (400, 401) is
    // AuthTokenExpired for `storage_id`; other failures by the cloud-drive conversion.
    static Result<std::unique_ptr<GoogleDriveStorageAdaptor>> create(
        api_types::remote_storage::GoogleDriveCredentials credentials, const foundation::Uuid& storage_id,
        GoogleEndpoints endpoints = {});
    static Result<std::unique_ptr<GoogleDriveStorageAdaptor>> create_for_restored_files(
        api_types::remote_storage::GoogleDriveCredentials credentials, const foundation::Uuid& storage_id,
        GoogleEndpoints endpoints = {});

    ~GoogleDriveStorageAdaptor() override;
    GoogleDriveStorageAdaptor(const GoogleDriveStorageAdaptor&) = delete;
    GoogleDriveStorageAdaptor& operator=(const GoogleDriveStorageAdaptor&) = delete;

    // An existing name gets its content replaced (one file per name); a new one a multipart create.
    Result<void> put(const ObjectKey& key, std::vector<std::uint8_t> data) override;
    // A missing name is NotFound "Google Drive object not found".
    Result<std::vector<std::uint8_t>> get(const ObjectKey& key) override;
    // A missing name succeeds.
    Result<void> delete_(const ObjectKey& key) override;
    // The bare names of the files directly in the user folder that the prefix's text before its first
    // "/" names, across every page; the rest of the prefix filters nothing.
    Result<std::vector<ObjectKey>> list(const ObjectKey& prefix) override;
    Result<bool> exists(const ObjectKey& key) override;
    bool concurrent() const override { return true; }

    // The browser address of a restored file; creates missing folders of its chain.
    GDriveResult<std::string> web_url_for_restored_file(const ObjectKey& key);

    bool restored_files_mode() const { return restored_files_mode_; }

    // ---- the steps the operations are made of ----

    // "{user_id}/{name}" split at the first "/"; no "/" is Other "invalid chunk key (expected
    // {user_id}/{hash}): {key}".
    static GDriveResult<std::pair<std::string, std::string>> parse_key(std::string_view key);

    GDriveResult<void> do_refresh_access_token();
    std::string get_token() const;

    // Runs `attempt(token)`; after AuthExpired logs WARN "Google Drive 401 — refreshing access token",
    // refreshes once and runs it again with the new token, whose outcome is final.
    template <class Attempt>
    auto with_retry(Attempt&& attempt) -> decltype(attempt(std::string())) {
        auto first = attempt(get_token());
        if (first || first.error().kind() != cloud_drive::FailureKind::AuthExpired) return first;
        foundation::log::warn(kGoogleDriveTarget, "Google Drive 401 — refreshing access token");
        if (auto refreshed = do_refresh_access_token(); !refreshed)
            return decltype(first)(std::unexpect, std::move(refreshed.error()));
        return attempt(get_token());
    }

    GDriveResult<std::optional<std::string>> find_folder(const std::string& token, std::string_view parent_id,
                                                         std::string_view name) const;
    GDriveResult<std::optional<DriveFile>> search_file(const std::string& token, std::string_view parent_id,
                                                       std::string_view name, std::string_view fields) const;
    GDriveResult<std::string> create_folder(const std::string& token, std::string_view parent_id,
                                            std::string_view name) const;
    GDriveResult<std::string> resolve_user_folder(const std::string& token, const std::string& user_id);
    GDriveResult<DrivePlace> prepare_folder(const ObjectKey& key);
    GDriveResult<DrivePlace> prepare_restored_file(const ObjectKey& key);
    GDriveResult<std::string> resolve_restored_parent_folder(const std::string& token,
                                                             const std::vector<std::string>& names) const;

  private:
    GoogleDriveStorageAdaptor(api_types::remote_storage::GoogleDriveCredentials credentials,
                              GoogleEndpoints endpoints, foundation::http::Client client,
                              bool restored_files_mode);

    static Result<std::unique_ptr<GoogleDriveStorageAdaptor>> build(
        api_types::remote_storage::GoogleDriveCredentials credentials, const foundation::Uuid& storage_id,
        GoogleEndpoints endpoints, bool restored_files_mode);

    // The place of a key by the adaptor's mode.
    GDriveResult<DrivePlace> place_of(const ObjectKey& key);
    GDriveResult<foundation::http::Response> send(foundation::http::Request request) const;

    std::string client_id_;
    std::string client_secret_;
    std::string refresh_token_;
    std::string root_folder_id_;
    GoogleEndpoints endpoints_;
    foundation::http::Client http_client_;
    mutable std::shared_mutex token_mutex_;
    std::string access_token_;
    mutable std::shared_mutex folders_mutex_;
    std::optional<std::string> app_folder_id_;
    std::map<std::string, std::string> user_folder_ids_;
    mutable std::mutex resolving_mutex_;
    bool restored_files_mode_ = false;
};

}  // namespace quillmere_core::adapters::storage
