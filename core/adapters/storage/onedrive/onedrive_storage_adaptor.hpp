#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api_types/remote_storage.hpp"
#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"
#include "foundation/uuid/uuid.hpp"

// Chunks and restored files in the application folder of a user's OneDrive, over Microsoft Graph.
namespace quillmere_core::adapters::storage {

inline constexpr std::string_view kOneDriveLogTarget = "quillmere_core::adapters::onedrive_storage_adaptor";

// Microsoft's published service addresses; tests point them at a stand-in. Both must be https, except
// on a loopback host.
inline constexpr std::string_view kMicrosoftGraphBaseUrl = "https://graph.microsoft.com/v1.0";
inline constexpr std::string_view kMicrosoftAuthorityBaseUrl = "https://login.microsoftonline.com";

struct OneDriveEndpoints {
    std::string graph_base_url{kMicrosoftGraphBaseUrl};          // the Graph v1.0 service root
    std::string authority_base_url{kMicrosoftAuthorityBaseUrl};  // tenants are path segments below it
};

// Built once per unit of work. Construction asks the token endpoint for an access token at once; a
// refresh token the endpoint rejects then gives AuthTokenExpired with the storage id. Afterwards an
// access token is renewed only after a Graph 401, and the call is made exactly once more.
//
// The bearer token goes to the Graph origin only: download redirects and listing pages that lead
// elsewhere are followed without it, or refused.
class OneDriveStorageAdaptor final : public ports::StoragePort {
  public:
    static Result<OneDriveStorageAdaptor> create(api_types::remote_storage::OneDriveCredentials credentials,
                                                 const foundation::Uuid& storage_id,
                                                 const OneDriveEndpoints& endpoints = {});
    // Accepts only "quillmere-restored/{user_id}/{path}" keys.
    static Result<OneDriveStorageAdaptor> create_for_restored_files(
        api_types::remote_storage::OneDriveCredentials credentials, const foundation::Uuid& storage_id,
        const OneDriveEndpoints& endpoints = {});

    Result<void> put(const ports::ObjectKey& key, std::vector<std::uint8_t> data) override;
    // NotFound for a missing object.
    Result<std::vector<std::uint8_t>> get(const ports::ObjectKey& key) override;
    // Deleting a missing object succeeds.
    Result<void> delete_(const ports::ObjectKey& key) override;
    // The prefix must be a chunk key; lists the names in that user's chunk folder as "{user_id}/{name}".
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey& prefix) override;
    Result<bool> exists(const ports::ObjectKey& key) override;

    // The address at which the user opens a restored file in the browser.
    Result<std::string> web_url_for_restored_file(const ports::ObjectKey& key);

    // The Graph addresses of a key in this adaptor's key form (for tests and diagnostics).
    Result<std::string> metadata_url(const ports::ObjectKey& key) const;
    Result<std::string> content_url(const ports::ObjectKey& key) const;

    // A copy of the current access token. Never log it.
    std::string get_token() const;

    struct State;

  private:
    explicit OneDriveStorageAdaptor(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace quillmere_core::adapters::storage
