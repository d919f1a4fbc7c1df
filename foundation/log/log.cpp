/*
 * Turns log calls into one-line records and hands them to the installed sinks. An event passes the
 * atomic floor, then the filter of a shared state snapshot, copies the thread's span stack, is
 * formatted once and reaches the sinks under the write lock. install() swaps in a whole new state,
 * so an event already under way finishes with the configuration and sinks it picked up. The span
 * stack is thread-local, so Span and ContextScope change it without a lock.
 */
#include "foundation/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>

#include <fmt/format.h>

namespace foundation::log {

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "ERROR";
}

namespace {

void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        // Plain char may be signed: without the conversion the UTF-8 byte 0xc3 would be negative,
        // count as below 0x20 and be escaped.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\x{:02x}", u);
                } else {
                    out += c;
                }
        }
    }
}

bool needs_quotes(std::string_view value) {
    if (value.empty()) return true;
    return std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // A backslash alone does not ask for quotes: bare values are written raw, so escapes have
        // a meaning only inside quotes.
        return c == ' ' || c == '"' || c == '=' || c == '{' || c == '}' || u < 0x20 || u == 0x7f;
    });
}

void append_message(std::string& out, std::string_view message) {
    for (const char c : message) {
        const auto u = static_cast<unsigned char>(c);
        // Only control characters go through append_escaped, so quotes and backslashes in a
        // message stay as they are.
        if (u < 0x20 || u == 0x7f) {
            std::string one;
            append_escaped(one, std::string_view(&c, 1));
            out += one;
        } else {
            out += c;
        }
    }
}

void append_field(std::string& out, const Field& field) {
    out += field.name;
    out += '=';
    if (needs_quotes(field.value)) {
        out += '"';
        append_escaped(out, field.value);
        out += '"';
    } else {
        out += field.value;
    }
}

std::optional<std::string> find_field(const Fields& fields, std::string_view name) {
    for (const auto& f : fields) {
        // The first of several fields with the same name wins.
        if (f.name == name) return f.value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Record::field(std::string_view name) const {
    return find_field(fields, name);
}

std::optional<std::string> Record::field_in_scope(std::string_view name) const {
    // Tests presence, not content: an own field with an empty value still hides the span's.
    if (auto own = field(name)) return own;
    // The innermost span is last in the vector, hence the reverse walk.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (auto found = find_field((*it)->fields, name)) return found;
    }
    return std::nullopt;
}

std::string render_message(const Record& record) {
    std::string out;
    append_message(out, record.message);
    for (const auto& field : record.fields) {
        out += ' ';
        append_field(out, field);
    }
    if (!record.spans.empty()) {
        out += " in ";
        bool first_span = true;
        for (const auto& span : record.spans) {
            if (!first_span) out += ':';
            first_span = false;
            append_message(out, span->name);
            if (span->fields.empty()) continue;
            out += '{';
            bool first_field = true;
            for (const auto& field : span->fields) {
                if (!first_field) out += ' ';
                first_field = false;
                append_field(out, field);
            }
            out += '}';
        }
    }
    return out;
}

std::string format_line(const Record& record) {
    // Rounds down, so 09.750 prints as 09 and a time before 1970 falls into the earlier second.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(record.time);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0: 126 and 2 give 2026-03.
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, record.target, level_text(record.level),
                       render_message(record));
}

Filter::Filter(Level default_level, std::vector<std::pair<std::string, Level>> targets)
    : default_level_(default_level), targets_(std::move(targets)) {}

// Feeds the floor in install(): a result too high would drop events that some target lets through.
Level Filter::lowest() const {
    Level lowest = default_level_;
    for (const auto& entry : targets_) lowest = std::min(lowest, entry.second);
    return lowest;
}

Level Filter::level_for(std::string_view target) const {
    Level level = default_level_;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [prefix, entry_level] : targets_) {
        // With the prefix "foundation::http", "foundation::http::h2" is covered but
        // "foundation::httpx" is not, because the two characters after the prefix must be "::".
        const bool covers =
            target == prefix || (target.size() > prefix.size() + 1 && target.starts_with(prefix) &&
                                 target.substr(prefix.size(), 2) == "::");
        // The longest prefix wins, and the earlier entry on a tie. The found flag lets an entry
        // with an empty prefix match, as its size never exceeds 0.
        if (covers && (!found || prefix.size() > best)) {
            found = true;
            best = prefix.size();
            level = entry_level;
        }
    }
    return level;
}

void CaptureSink::write(const Record& record, std::string_view line) {
    // The logger's write lock does not cover the reading methods, so the sink needs its own mutex.
    std::lock_guard lock(mutex_);
    captured_.push_back({record, std::string(line)});
}

