#pragma once

#include <string>
#include <vector>

#include "shell/tray/tray_icon.hpp"

// A menu as readable lines, for tests and diagnostics: "Label <id>", "(disabled) Label <id>",
// "[x] Label <id>" for a ticked check entry ("[ ]" unticked), and "---" for a separator.
namespace shell::tray {

inline std::vector<std::string> describe(const TrayMenu& menu) {
    std::vector<std::string> lines;
    for (const TrayMenuItem& item : menu) {
        if (item.kind == TrayMenuItem::Kind::Separator) {
            lines.emplace_back("---");
            continue;
        }
        std::string line;
        if (!item.enabled) line += "(disabled) ";
        if (item.kind == TrayMenuItem::Kind::Check) line += item.checked ? "[x] " : "[ ] ";
        line += item.text + " <" + item.id + ">";
        lines.push_back(std::move(line));
    }
    return lines;
}

// The fixed entries at the foot of every menu, start at login unticked, as `describe` writes them.
inline std::vector<std::string> fixed_entries() {
    return {"Backup Now <backup-now>",
            "Open QuillMere <open>",
            "---",
            "[ ] Start at Login <toggle-start-at-login>",
            "---",
            "Quit <quit>"};
}

// `head`, then the fixed entries.
inline std::vector<std::string> with_fixed_entries(std::vector<std::string> head) {
    for (std::string& line : fixed_entries()) head.push_back(std::move(line));
    return head;
}

}  // namespace shell::tray
