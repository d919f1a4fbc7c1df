#pragma once

#include "core/domain/dek.hpp"
#include "core/domain/error.hpp"
#include "foundation/secret/secret_bytes.hpp"

namespace quillmere_core::domain {

// The working keys expanded from the data key with HKDF-SHA256 (no salt). Wiped when released.
struct DerivedKeys {
    foundation::SecretArray<32> content_key;   // "quillmere-content-v1"; not used by the engines yet
    foundation::SecretArray<32> metadata_key;  // "quillmere-metadata-v1"; seals paths and exclusions
    foundation::SecretArray<32> index_key;     // "quillmere-index-v1"; keys the blind index

    static Result<DerivedKeys> derive(const Dek& dek);

    bool operator==(const DerivedKeys&) const = default;
};

}  // namespace quillmere_core::domain
