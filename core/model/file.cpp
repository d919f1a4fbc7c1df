/*
 * Builds a chunk's storage key by joining user id and hash text, checking neither's form.
 */
#include "core/model/file.hpp"

namespace quillmere_core::model {

ObjectKey ObjectKey::for_chunk(const foundation::Uuid& user_id, std::string_view hash_string) {
    std::string key = user_id.to_string();
    key.push_back('/');
    key.append(hash_string);
    return ObjectKey(std::move(key));
}

}  // namespace quillmere_core::model
