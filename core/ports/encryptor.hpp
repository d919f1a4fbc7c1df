#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "core/domain/error.hpp"
#include "core/model/base.hpp"

namespace quillmere_core::ports {

// The sealing port. Engines take the encryptor as a template parameter constrained by this concept,
// so the binding is made at compile time.
template <typename E>
concept Encryptor = requires(const E& encryptor, std::span<const std::uint8_t> plaintext,
                             const model::EncryptedData& sealed, std::vector<std::uint8_t>& buffer) {
    { E::kSealOverhead } -> std::convertible_to<std::size_t>;
    { encryptor.seal_in_place(buffer) } -> std::same_as<Result<std::vector<std::uint8_t>>>;
    { encryptor.seal_chunk_in_place(buffer) } -> std::same_as<Result<std::vector<std::uint8_t>>>;
    { encryptor.encrypt(plaintext) } -> std::same_as<Result<model::EncryptedData>>;
    { encryptor.decrypt(sealed) } -> std::same_as<Result<std::vector<std::uint8_t>>>;
};

}  // namespace quillmere_core::ports
