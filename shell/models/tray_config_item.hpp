#pragma once

#include <string>

#include "foundation/json/codec.hpp"
#include "foundation/uuid/uuid.hpp"

namespace shell::models {

// One backup configuration as the tray lists it: the entry's id and its label.
struct TrayConfigItem {
    foundation::Uuid id;
    std::string name;

    bool operator==(const TrayConfigItem&) const = default;
};

}  // namespace shell::models

// Read from an object ({"id", "name"}, other members ignored) or a two-element array. In the object
// form `id` is checked before `name` whatever order the members came in, and missing members are
// reported last, `id` first.
template <>
struct foundation::json::Codec<shell::models::TrayConfigItem> {
    static Result<shell::models::TrayConfigItem> read(const Node& n);
};
