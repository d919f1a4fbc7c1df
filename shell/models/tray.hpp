#pragma once

#include <string>

#include "foundation/json/codec.hpp"
#include "foundation/uuid/uuid.hpp"

namespace shell::models {

// One backup configuration as the tray menu lists it, in the order the interface sent them.
struct TrayConfigItem {
    foundation::Uuid id;
    std::string name;
    bool operator==(const TrayConfigItem&) const = default;
};
QM_JSON_RECORD(TrayConfigItem, QM_FIELD(id), QM_FIELD(name))

}  // namespace shell::models
