/*
 * Answers commands with facts about this machine: its platform, host name and machine id.
 * register_system_info binds the bodies to the table, and the two lookups that can fail return
 * their failure as a CommandError, not as an exception.
 */
#include "shell/commands/system_info.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "foundation/text/utf8.hpp"
#include "shell/app_handle.hpp"
#include "shell/dispatcher/commands.hpp"
#include "shell/system/machine_id.hpp"

namespace shell::commands {

error::CommandResult<std::string> host_name() {
    // Zero-filled, with the last byte held back from gethostname, so the text ends in a NUL even
    // if a name fills the 255 bytes on offer.
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0)
        return std::unexpected(error::CommandError::from(std::error_code(errno, std::system_category())));
    std::string name(buffer.data());
    // A host name is raw bytes to the system, so it is checked before it goes out as text.
    if (!foundation::text::is_valid_utf8(name))
        return std::unexpected(error::CommandError::from("hostname contains invalid UTF-8"));
    return name;
}

error::CommandResult<std::string> machine_id() {
    auto id = system::read_machine_id();
    if (!id) return std::unexpected(error::CommandError::from(std::move(id.error())));
    return std::move(*id);
}

void register_system_info(dispatcher::CommandTable& table) {
    namespace c = ipc;
    table.set_body(c::get_platform,
                   [] { return error::CommandResult<std::string>(std::string(platform_text)); });
    table.set_body(c::get_hostname, [] { return host_name(); });
    table.set_body(c::get_machine_id, [](shell::AppHandle&) { return machine_id(); });
    // The mobile device is confirmed on the phone; the desktop only acknowledges it.
    table.set_body(c::confirm_mobile_device,
                   [](shell::AppHandle&, std::string) { return error::CommandResult<void>(); });
}

}  // namespace shell::commands
