#pragma once

#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/ports/api/encrypted_dek_api_port.hpp"

namespace quillmere_core::adapters::api {

// EncryptedDekApiPort over the service's HTTP API. Holds a copy of HttpApi and nothing else, so copies are
// cheap and share the client and the session.
class HttpEncryptedDekApi final : public ports::api::EncryptedDekApiPort {
  public:
    explicit HttpEncryptedDekApi(HttpApi api) : api_(std::move(api)) {}

    const HttpApi& http() const { return api_; }

    ApiResult<api_types::encrypted_dek::StoreEncryptedDekResponse> store(
        api_types::encrypted_dek::StoreEncryptedDekRequest request) const override;
    ApiResult<api_types::encrypted_dek::GetEncryptedDekResponse> get(
        api_types::encrypted_dek::GetEncryptedDekRequest request) const override;

  private:
    HttpApi api_;
};

}  // namespace quillmere_core::adapters::api
