#pragma once

#include <string>
#include <string_view>

namespace foundation::fs {

// `name` below `folder`, as std::filesystem::path(folder) / name would name it for a relative `name`,
// made as text: an fs::path splits itself into its parts on every construction, several allocations
// for each of the many objects and files a backup or restore names.
inline std::string path_below(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder);
    if (!folder.empty() && folder.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

}  // namespace foundation::fs
