/*
 * Turns start at login on and off by writing or unlinking one desktop entry, and tells the state
 * by reading that file back. Each of the three operations resolves the location afresh through
 * entry_path, so a changed environment moves the file they act on. Enabling builds the whole text
 * in memory, writes it to a temporary sibling, syncs it and renames it over the final name. The
 * object caches no result: the file on disk is the only state, and failures come back as text.
 */
#include "shell/xdg/xdg_autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "foundation/fs/user_dirs.hpp"
#include "foundation/text/utf8.hpp"

namespace shell::xdg {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#`=()";

std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// Reads errno as it stands, so call it before any other library call that may overwrite it.
std::string errno_text() {
    return std::strerror(errno);
}

// The general escapes of a string value, applied after the Exec quoting.
std::string escape_string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// Applies three layers in a fixed order: quoting, "%" doubling, then string escapes, since a
// reader undoes the string escapes first. For /opt/$HOME/q, quoting gives "/opt/\$HOME/q" and the
// last layer doubles the backslash to "/opt/\\$HOME/q".
std::string desktop_exec_value(const std::string& program) {
    std::string argument;
    if (program.find_first_of(kReserved) == std::string::npos) {
        argument = program;
    } else {
        argument = "\"";
        for (char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
            argument += c;
        }
        argument += '"';
    }
    std::string doubled;
    // A single "%" in Exec starts a field code, so a literal one is written twice. It is not a
    // reserved character: /opt/100%/q becomes /opt/100%%/q without quotes.
    for (char c : argument) {
        doubled += c;
        if (c == '%') doubled += '%';
    }
    return escape_string_value(doubled);
}

std::expected<fs::path, std::string> XdgAutostart::entry_path() const {
    std::optional<fs::path> config;
    // The first-character test turns away relative and empty values alike, which then fall back to
    // the home folder.
    if (const char* env = std::getenv("XDG_CONFIG_HOME"); env != nullptr && *env == '/')
        config = fs::path(env);
    if (!config) {
        auto home = foundation::fs::home_path();
        if (!home || !home->is_absolute()) return fail("the home folder is not known");
        config = *home / ".config";
    }
    return *config / "autostart" / (identifier_ + ".desktop");
}

std::expected<void, std::string> XdgAutostart::enable() {
    if (!program_.is_absolute()) return fail("the program's location is not known");
    // A desktop entry is UTF-8 text with no escape for other bytes: readers drop an entry that holds
    // them, and start at login would silently do nothing.
    if (!foundation::text::is_valid_utf8(program_.native()))
        return fail("the program's location is not UTF-8 text, which an autostart entry cannot hold");
    auto path = entry_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", path->parent_path().string(), ec.message()));

    const std::string entry = fmt::format(
        "[Desktop "
        "Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
        escape_string_value(display_name_), desktop_exec_value(program_.string()));

    // The temporary file sits in the same folder because rename replaces atomically only within
    // one file system. Its name does not end in ".desktop", so a leftover is not taken for an
    // entry.
    std::string temp = (path->parent_path() / ("." + identifier_ + ".desktop-XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("cannot write the autostart entry: {}", errno_text()));
    std::size_t written = 0;
    bool ok = true;
    // write may accept only part of the text, so the loop resumes at the count already written; an
    // interrupted call is repeated.
    while (ok && written < entry.size()) {
        const ssize_t n = ::write(fd, entry.data() + written, entry.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file readable by its owner alone, so the mode is widened here. Syncing
    // before the rename keeps a crash from leaving the final name on unwritten content.
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // Saved now because close and unlink below may change errno; a later close failure does not
    // replace an earlier reason.
    std::string reason = ok ? "" : errno_text();
    if (::close(fd) != 0 && ok) {
        ok = false;
        reason = errno_text();
    }
    if (ok && ::rename(temp.c_str(), path->c_str()) != 0) {
        ok = false;
        reason = errno_text();
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return fail(fmt::format("cannot write the autostart entry: {}", reason));
    }
    return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
    auto path = entry_path();
    if (!path) return fail(path.error());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return fail(fmt::format("cannot remove the autostart entry: {}", errno_text()));
    }
    return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
    auto path = entry_path();
    if (!path) return fail(path.error());
    struct stat info {};
    // lstat judges the name itself, so a symbolic link counts as not enabled, even when it points
    // to a regular file.
    if (::lstat(path->c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        return fail(fmt::format("cannot read the autostart entry: {}", errno_text()));
    }
    if (!S_ISREG(info.st_mode)) return false;
    std::ifstream in(*path);
    if (!in) return fail("cannot read the autostart entry");
    std::string line;
    while (std::getline(in, line)) {
        if (line == "Hidden=true") return false;
    }
    return true;
}

}  // namespace shell::xdg
