#pragma once

// The page's bundled loader as the program embeds it (ui/quillmere_ui-*.js under QM_SOURCE_DIR), and one
// module of it by its source name. For the headless tests that read the page.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace shell::desktop::page_bundle {

inline std::string loader() {
    const char* source = std::getenv("QM_SOURCE_DIR");
    if (source == nullptr) return {};
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(source) / "ui")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("quillmere_ui-") && name.ends_with(".js")) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
    }
    return {};
}

// The part of the bundle that one source module became ("shared_ui/bridge.js"): a script that binds the
// module's exported names; empty when the bundle has no such module.
inline std::string module_of(const std::string& bundle, const std::string& source) {
    const std::string head = "\n// ---- " + source + " ----\n";
    const auto from = bundle.find(head);
    if (from == std::string::npos) return {};
    const auto begin = from + head.size();
    auto end = bundle.find("\n// ---- ", begin);
    if (end == std::string::npos) end = bundle.find("\nexport default ", begin);
    return bundle.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace shell::desktop::page_bundle
