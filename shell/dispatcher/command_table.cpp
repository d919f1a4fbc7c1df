/*
 * Keeps the declared commands in a vector sorted by name, so that lookups are binary searches and
 * a listing comes out in name order. Adding a command makes its entry, replacing swaps the body
 * inside that entry, and finding hands out a pointer to the body held there. The error answers for
 * a command that cannot run yet are worded here too.
 */
#include "shell/dispatcher/command_table.hpp"

#include <fmt/format.h>

namespace shell::dispatcher {

std::string_view given_text(Given given) {
    switch (given) {
        case Given::None:
            return "none";
        case Given::State:
            return "AppState";
        case Given::Handle:
            return "handle";
        case Given::StateAndHandle:
            return "AppState, handle";
    }
    return {};
}

namespace detail {

models::Answer state_not_ready(std::string_view command) {
    return models::answer(error::CommandResult<void>(std::unexpected(error::CommandError::from(
        fmt::format("Command {} ran before the application was set up", command)))));
}

models::Answer not_built(std::string_view command) {
    return models::answer(error::CommandResult<void>(
        std::unexpected(error::CommandError::from(fmt::format("Command {} is not built yet", command)))));
}

}  // namespace detail

namespace {

// Gives the first entry whose name is not less than `name`: the match if there is one, else the
// place to insert. Callers must therefore compare the name themselves.
template <class Entries>
auto lower_bound_by_name(Entries& entries, std::string_view name) {
    return std::lower_bound(entries.begin(), entries.end(), name,
                            [](const auto& e, std::string_view n) { return e.info.name < n; });
}

}  // namespace

bool CommandTable::add(CommandInfo info, Run run) {
    const auto at = lower_bound_by_name(entries_, info.name);
    if (at != entries_.end() && at->info.name == info.name) return false;
    // Inserting at the lower bound keeps the order the searches rely on; it may move the entries,
    // so a pointer from find does not survive a later add.
    entries_.insert(at, Entry{std::move(info), std::move(run)});
    return true;
}

bool CommandTable::replace(std::string_view name, Run run) {
    const auto at = lower_bound_by_name(entries_, name);
    if (at == entries_.end() || at->info.name != name) return false;
    at->run = std::move(run);
    // Only the body and this flag change; the arguments listed stay those of the declaration.
    at->info.has_body = true;
    return true;
}

const CommandTable::Run* CommandTable::find(std::string_view name) const {
    const auto at = lower_bound_by_name(entries_, name);
    if (at == entries_.end() || at->info.name != name) return nullptr;
    return &at->run;
}

std::vector<CommandInfo> CommandTable::list() const {
    std::vector<CommandInfo> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.info);
    return out;
}

}  // namespace shell::dispatcher
