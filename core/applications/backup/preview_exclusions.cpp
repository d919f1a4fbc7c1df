/*
 * Shows what a list of exclusion rules would do to a source folder by walking it and adding up
 * files and bytes on each side. The rules are compiled first, so a bad one fails the request
 * before the walk starts; walk errors are only collected and the walk goes on. Folders are not
 * pruned, so files below an excluded folder are tested and counted one by one.
 */
#include "core/applications/backup/preview_exclusions.hpp"

#include <algorithm>

#include "core/applications/backup/exclusions.hpp"
#include "foundation/fs/walk.hpp"
#include "foundation/text/utf8.hpp"

namespace quillmere_core::applications::backup {

Result<PreviewBackupExclusionsResponse> preview_backup_exclusions(
    const PreviewBackupExclusionsRequest& request) {
    auto compiled = compile_exclusions(request.exclusions.entries);
    if (!compiled) return fail(std::move(compiled.error()));
    const CompiledExclusions& exclusions = *compiled;

    // A limit of 0 is raised to 1, so an excluded file, if there is one, is always named.
    const std::uint64_t sample_limit = std::max<std::uint64_t>(request.sample_limit, 1);
    const std::filesystem::path root(request.source_directory);
    PreviewBackupExclusionsResponse out;
    foundation::fs::Walker walker(root, {.follow_links = false});

    while (auto item = walker.next()) {
        if (!item->has_value()) {
            out.errors.push_back(foundation::text::utf8_lossy(item->error().text));
            continue;
        }
        const foundation::fs::WalkEntry& entry = **item;
        if (entry.depth == 0) continue;
        const bool is_dir = entry.type == foundation::fs::FileType::Directory;
        if (is_dir) continue;  // folders count nowhere and are always entered

        std::string relative;
        bool excluded = false;
        // Without rules the path is not worked out; it stays empty and is not read, as nothing is
        // excluded.
        if (!exclusions.glob_set.empty()) {
            relative = normalize_relative_path(root, entry.path);
            excluded = exclusions.is_match(relative, false);
        }
        // A file whose metadata cannot be read still counts, with size 0.
        const auto metadata = foundation::fs::read_metadata(entry.path, false);
        const std::uint64_t size = metadata ? metadata->size : 0;

        if (!excluded) {
            ++out.included_files;
            out.included_bytes += size;
            continue;
        }
        ++out.excluded_files;
        out.excluded_bytes += size;
        if (out.sample_excluded_files.size() < sample_limit) {
            // The sample names the file as the rules saw it: below the source folder, "/" between parts.
            out.sample_excluded_files.push_back(
                PreviewExcludedFile{relative, size, exclusions.matched_rule(relative)});
        }
    }
    return out;
}

}  // namespace quillmere_core::applications::backup
