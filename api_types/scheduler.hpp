#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/json/codec.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// What the auto-backup scheduler reports, the payload of the "scheduler-event" event: one flat object whose
// "type" names the variant, beside the variant's fields.
namespace api_types::scheduler {

inline constexpr std::string_view reason_backup_in_progress = "Backup already in progress";
inline constexpr std::string_view reason_backup_failed = "Backup failed";

struct BackupStarting {
    foundation::Uuid config_id;
    std::string config_name;
    bool operator==(const BackupStarting&) const = default;
};
QM_JSON_RECORD(BackupStarting, QM_FIELD(config_id), QM_FIELD(config_name))

struct BackupCompleted {
    foundation::Uuid config_id;
    bool operator==(const BackupCompleted&) const = default;
};
QM_JSON_RECORD(BackupCompleted, QM_FIELD(config_id))

struct BackupSkipped {
    foundation::Uuid config_id;
    std::string reason;
    bool operator==(const BackupSkipped&) const = default;
};
QM_JSON_RECORD(BackupSkipped, QM_FIELD(config_id), QM_FIELD(reason))

struct BackupFailed {
    foundation::Uuid config_id;
    std::string reason;
    bool operator==(const BackupFailed&) const = default;
};
QM_JSON_RECORD(BackupFailed, QM_FIELD(config_id), QM_FIELD(reason))

// The text is RFC 3339 in UTC with the offset written "+00:00", unlike every other timestamp we write.
struct NextBackupAt {
    std::string timestamp;

    static NextBackupAt at(foundation::time::Timestamp when) {
        return {foundation::time::format_rfc3339(when, foundation::time::UtcSuffix::PlusZero)};
    }
    bool operator==(const NextBackupAt&) const = default;
};
QM_JSON_RECORD(NextBackupAt, QM_FIELD(timestamp))

// Read by the interface only; nothing here sends it.
struct StateChanged {
    bool enabled = false;
    std::uint64_t interval_secs = 0;
    bool operator==(const StateChanged&) const = default;
};
QM_JSON_RECORD(StateChanged, QM_FIELD(enabled), QM_FIELD(interval_secs))

class SchedulerEvent : public std::variant<BackupStarting, BackupCompleted, BackupSkipped, BackupFailed,
                                           NextBackupAt, StateChanged> {
  public:
    using variant::variant;

    std::string_view type_name() const;

    bool operator==(const SchedulerEvent& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};

}  // namespace api_types::scheduler

// {"type": name, fields...}; "type" is written first and may come anywhere when read.
template <>
struct foundation::json::Codec<api_types::scheduler::SchedulerEvent> {
    static Result<api_types::scheduler::SchedulerEvent> read(const Node& n);
    static nlohmann::ordered_json write(const api_types::scheduler::SchedulerEvent& event);
};
