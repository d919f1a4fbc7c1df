/*
 * Takes the machine identifier from the first line of a file, with a second path to fall back on.
 */
#include "shell/system/machine_id.hpp"

#include <fstream>

#include <fmt/format.h>

namespace shell::system {

std::expected<std::string, std::string> read_machine_id(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::unexpected(fmt::format("cannot read {}", file.string()));
    std::string line;
    std::getline(in, line);
    const auto begin = line.find_first_not_of(" \t\r");
    const auto end = line.find_last_not_of(" \t\r");
    if (begin == std::string::npos) return std::unexpected(fmt::format("{} is empty", file.string()));
    // For "  ab " begin is 2 and end is 3, so two characters are kept.
    return line.substr(begin, end - begin + 1);
}

std::expected<std::string, std::string> read_machine_id() {
    auto id = read_machine_id("/etc/machine-id");
    if (id) return id;
    if (auto dbus = read_machine_id("/var/lib/dbus/machine-id")) return dbus;
    // With both files unusable, the error names the first.
    return id;
}

}  // namespace shell::system
