#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/app_env/app_env.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/domain/derived_keys.hpp"
#include "foundation/uuid/uuid.hpp"
#include "shell/models/tray.hpp"
#include "shell/state/scheduler_handle.hpp"
#include "shell/state/slot.hpp"

// What outlives a single command: the dependency container, the keys and the device identity of the
// current sign-in, the running scheduler, and what the tray shows. Created once at start; copies share
// every slot. Nothing here is persisted, and every key slot starts empty.
namespace shell::state {

using DataKey = quillmere_core::applications::backup::DataKey;
using quillmere_core::domain::DerivedKeys;

// Generic over the container so that tests can run the shell's routines over in-memory service fakes.
template <class Env>
struct BasicAppState {
    explicit BasicAppState(Env environment) : env(std::make_shared<Env>(std::move(environment))) {}

    std::shared_ptr<Env> env;  // never replaced; its copies share the clients and the index
    SharedSlot<DataKey> data_key = make_slot<DataKey>();
    SharedSlot<DerivedKeys> derived_keys = make_slot<DerivedKeys>();
    SharedSlot<foundation::Uuid> local_device_id = make_slot<foundation::Uuid>();
    SharedSlot<SchedulerHandle> scheduler = make_slot<SchedulerHandle>();
    // Work that waits for the device to be identified: the saved auto-backup start of a password unlock
    // that came first. Taken and run once, by the next identification.
    SharedSlot<std::function<void(BasicAppState&)>> when_device_identified =
        make_slot<std::function<void(BasicAppState&)>>();

    // Puts the local device id in place, then runs what waited for it.
    void identify_device(const foundation::Uuid& id) {
        local_device_id->set(id);
        if (auto waiting = when_device_identified->take(); waiting && *waiting) (*waiting)(*this);
    }
};

using AppState = BasicAppState<quillmere_core::app_env::AppEnv>;

// The tray's state; `Icon` is the platform's handle of the tray icon.
template <class Icon>
struct BasicTrayState {
    explicit BasicTrayState(Icon tray_icon) : icon(make_slot<Icon>(std::move(tray_icon))) {}

    SharedSlot<Icon> icon;  // never replaced itself; each rebuilt menu is put on it
    SharedSlot<std::vector<models::TrayConfigItem>> configs =
        make_slot<std::vector<models::TrayConfigItem>>(std::vector<models::TrayConfigItem>{});
    SharedSlot<std::string> status = make_slot<std::string>();
};

}  // namespace shell::state
