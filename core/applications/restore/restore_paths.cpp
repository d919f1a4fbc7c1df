/*
 * Works out where a restored file goes, as a local folder plus relative path or as an object key,
 * and how a second copy is named. For a local restore, resolve_base_destination picks the folder
 * and resolve_file_destination places the stored path below it; the original-path case ignores
 * that folder and picks its own base. Local and remote paths are both cut at "/" and checked
 * segment by segment, but the local side drops empty and "." segments while the remote side
 * refuses them.
 */
#include "core/applications/restore/restore_paths.hpp"

#include <vector>

#include <fmt/format.h>

#include "foundation/fs/user_dirs.hpp"

namespace quillmere_core::applications::restore {

namespace fs = std::filesystem;
namespace rj = api_types::restore_job;

namespace {

// Keeps empty parts: "/a//b" gives "", "a", "", "b", and an empty text gives one empty part. The
// parts are views into text, so its characters must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// The plain names of a relative path: empty and "." segments dropped, ".." and NUL refused.
Result<fs::path> safe_relative(std::string_view rest) {
    fs::path relative;
    for (std::string_view segment : split(rest, '/')) {
        if (segment == ".." || segment.find('\0') != std::string_view::npos) {
            return fail(AppError::validation(rj::unsafe_destination_segment_message(segment)));
        }
        if (segment.empty() || segment == ".") continue;
        // A segment holds no "/", so appending it goes just one level down; std::filesystem would
        // let an absolute piece replace the whole path.
        relative /= std::string(segment);
    }
    // Input such as "/" or "./" ends here: it names the base folder itself and not a file in it.
    if (relative.empty())
        return fail(AppError::validation(std::string(rj::destination_path_not_relative_message)));
    return relative;
}

std::string_view strip_leading_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

}  // namespace

UserDirs platform_user_dirs() {
    UserDirs dirs;
    dirs.home = foundation::fs::home_path();
    dirs.download = foundation::fs::xdg_user_dir("DOWNLOAD", dirs.home);
    // A relative home would depend on the working directory, so it counts as unknown.
    if (dirs.home && !dirs.home->is_absolute()) dirs.home.reset();
    return dirs;
}

Result<fs::path> resolve_base_destination(const RestoreTarget& target, const UserDirs& dirs) {
    if (std::holds_alternative<rj::DownloadFolder>(target)) {
        // A NUL would end the path the system opens short of the one checked here.
        for (const auto& folder : {dirs.download, dirs.home}) {
            if (folder && folder->native().find('\0') != std::string::npos) {
                return fail(AppError::validation("restore folder must not contain a NUL byte"));
            }
        }
        // A relative download folder is passed over and is not an error; the home folder then
        // decides.
        if (dirs.download && dirs.download->is_absolute()) return *dirs.download;
        if (dirs.home && dirs.home->is_absolute()) return *dirs.home / "Downloads";
        return fail(
            AppError::not_found("no Downloads folder: neither a download folder nor a home folder is known"));
    }
    if (const auto* custom = std::get_if<rj::CustomPath>(&target)) {
        if (custom->folder.find('\0') != std::string::npos || !custom->folder.starts_with('/')) {
            return fail(AppError::validation("restore folder must be an absolute path"));
        }
        return fs::path(custom->folder);
    }
    return fs::path("/");
}

Result<LocalDestination> resolve_file_destination(const fs::path& base, std::string_view stored_path,
                                                  std::string_view source_dir, const RestoreTarget& target) {
    if (std::holds_alternative<rj::OriginalPath>(target)) {
        if (!stored_path.starts_with('/')) {
            return fail(AppError::validation("original file path must be absolute"));
        }
        // Inside the backed-up folder only when the folder's text ends at a component boundary.
        std::string_view folder = source_dir;
        while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
        // The character after the folder's text has to be "/": for "/home/a/Docs", the path
        // "/home/a/Docs/x" is inside, while "/home/a/Docs2/x" has "2" at index 12 and is not. The
        // size test before it keeps that index in range. A source folder of "/" alone does not
        // count as one, and its files go below "/" further down.
        const bool inside = folder.size() > 1 && folder.starts_with('/') &&
                            folder.find('\0') == std::string_view::npos && stored_path.starts_with(folder) &&
                            stored_path.size() > folder.size() && stored_path[folder.size()] == '/';
        if (inside) {
            auto relative = safe_relative(stored_path.substr(folder.size()));
            if (!relative) return fail(std::move(relative.error()));
            return LocalDestination{fs::path(std::string(folder)), std::move(*relative)};
        }
        auto relative = safe_relative(strip_leading_slashes(stored_path));
        if (!relative) return fail(std::move(relative.error()));
        return LocalDestination{fs::path("/"), std::move(*relative)};
    }
    std::string_view rest = stored_path;
    if (!source_dir.empty() && rest.starts_with(source_dir)) rest.remove_prefix(source_dir.size());
    auto relative = safe_relative(strip_leading_slashes(rest));
    if (!relative) return fail(std::move(relative.error()));
    return LocalDestination{base, std::move(*relative)};
}

std::string keep_both_local_name(std::string_view name, std::string_view numbering) {
    const auto dot = name.rfind('.');
    std::string_view stem = name;
    std::string_view ext;
    // A dot at position 0 starts a hidden name and not an extension, so the whole name stays the
    // stem.
    if (dot != std::string_view::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    return fmt::format("{} ({}){}", stem, numbering, ext);
}

Result<ports::ObjectKey> remote_restore_key(const foundation::Uuid& user_id, std::string_view stored_path,
                                            std::string_view source_dir) {
    std::string_view rest = stored_path;
    if (rest.starts_with(source_dir)) rest.remove_prefix(source_dir.size());
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    if (rest.empty())
        return fail(AppError::validation(std::string(rj::destination_path_not_relative_message)));
    std::string relative(rest);
    // Backslashes are turned before the split, so "tax\..\x" is seen as "tax/../x" and refused for
    // its ".."; split as it stood, it would pass as one segment.
    for (char& c : relative) {
        if (c == '\\') c = '/';
    }
    for (std::string_view segment : split(relative, '/')) {
        // "tax//a.pdf" and "tax/" fail here for their empty segment, so no part of the path is
        // silently dropped from the key.
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find('\0') != std::string_view::npos) {
            return fail(AppError::validation(rj::unsafe_destination_segment_message(segment)));
        }
    }
    return ports::ObjectKey(fmt::format("{}{}/{}", rj::restored_key_prefix, user_id.to_string(), relative));
}

std::string with_keep_both_suffix(std::string_view key, std::uint32_t n) {
    const auto slash = key.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view{} : key.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    // The dot is looked for in the last part alone, so one in a folder name is not taken for an
    // extension: "v1.2/notes" with 3 gives "v1.2/notes (3)".
    const auto dot = name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
    std::string renamed = fmt::format("{} ({}){}", stem, n, ext);
    if (folder.empty()) return renamed;
    return fmt::format("{}/{}", folder, renamed);
}

}  // namespace quillmere_core::applications::restore
