/*
 * Builds the table of commands that the program answers. It works in two passes over one local
 * table: first every command listed here is declared by its constant in the ipc namespace, then
 * the registration functions of the command groups are handed the same table to supply the bodies.
 * A command that is declared but given no body stays in the table with its default answer. The
 * finished table is returned to the caller.
 */
#include "shell/commands/account_commands.hpp"
#include "shell/commands/desktop_commands.hpp"
#include "shell/commands/operation_commands.hpp"
#include "shell/commands/storage_commands.hpp"
#include "shell/commands/system_info.hpp"
#include "shell/commands/tray_commands.hpp"
#include "shell/commands/use_case_commands.hpp"
#include "shell/dispatcher/command_table.hpp"
#include "shell/dispatcher/commands.hpp"

namespace shell::dispatcher {

// Starts from a new table on each call and keeps none of its own, so a caller that needs the same
// table again has to hold on to the one it got.
CommandTable CommandTable::program() {
    CommandTable table;
    // Every command, in name order; each one answers that it is not built yet until it gets a body.
    table.declare(ipc::abandon_stale_backup_jobs);
    // Each argument is a constant from ipc, not a string, so a misspelt or removed command stops
    // the build here.
    table.declare(ipc::accept_policy);
    table.declare(ipc::add_google_drive_storage);
    table.declare(ipc::add_local_storage);
    table.declare(ipc::add_onedrive_storage);
    table.declare(ipc::add_remote_storage);
    table.declare(ipc::add_sftp_storage);
    table.declare(ipc::biometric_unlock);
    table.declare(ipc::change_encryption_password);
    table.declare(ipc::change_password_after_recovery);
    table.declare(ipc::check_for_updates);
    table.declare(ipc::complete_storage_setup);
    table.declare(ipc::confirm_mobile_device);
    table.declare(ipc::create_backup_config);
    table.declare(ipc::create_user);
    table.declare(ipc::disable_auto_backup);
    table.declare(ipc::disable_biometric_unlock);
    // Name order separates related commands: the counterparts of this one, enable_start_at_login
    // and is_start_at_login_enabled, stand further down under e and i. A change to such a group
    // touches several places in the list.
    table.declare(ipc::disable_start_at_login);
    table.declare(ipc::enable_auto_backup);
    table.declare(ipc::enable_biometric_unlock);
    table.declare(ipc::enable_start_at_login);
    table.declare(ipc::export_recovery_key);
    table.declare(ipc::get_auto_backup_settings);
    table.declare(ipc::get_backup_job_detail);
    table.declare(ipc::get_dashboard_stats);
    table.declare(ipc::get_gc_run_detail);
    table.declare(ipc::get_hostname);
    table.declare(ipc::get_latest_backup_job);
    table.declare(ipc::get_latest_restore_job);
    table.declare(ipc::get_local_device);
    table.declare(ipc::get_machine_id);
    // The whole name decides the place, not the subject: "get_or" falls after "get_ma" and before
    // "get_pe", which puts this between the machine identifier and the policies.
    table.declare(ipc::get_or_create_device);
    table.declare(ipc::get_pending_policies);
    table.declare(ipc::get_platform);
    table.declare(ipc::get_restore_job_detail);
    table.declare(ipc::get_resumable_job_for_config);
    table.declare(ipc::get_retention_settings);
    table.declare(ipc::has_recovery_key);
    table.declare(ipc::install_update);
    table.declare(ipc::is_biometric_available);
    table.declare(ipc::is_biometric_enabled);
    table.declare(ipc::is_start_at_login_enabled);
    table.declare(ipc::list_all_backup_configs);
    table.declare(ipc::list_all_devices);
    table.declare(ipc::list_backed_up_files);
    table.declare(ipc::list_backup_configs);
    table.declare(ipc::list_backup_jobs);
    table.declare(ipc::list_bin_versions);
    table.declare(ipc::list_gc_runs);
    table.declare(ipc::list_remote_storages);
    table.declare(ipc::list_restore_jobs);
    table.declare(ipc::login);
    table.declare(ipc::move_all_versions_to_bin);
    table.declare(ipc::move_version_to_bin);
    table.declare(ipc::open_file);
    table.declare(ipc::open_path_in_explorer);
    table.declare(ipc::open_restored_file);
    table.declare(ipc::pick_directory);
    table.declare(ipc::preview_backup_exclusions);
    table.declare(ipc::reauth_google_drive_storage);
    table.declare(ipc::reauth_onedrive_storage);
    table.declare(ipc::register_local_device);
    table.declare(ipc::register_remote_storage);
    table.declare(ipc::rename_backup_config);
    table.declare(ipc::resend_verification);
    table.declare(ipc::resolve_mobile_device);
    table.declare(ipc::resolve_standard_dir);
    table.declare(ipc::restore_version_from_bin);
    table.declare(ipc::rotate_recovery_key);
    table.declare(ipc::run_garbage_collection);
    table.declare(ipc::set_tray_configs);
    table.declare(ipc::set_tray_status);
    // The underscore sorts before lower-case letters, so the "set_" names come ahead of "setup".
    table.declare(ipc::setup_encryption);
    table.declare(ipc::signup_and_login);
    table.declare(ipc::skip_policy);
    table.declare(ipc::start_backup_command);
    table.declare(ipc::start_restore_command);
    table.declare(ipc::test_local_connection);
    // Digits sort before letters, which puts "s3" ahead of "sftp".
    table.declare(ipc::test_s3_connection);
    table.declare(ipc::test_sftp_connection);
    table.declare(ipc::toggle_backup_config);
    table.declare(ipc::unlock_encryption);
    table.declare(ipc::unlock_with_recovery_key);
    table.declare(ipc::update_backup_exclusions);
    table.declare(ipc::update_cleanup_type);
    table.declare(ipc::update_retention_settings);
    table.declare(ipc::verify_email);

    // The bodies that are built, one registration for each group of commands.
    shell::commands::register_system_info(table);
    // The calls share one table, so the groups add up in it. A new group needs its own call before
    // the return and its header among the includes; without the call its commands keep the default
    // answer.
    shell::commands::register_account(table);
    shell::commands::register_storage(table);
    shell::commands::register_use_case_commands(table);
    shell::commands::register_desktop_commands(table);
    shell::commands::register_tray(table);
    shell::commands::register_operation_commands(table);
    // The table is a local, so it leaves by value, with the declarations and the registered bodies
    // together.
    return table;
}

}  // namespace shell::dispatcher
