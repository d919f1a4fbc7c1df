/*
 * Stores and fetches encrypted DEKs through the service. Requests and responses pass through as
 * given; no encryption or decryption happens in these methods.
 */
#include "core/adapters/api/http_encrypted_dek_api.hpp"

#include "core/adapters/api/port_calls.hpp"

namespace quillmere_core::adapters::api {

ApiResult<api_types::encrypted_dek::StoreEncryptedDekResponse> HttpEncryptedDekApi::store(
    api_types::encrypted_dek::StoreEncryptedDekRequest request) const {
    return port_calls::post_json<api_types::encrypted_dek::StoreEncryptedDekResponse>(
        api_, "api/encrypted_dek/store", request);
}

ApiResult<api_types::encrypted_dek::GetEncryptedDekResponse> HttpEncryptedDekApi::get(
    api_types::encrypted_dek::GetEncryptedDekRequest request) const {
    // Despite the method's name this is a post, since the lookup carries a request struct.
    return port_calls::post_json<api_types::encrypted_dek::GetEncryptedDekResponse>(
        api_, "api/encrypted_dek/get", request);
}

}  // namespace quillmere_core::adapters::api
