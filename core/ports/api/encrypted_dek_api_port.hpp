#pragma once

#include "api_types/encrypted_dek.hpp"
#include "core/ports/api/api_client_error.hpp"

namespace quillmere_core::ports::api {

// The wrapped data key of one key type. `get` of a type the service holds none of fails with the
// service's NotFound.
// Calls block on the calling thread; implementations are safe to call from several threads at once.
class EncryptedDekApiPort {
  public:
    virtual ~EncryptedDekApiPort() = default;

    virtual ApiResult<api_types::encrypted_dek::StoreEncryptedDekResponse> store(
        api_types::encrypted_dek::StoreEncryptedDekRequest request) const = 0;
    virtual ApiResult<api_types::encrypted_dek::GetEncryptedDekResponse> get(
        api_types::encrypted_dek::GetEncryptedDekRequest request) const = 0;

  protected:
    EncryptedDekApiPort() = default;
    EncryptedDekApiPort(const EncryptedDekApiPort&) = default;
    EncryptedDekApiPort& operator=(const EncryptedDekApiPort&) = default;
};

}  // namespace quillmere_core::ports::api
