#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/restore_job.hpp"
#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"
#include "foundation/uuid/uuid.hpp"

// Where restored files land: the local base folder, the place of each file below it, the object key of
// a file restored into a storage destination, and the second names of KeepBoth.
namespace quillmere_core::applications::restore {

using api_types::restore_job::OverwriteBehavior;
// The engine's destination choice has the interface's four cases.
using RestoreTarget = api_types::restore_job::RestoreDestination;

// The user's standard folders, as the platform reports them.
struct UserDirs {
    std::optional<std::filesystem::path> download;  // the XDG download folder
    std::optional<std::filesystem::path> home;
};

// $HOME (else the password database) and XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs
// (default ~/.config), with "$HOME" expanded; relative entries are ignored.
UserDirs platform_user_dirs();

// OriginalPath and RemoteStorage: "/". DownloadFolder: the download folder, else home/"Downloads";
// with neither, NotFound: the shared /tmp is never used in their place. CustomPath: the folder text
// unchanged, which must be absolute (Validation otherwise).
Result<std::filesystem::path> resolve_base_destination(const RestoreTarget& target,
                                                       const UserDirs& dirs = platform_user_dirs());

// The place of one restored file: `base` is trusted as given (chosen by the user or the platform, links
// in it followed, created when missing); `relative` is made only of plain names, each walked down
// without following links. Never empty, never "..", never a NUL.
struct LocalDestination {
    std::filesystem::path base;
    std::filesystem::path relative;

    std::filesystem::path full() const { return base / relative; }
    bool operator==(const LocalDestination&) const = default;
};

// OriginalPath: the stored path itself, which must be absolute; below the source folder when it lies
// inside it (the folder the user backed up is trusted as a base), else below "/". Every other target:
// the stored path with the source folder's text removed from its front (a plain byte comparison) and
// its leading "/" removed, below `base`. Refused (Validation): a ".." segment or a NUL
// ("unsafe restore destination path segment: {}"), nothing left ("restore destination path must be
// relative"). Empty and "." segments are dropped. The disk is not looked at: name conflicts are
// settled when the file is put in place (see restore_file).
Result<LocalDestination> resolve_file_destination(const std::filesystem::path& base,
                                                  std::string_view stored_path, std::string_view source_dir,
                                                  const RestoreTarget& target);

// A local KeepBoth name: "report.final.pdf", 2 -> "report.final (2).pdf"; ".bashrc", 1 ->
// ".bashrc (1)"; "memo.", 1 -> "memo (1).". `numbering` is the number or a UUID text.
std::string keep_both_local_name(std::string_view name, std::string_view numbering);

// "quillmere-restored/{user_id}/{relative path}", "\" read as "/"; Validation for an empty rest or an
// empty, ".", ".." or NUL-holding segment.
Result<ports::ObjectKey> remote_restore_key(const foundation::Uuid& user_id, std::string_view stored_path,
                                            std::string_view source_dir);

// The key with " (n)" before the extension of its last part: ".../report.pdf", 3 -> ".../report (3).pdf".
std::string with_keep_both_suffix(std::string_view key, std::uint32_t n);

}  // namespace quillmere_core::applications::restore
