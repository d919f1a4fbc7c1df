#pragma once

#include <expected>
#include <filesystem>
#include <string>

// The computer's machine identifier, the "physical device id" by which the service knows this computer.
namespace shell::system {

// The first line of /etc/machine-id (or of D-Bus's copy when that is missing), trimmed.
std::expected<std::string, std::string> read_machine_id();

// The same from a given file.
std::expected<std::string, std::string> read_machine_id(const std::filesystem::path& file);

}  // namespace shell::system