std::vector<CaptureSink::Captured> CaptureSink::captured() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, which later writes and clear() leave untouched.
    return captured_;
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& c : captured_) out.push_back(c.record);
    return out;
}

std::vector<Record> CaptureSink::with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& c : captured_) {
        if (c.record.message == message) out.push_back(c.record);
    }
    return out;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    captured_.clear();
}

namespace {

// Never changed once published, so readers hold the lock only while they copy the pointer.
struct State {
    Config config;
    std::vector<std::shared_ptr<Sink>> sinks;
};

std::mutex& state_mutex() {
    // Built on first use, so logging from another file's static initialiser finds it ready.
    static std::mutex m;
    return m;
}

// Serialises sink writes so that lines never interleave and the file rule sees one record at a time.
std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

// Never destroyed: a detached run may still log while the process exits.
std::shared_ptr<const State>& state_slot() {
    static auto* state = new std::shared_ptr<const State>;
    return *state;
}

// Below this level no target is enabled (above every level until the first install), so an event
// below it returns before it takes the state's lock: most calls are debug and trace calls that the
// filter turns away, made by many threads at once.
constexpr int kNothingWritten = static_cast<int>(Level::Error) + 1;
std::atomic<int> g_floor{kNothingWritten};

bool below_floor(Level level) {
    // Relaxed order suffices because the floor guards no other data: the state itself is read
    // under its mutex.
    return static_cast<int>(level) < g_floor.load(std::memory_order_relaxed);
}

std::shared_ptr<const State> current_state() {
    std::lock_guard lock(state_mutex());
    // The copied pointer keeps the state and its sinks alive for the caller, even if install()
    // replaces them meanwhile.
    return state_slot();
}

thread_local SpanContext t_spans;

}  // namespace

void install(Config config, std::vector<std::shared_ptr<Sink>> sinks) {
    auto next = std::make_shared<const State>(State{std::move(config), std::move(sinks)});
    // Must be read before next is moved into the slot.
    const int floor = static_cast<int>(next->config.filter.lowest());
    std::lock_guard lock(state_mutex());
    // If no event still holds the old state, it is destroyed here with the lock held, so a sink's
    // destructor must not log.
    state_slot() = std::move(next);
    // Stored under the same lock, so that after two competing installs the floor and the state
    // come from the same call.
    g_floor.store(floor, std::memory_order_relaxed);
}

std::shared_ptr<CaptureSink> install_capture() {
    auto sink = std::make_shared<CaptureSink>();
    install(Config{Filter(Level::Trace), {}}, {sink});
    return sink;
}

bool enabled(std::string_view target, Level level) {
    if (below_floor(level)) return false;
    const auto state = current_state();
    return state && state->config.filter.enabled(target, level);
}

void event(std::string_view target, Level level, std::string_view message, Fields fields) {
    if (below_floor(level)) return;
    const auto state = current_state();
    // Tested before the record is built, so a rejected event costs no clock call and no copies.
    if (!state || state->sinks.empty() || !state->config.filter.enabled(target, level)) return;
    // The time is taken before the write lock, so records of two threads may reach the sinks out
    // of time order.
    Record record{
        .time = state->config.clock ? state->config.clock() : std::chrono::system_clock::now(),
        .target = std::string(target),
        .level = level,
        .message = std::string(message),
        .fields = std::move(fields),
        .spans = t_spans,
    };
    // Formatted outside the lock to keep the time it is held short.
    const std::string line = format_line(record);
    std::lock_guard lock(write_mutex());
    for (const auto& sink : state->sinks) sink->write(record, line);
}

Span::Span(std::string_view target, std::string_view name, Fields fields)
    : data_(std::make_shared<const SpanData>(
          SpanData{std::string(target), std::string(name), std::move(fields)})) {
    t_spans.push_back(data_);
}

Span::~Span() {
    // Spans end in reverse order of their start; search anyway so that a ContextScope ending out of
    // order cannot pop a stranger.
    const auto it = std::find(t_spans.rbegin(), t_spans.rend(), data_);
    // A reverse iterator's base() is one element further on, so next() comes first: for the last
    // span this gives the position of that span, not end().
    if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
}

SpanContext current_context() {
    return t_spans;
}

ContextScope::ContextScope(SpanContext context) : saved_(std::exchange(t_spans, std::move(context))) {}

ContextScope::~ContextScope() {
    // Drops whatever was pushed meanwhile. It must run on the thread that made the scope, since
    // t_spans is that thread's own.
    t_spans = std::move(saved_);
}

}  // namespace foundation::log
