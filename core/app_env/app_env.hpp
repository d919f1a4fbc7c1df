#pragma once

#include <memory>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/adapters/sqlite_local_index.hpp"
#include "foundation/url/url.hpp"

// The one value through which the core reaches the service and the local index. Copies are cheap and
// share the HTTP client, the token store and the index, so a sign-in through any copy serves all.
namespace quillmere_core::app_env {

class AppEnv {
  public:
    using LocalIndex = std::shared_ptr<adapters::SqliteLocalIndex>;

    // Builds the one HttpApi (nobody signed in) and takes the index handle. Cannot fail; sends nothing.
    AppEnv(foundation::url::Url base_url, LocalIndex local_index, adapters::api::HttpApiOptions options = {})
        : api(std::move(base_url), std::move(options)), local_index(std::move(local_index)) {}

    // The copy that engines and tasks take for their own runs.
    AppEnv clone_env() const { return *this; }

    // The service client core. Each port adapter (HttpUserApi, HttpChunkApi, ...) will hold its own copy
    // of it; until they exist, callers reach the core directly.
    adapters::api::HttpApi api;
    LocalIndex local_index;
};

}  // namespace quillmere_core::app_env
