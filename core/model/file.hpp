#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "foundation/uuid/uuid.hpp"

namespace quillmere_core::model {

// The key of one stored object. Built from any text without validation: adaptors refuse keys they
// cannot store when they are called (see ports::storage::check_object_key). Compared byte for byte.
class ObjectKey {
  public:
    ObjectKey() = default;
    explicit ObjectKey(std::string key) : key_(std::move(key)) {}

    // The chunk key "{user_id}/{hash}" under which the backup engine stores a chunk's object.
    static ObjectKey for_chunk(const foundation::Uuid& user_id, std::string_view hash_string);

    const std::string& as_str() const { return key_; }

    friend auto operator<=>(const ObjectKey&, const ObjectKey&) = default;

  private:
    std::string key_;
};

}  // namespace quillmere_core::model
