/*
 * Words the failure message of a backup run and maps status texts to English labels through two
 * independent functions, one for jobs and one for files.
 */
#include "api_types/backup_job.hpp"

#include <fmt/format.h>

namespace api_types::backup_job {

std::string files_failed_message(std::uint64_t failed_files) {
    return fmt::format("{} file(s) failed during backup", failed_files);
}

// The returned view points at a string literal, so it stays valid after the argument is gone.
std::string_view display_job_status(std::string_view status) {
    if (status == "completed") return "Completed";
    if (status == "completed_with_errors") return "Completed with errors";
    if (status == "failed") return "Failed";
    if (status == "interrupted") return "Interrupted";
    // Two spellings share a label: "in_progress" gives "Running" just as "running" does.
    if (status == "running" || status == "in_progress") return "Running";
    return "Unknown";
}

std::string_view display_file_status(std::string_view status) {
    if (status == "completed") return "Completed";
    if (status == "failed") return "Failed";
    if (status == "uploading") return "Uploading";
    if (status == "pending") return "Pending";
    if (status == "restoring") return "Restoring";
    return "Unknown";
}

}  // namespace api_types::backup_job
