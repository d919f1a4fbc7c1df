#pragma once

// What a screen reader finds of this program: the rows of the tables in its accessibility tree (AT-SPI),
// read by a client of its own (shell/testing/desktop/atspi_rows.py under Debian's python3 with its GObject
// bindings), the GTK main loop running meanwhile so that the program can answer. Header-only; for the
// journey test programs.
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "shell/testing/desktop/gui_test_support.hpp"

namespace shell::desktop::gui_test {

// Each table row under the element with accessible name `scope` (a view's title names its section), as
// its cells' texts joined by " | "; in tree order. Empty when none is found; `problem` then says what the
// client reported.
inline std::vector<std::string> accessible_rows(const std::string& scope, std::string& problem) {
    const std::string pid = std::to_string(::getpid());
    const char* argv[] = {"/usr/bin/python3", QM_ATSPI_ROWS, pid.c_str(), scope.c_str(), nullptr};
    GPid child = 0;
    gint out = -1, err = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                  nullptr, nullptr, &child, nullptr, &out, &err, &error)) {
        problem = error->message;
        g_error_free(error);
        return {};
    }
    struct Run {
        bool ended = false;
        int status = 0;
    } run;
    g_child_watch_add(
        child,
        [](GPid pid, gint status, gpointer data) {
            auto* r = static_cast<Run*>(data);
            r->ended = true;
            r->status = status;
            g_spawn_close_pid(pid);
        },
        &run);
    // The client reads while this process answers it; its output is small enough for the pipes.
    pump_until([&] { return run.ended; }, 120000);
    const auto read_all = [](int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        return text;
    };
    if (!run.ended) {
        ::kill(child, SIGKILL);
        pump_until([&] { return run.ended; });
        problem = "the accessibility client gave no answer";
        return {};
    }
    const std::string text = read_all(out);
    problem = read_all(err);
    std::vector<std::string> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    return rows;
}

}  // namespace shell::desktop::gui_test
