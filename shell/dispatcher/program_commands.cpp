/*
 * Builds the table of the program's commands in two steps. First the names are declared, which
 * gives each a placeholder answer; then the register calls attach the bodies that exist. The
 * declarations therefore come before the registrations, and the finished table is returned to the
 * caller.
 */
#include "shell/commands/system_info.hpp"
#include "shell/dispatcher/command_table.hpp"
#include "shell/dispatcher/commands.hpp"

namespace shell::dispatcher {

// Each call fills a new local table and returns it by value, so what a caller does to its table
// does not reach one built by another call.
CommandTable CommandTable::program() {
    CommandTable table;
    // Every command, in name order; each one answers that it is not built yet until it gets a body.
    table.declare(commands::abandon_stale_backup_jobs);
    // Commands are given as identifiers from `commands`, not as strings, so a misspelled one fails
    // to compile. A forgotten line does not: the code still builds, only without that declaration.
    table.declare(commands::accept_policy);
    table.declare(commands::add_google_drive_storage);
    table.declare(commands::add_local_storage);
    table.declare(commands::add_onedrive_storage);
    table.declare(commands::add_remote_storage);
    table.declare(commands::add_sftp_storage);
    // Name order scatters related commands. Those for biometric unlock stand here, among the
    // disable and enable lines, and again under is_biometric, so a change to such a group means
    // looking in several places.
    table.declare(commands::biometric_unlock);
    table.declare(commands::change_encryption_password);
    table.declare(commands::change_password_after_recovery);
    table.declare(commands::check_for_updates);
    table.declare(commands::complete_storage_setup);
    table.declare(commands::confirm_mobile_device);
    table.declare(commands::create_backup_config);
    table.declare(commands::create_user);
    table.declare(commands::disable_auto_backup);
    table.declare(commands::disable_biometric_unlock);
    table.declare(commands::disable_start_at_login);
    table.declare(commands::enable_auto_backup);
    table.declare(commands::enable_biometric_unlock);
    table.declare(commands::enable_start_at_login);
    table.declare(commands::export_recovery_key);
    table.declare(commands::get_auto_backup_settings);
    table.declare(commands::get_backup_job_detail);
    table.declare(commands::get_dashboard_stats);
    table.declare(commands::get_gc_run_detail);
    table.declare(commands::get_hostname);
    table.declare(commands::get_latest_backup_job);
    table.declare(commands::get_latest_restore_job);
    table.declare(commands::get_local_device);
    table.declare(commands::get_machine_id);
    table.declare(commands::get_or_create_device);
    table.declare(commands::get_pending_policies);
    table.declare(commands::get_platform);
    table.declare(commands::get_restore_job_detail);
    table.declare(commands::get_resumable_job_for_config);
    table.declare(commands::get_retention_settings);
    table.declare(commands::has_recovery_key);
    table.declare(commands::install_update);
    table.declare(commands::is_biometric_available);
    table.declare(commands::is_biometric_enabled);
    table.declare(commands::is_start_at_login_enabled);
    table.declare(commands::list_all_backup_configs);
    table.declare(commands::list_all_devices);
    // The order is letter by letter, not by topic: list_backed_up_files comes before
    // list_backup_configs because they first differ at e against u.
    table.declare(commands::list_backed_up_files);
    table.declare(commands::list_backup_configs);
    table.declare(commands::list_backup_jobs);
    table.declare(commands::list_bin_versions);
    table.declare(commands::list_gc_runs);
    table.declare(commands::list_remote_storages);
    table.declare(commands::list_restore_jobs);
    table.declare(commands::login);
    table.declare(commands::move_all_versions_to_bin);
    table.declare(commands::move_version_to_bin);
    table.declare(commands::open_file);
    table.declare(commands::open_path_in_explorer);
    table.declare(commands::open_restored_file);
    table.declare(commands::pick_directory);
    table.declare(commands::preview_backup_exclusions);
    table.declare(commands::reauth_google_drive_storage);
    table.declare(commands::reauth_onedrive_storage);
    table.declare(commands::register_local_device);
    table.declare(commands::register_remote_storage);
    table.declare(commands::rename_backup_config);
    table.declare(commands::resend_verification);
    table.declare(commands::resolve_mobile_device);
    table.declare(commands::resolve_standard_dir);
    table.declare(commands::restore_version_from_bin);
    table.declare(commands::rotate_recovery_key);
    table.declare(commands::run_garbage_collection);
    table.declare(commands::set_tray_configs);
    table.declare(commands::set_tray_status);
    // Underscore sorts before the lowercase letters, which puts set_tray_status ahead of
    // setup_encryption: after "set" the comparison is _ against u.
    table.declare(commands::setup_encryption);
    table.declare(commands::signup_and_login);
    table.declare(commands::skip_policy);
    table.declare(commands::start_backup_command);
    table.declare(commands::start_restore_command);
    table.declare(commands::test_local_connection);
    table.declare(commands::test_s3_connection);
    table.declare(commands::test_sftp_connection);
    table.declare(commands::toggle_backup_config);
    table.declare(commands::unlock_encryption);
    table.declare(commands::unlock_with_recovery_key);
    table.declare(commands::update_backup_exclusions);
    table.declare(commands::update_cleanup_type);
    table.declare(commands::update_retention_settings);
    table.declare(commands::verify_email);

    // The bodies that are built, one registration for each group of commands.
    shell::commands::register_system_info(table);
    // A further group of bodies needs its own register call above this line and below the
    // declarations.
    return table;
}

}  // namespace shell::dispatcher
