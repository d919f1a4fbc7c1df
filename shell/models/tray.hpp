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

// The payload of "navigate-to-config": the configuration whose tray entry was chosen.
struct NavigateToConfigPayload {
    foundation::Uuid config_id;
    bool operator==(const NavigateToConfigPayload&) const = default;
};
QM_JSON_RECORD(NavigateToConfigPayload, QM_FIELD(config_id))

}  // namespace shell::models
