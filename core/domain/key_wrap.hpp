#pragma once

#include <cstdint>
#include <span>

#include "core/domain/error.hpp"
#include "core/model/base.hpp"
#include "foundation/secret/secret_bytes.hpp"

// The one wrap and unwrap behind every copy of the data key (password, recovery and keychain copies).
namespace quillmere_core::domain::key_wrap {

Result<model::EncryptedData> wrap(std::span<const std::uint8_t> wrapping_key,
                                  std::span<const std::uint8_t, 32> key);

// A wrapped value that is not 12 + 48 bytes cannot be ours; it fails like a wrong key.
Result<foundation::SecretArray<32>> unwrap(std::span<const std::uint8_t> wrapping_key,
                                           const model::EncryptedData& wrapped);

}  // namespace quillmere_core::domain::key_wrap
