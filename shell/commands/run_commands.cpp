// Starting backups and restores, and carrying their progress to the page.
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/applications/backup/backup_job.hpp"
#include "core/applications/restore/restore_run.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"
#include "shell/app_handle.hpp"
#include "shell/commands/operation_commands.hpp"

namespace shell::commands {

namespace {

namespace log = foundation::log;
namespace backup = quillmere_core::applications::backup;
namespace restore = quillmere_core::applications::restore;

// Both start commands answer with this text when no data key is held. The two texts below belong
// to the backup alone, which also needs derived keys and a device id.
constexpr std::string_view kDataKeyMissing =
    "Encryption not unlocked. Please enter your encryption password first.";
constexpr std::string_view kDerivedKeysMissing =
    "Derived keys not available. Please unlock encryption first.";
constexpr std::string_view kDeviceMissing = "Device not registered. Please complete setup first.";

// T cannot be deduced from the argument, so callers spell it out, as in refused<void>. The
// returned unexpected carries just the error and converts to the caller's CommandResult.
template <class T>
std::unexpected<error::CommandError> refused(std::string_view text) {
    return std::unexpected(error::CommandError::from(text));
}

// Records are taken one at a time: the run waits while 32 are undelivered, so none is lost. A run
// whose channel closes before its outcome reaches the page as `lost`, a failure, so that the page does
// not wait for an end that never comes.
template <class Record, class IsOutcome, class BeforeEmit>
void forward(const EmitEvent& emit, foundation::Receiver<Record>& results, std::string_view event,
             std::string_view failure, IsOutcome is_outcome, const Record& lost, BeforeEmit before_emit) {
    // Tells a channel that closed after an outcome from one that closed without any; the second
    // case sends `lost` below.
    bool ended = false;
    // The hook runs ahead of the emit, so what it logs is written even when the page cannot be
    // reached. A failed emit is logged here, and callers get a plain yes or no.
    auto deliver = [&](const Record& record) {
        before_emit(record);
        auto emitted = emit(event, foundation::json::to_json_value(record));
        if (!emitted) log::error(kOperationsTarget, fmt::format("{}: {}", failure, emitted.error()));
        return emitted.has_value();
    };
    // The loop ends with the channel, not with the outcome: records that follow an outcome are
    // still delivered.
    while (auto record = results.recv()) {
        ended = ended || is_outcome(*record);
        if (!deliver(*record)) return;  // dropping the receiver makes the run's further sends fail at once
    }
    // `lost` takes the same path as a real record, hook included, so a restore without an outcome
    // is also logged as failed. Its result is ignored because nothing is left to stop.
    if (!ended) (void)deliver(lost);
}

// The {:?} format quotes and escapes the path, so a line break inside a file name stays on one log
// line as \n. A path a.txt gives Some("a.txt"), an absent one gives None.
std::string debug_form(const std::optional<std::string>& path) {
    return path ? fmt::format("Some({:?})", *path) : std::string("None");
}

// Detached, as nothing keeps or cancels a forwarder; it ends with its run.
template <class Record>
error::CommandResult<void> start_forwarder(EmitEvent emit, foundation::Receiver<Record> results,
                                           void (*forwarder)(const EmitEvent&,
                                                             foundation::Receiver<Record>)) {
    // The closure owns the emitter and the receiver, as the command returns while the thread still
    // runs. It is mutable because moving `results` out of the capture needs a non-const closure;
    // the forwarder then holds the receiver by value and drops it on return.
    auto started = foundation::spawn_detached(
        "qm-progress", [emit = std::move(emit), results = std::move(results), forwarder]() mutable {
            forwarder(emit, std::move(results));
        });
    if (!started)
        return refused<void>(
            fmt::format("Failed to start the progress forwarder: {}", started.error().message()));
    return {};
}

// The engine's versions are i32, narrower than the interface's u32; a version beyond them is refused
// rather than wrapped into another version. A size is read as i64 already; a negative one is no size.
error::CommandResult<restore::RestoreFileSelection> restore_selection(
    models::RestoreFileSelectionDto chosen) {
    using Limits32 = std::numeric_limits<std::int32_t>;
    // The value is generic since it serves both the unsigned 32-bit version and the signed 64-bit
    // size.
    const auto out_of_range = [](std::string_view what, auto value) {
        return std::unexpected(error::CommandError::of(
            error::CommandError::Kind::Validation,
            fmt::format("A restore selection's {} {} is out of range.", what, value)));
    };
    // 2147483647 passes; 2147483648 is refused, where the cast below would turn it into
    // -2147483648.
    if (chosen.version > static_cast<std::uint32_t>(Limits32::max()))
        return out_of_range("version number", chosen.version);
    // Zero is allowed, so an empty file can be restored.
    if (chosen.size < 0) return out_of_range("size", chosen.size);
    return restore::RestoreFileSelection{chosen.version_id, std::move(chosen.file_path), chosen.size,
                                         static_cast<std::int32_t>(chosen.version)};
}

restore::RestoreRunOptions run_options(const quillmere_core::app_env::AppEnv& env) {
    restore::RestoreRunOptions options;
    // The factory is captured by value, so the callable keeps no reference to `env` and can be
    // called after the command has returned.
    options.make_storage = [factory = env.storage_options](const auto& config, const auto& id,
                                                           bool restored) {
        return quillmere_core::adapters::storage::create_storage_port(config, id, restored, factory);
    };
    return options;
}

// A throwing emitter counts as a failed emit.
EmitEvent emitter_beside(const AppHandle& handle, nlohmann::json beside) {
    // Handle and `beside` are held by value, because the emitter is used on the forwarder's thread
    // after the command that made it has returned.
    return [handle, beside = std::move(beside)](
               std::string_view event,
               const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
        // `forward` learns of a failure from the returned expected alone, so exceptions are turned
        // into an error text here; that text ends up in its log line.
        try {
            handle.events().emit_beside(event, payload, beside);
            return {};
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        } catch (...) {
            return std::unexpected(std::string("unknown error"));
        }
    };
}

}  // namespace

// Restore events use this form: the value passed beside each payload is JSON null.
EmitEvent emitter_of(const AppHandle& handle) {
    return emitter_beside(handle, nlohmann::json());
}

// Backup events use this form. The doubled braces build an object with one member, {"config_id":
// "..."}; single braces would build an array of two strings.
EmitEvent emitter_of(const AppHandle& handle, foundation::Uuid config_id) {
    return emitter_beside(handle, nlohmann::json{{"config_id", config_id.to_string()}});
}

// Takes the receiver by value, so that it is dropped on return, which is what `forward` relies on
// when it stops early. Backups log nothing per record, hence the empty hook.
void forward_backup_progress(const EmitEvent& emit,
                             foundation::Receiver<api_types::backup::BackupResult> results) {
    namespace br = api_types::backup;
    forward(emit, results, kBackupProgressEvent, "Failed to emit backup event", &backup::is_outcome,
            br::BackupResult(br::Failed{std::string(backup::kBackupEndedWithoutOutcome), std::nullopt}),
            [](const br::BackupResult&) {});
}

void forward_restore_progress(const EmitEvent& emit,
                              foundation::Receiver<api_types::restore::RestoreResult> results) {
    namespace rr = api_types::restore;
    // The hook logs the two closing records, Failed and Completed; other records pass through it
    // silently.
    forward(emit, results, kRestoreProgressEvent, "Failed to emit restore event", &restore::is_outcome,
            rr::RestoreResult(rr::Failed{std::string(restore::kRestoreEndedWithoutOutcome), std::nullopt}),
            [](const rr::RestoreResult& r) {
                if (const auto* failed = std::get_if<rr::Failed>(&r)) {
                    log::error(kOperationsTarget, "Restore failed",
                               {{"file_path", debug_form(failed->file_path)}, {"reason", failed->reason}});
                } else if (const auto* done = std::get_if<rr::Completed>(&r)) {
                    log::info(kOperationsTarget, "Restore completed",
                              {{"total_files", done->total_files}, {"total_bytes", done->total_bytes}});
                }
            });
}

// Success means that the run was started and its forwarder is running. How the backup ends reaches
// the page later, as an event.
error::CommandResult<void> start_backup_command(state::AppState& state, AppHandle& handle,
                                                models::StartBackupRequest request) {
    const foundation::Uuid config_id = request.config_id;
    log::Span span(kOperationsTarget, "start_backup_command", {{"config_id", config_id}});
    log::info(kOperationsTarget, fmt::format("Starting backup for config: {}", config_id.to_string()));

    // Three snapshots, each lock released before the next slot is read.
    auto data_key = state.data_key->get();
    // The order of the checks decides which refusal is seen: data key, then derived keys, then
    // device.
    if (!data_key) return refused<void>(kDataKeyMissing);
    auto keys = state.derived_keys->get();
    if (!keys) return refused<void>(kDerivedKeysMissing);
    const auto device_id = state.local_device_id->get();
    if (!device_id) return refused<void>(kDeviceMissing);

    // The run gets its own clone of the environment, and both key snapshots are moved into it, so
    // `data_key` and `keys` must not be used after this call.
    auto results = backup::start_backup(state.env->clone_env(), std::move(*data_key), std::move(*keys),
                                        *device_id, config_id);
    return start_forwarder(emitter_of(handle, config_id), std::move(results), &forward_backup_progress);
}

// Works like the backup command but needs neither derived keys nor a device id.
error::CommandResult<void> start_restore_command(state::AppState& state, AppHandle& handle,
                                                 models::StartRestoreRequest request) {
    const foundation::Uuid config_id = request.config_id;
    log::Span span(kOperationsTarget, "start_restore_command", {{"config_id", config_id}});
    log::info(kOperationsTarget, fmt::format("Starting restore for config: {}", config_id.to_string()));

    const auto data_key = state.data_key->get();
    if (!data_key) return refused<void>(kDataKeyMissing);

    std::vector<restore::RestoreFileSelection> selections;
    selections.reserve(request.file_selections.size());
    // The whole list is converted before the run starts, so one selection out of range refuses the
    // restore before any file is touched.
    for (auto& chosen : request.file_selections) {
        auto selection = restore_selection(std::move(chosen));
        if (!selection) return std::unexpected(std::move(selection.error()));
        selections.push_back(std::move(*selection));
    }
    const quillmere_core::app_env::AppEnv& env = *state.env;
    // `data_key` stays in this function and just its bytes are passed; `env` is borrowed from the
    // state for the length of this call.
    auto results =
        restore::start_restore(env.clone_env(), data_key->bytes(), config_id, std::move(selections),
                               std::move(request.destination), request.overwrite_behavior, run_options(env));
    return start_forwarder(emitter_of(handle), std::move(results), &forward_restore_progress);
}

}  // namespace shell::commands
