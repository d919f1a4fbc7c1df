/*
 * Derives the three working keys from the data key: one extract step, then one expand step per
 * key, told apart only by the info string.
 */
#include "core/domain/derived_keys.hpp"

#include <fmt/format.h>

#include "core/domain/crypto.hpp"

namespace quillmere_core::domain {

Result<DerivedKeys> DerivedKeys::derive(const Dek& dek) {
    const auto prk = crypto::hkdf_sha256_extract({}, dek.bytes());
    DerivedKeys keys;
    // Changing an info string changes its key, and nothing made under the old one could be opened
    // or matched again.
    const struct {
        foundation::SecretArray<32>* key;
        const char* info;
        const char* name;
    } steps[] = {
        {&keys.content_key, "quillmere-content-v1", "content"},
        {&keys.metadata_key, "quillmere-metadata-v1", "metadata"},
        {&keys.index_key, "quillmere-index-v1", "index"},
    };
    for (const auto& step : steps) {
        if (auto ok = crypto::hkdf_sha256_expand(prk.bytes(), step.info, step.key->mutable_bytes()); !ok) {
            return fail(
                AppError::internal(fmt::format("HKDF expand failed for {} key: {}", step.name, ok.error())));
        }
    }
    return keys;
}

}  // namespace quillmere_core::domain
