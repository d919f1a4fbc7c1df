#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

// Structured logging: events with a target, a level, a fixed message and name=value fields, inside
// named spans, written through sinks.
//
//     constexpr std::string_view kTarget = "quillmere_core::adapters::sqlite_local_index";
//     foundation::log::Span span(kTarget, "backup_file", {{"job_id", job_id}});
//     foundation::log::debug(kTarget, "Chunk stored", {{"hash", hash}, {"size", size}});
//
// SECRETS MUST NEVER BE PASSED AS FIELDS, SPAN FIELDS OR MESSAGES: no passwords, keys, tokens,
// credentials or codes, not even shortened. Every field reaches standard output and the log file.
//
// Rendered message (what follows "] " in a line):
//     <message>[ <name>=<value>]...[ in <span>[{<name>=<value> ...}][:<span>...]]
// spans listed outermost first, e.g.
//     Chunk stored hash=ab12 size=4096 in backup_file{job_id=7}:store_chunk
// A value that is empty or holds a space, '"', '=', '{', '}' or a control character is written in
// double quotes with '\\', '"', '\n', '\r', '\t' escaped and other control characters as \xNN, so that
// one record is always one line and fields can be split again. Control characters in the message are
// escaped the same way (without quotes).
namespace foundation::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_text(Level level);

namespace detail {
template <typename T>
concept HasToString = requires(const T& t) {
    { t.to_string() } -> std::convertible_to<std::string>;
};

// What a field value may be: text, numbers, bool, enums, paths and types with to_string() (Uuid, ...).
// Secret buffers have none of these, so passing one as a field does not compile.
template <typename V>
concept FieldValue = std::is_convertible_v<const V&, std::string_view> || std::is_arithmetic_v<V> ||
    std::is_enum_v<V> || std::is_same_v<V, std::filesystem::path> || HasToString<V>;

template <typename V>
std::string field_text(const V& value) {
    using D = std::remove_cvref_t<V>;
    if constexpr (std::is_same_v<D, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<D, char>) {
        return std::string(1, value);
    } else if constexpr (std::is_arithmetic_v<D>) {
        return std::to_string(value);
    } else if constexpr (std::is_enum_v<D>) {
        return std::to_string(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
        return value.string();
    } else {
        return std::string(value.to_string());
    }
}
}  // namespace detail

struct Field {
    std::string name;
    std::string value;

    template <typename V>
    requires detail::FieldValue<std::remove_cvref_t<V>> Field(std::string_view field_name,
                                                              const V& field_value)
        : name(field_name), value(detail::field_text(field_value)) {}

    bool operator==(const Field&) const = default;
};

using Fields = std::vector<Field>;

struct SpanData {
    std::string target;
    std::string name;
    Fields fields;
};

// The active spans of a thread, outermost first. Copy it with current_context() to carry it into
// another thread and adopt it there with ContextScope.
using SpanContext = std::vector<std::shared_ptr<const SpanData>>;

struct Record {
    std::chrono::system_clock::time_point time{};
    std::string target{};
    Level level = Level::Info;
    std::string message{};
    Fields fields{};
    SpanContext spans{};

    // The event's own field, if present.
    std::optional<std::string> field(std::string_view name) const;
    // The event's own field, else the innermost span field of that name.
    std::optional<std::string> field_in_scope(std::string_view name) const;
};

// The rendered message described above.
std::string render_message(const Record& record);
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", time in UTC, without a line end.
std::string format_line(const Record& record);

// Per-target levels. An entry applies to its target and every target below it by "::" segments; the
// most specific entry wins; targets no entry covers use the default level.
class Filter {
  public:
    Filter() = default;  // everything from debug up
    explicit Filter(Level default_level, std::vector<std::pair<std::string, Level>> targets = {});
    Level level_for(std::string_view target) const;
    bool enabled(std::string_view target, Level level) const { return level >= level_for(target); }
    // The lowest level that any target lets through.
    Level lowest() const;

  private:
    Level default_level_ = Level::Debug;
    std::vector<std::pair<std::string, Level>> targets_;
};

class Sink {
  public:
    virtual ~Sink() = default;
    // `line` is format_line(record). Called under the logger's lock, one record at a time, so a sink
    // must not log.
    virtual void write(const Record& record, std::string_view line) = 0;
};

// Standard output, through spdlog.
std::shared_ptr<Sink> stdout_sink();

// `file_name` in `directory` (created with its parents now), opened for append and created when
// missing, through spdlog. The file holds at most `max_bytes`: an existing file of `max_bytes` or more
// is deleted now, and a record (the line and its "\n") that would take a non-empty file past
// `max_bytes` first deletes it and begins a new one. A record longer than `max_bytes` is still
// written whole into an empty file.
std::expected<std::shared_ptr<Sink>, std::error_code> file_sink(const std::filesystem::path& directory,
                                                                std::string_view file_name,
                                                                std::size_t max_bytes = 40'000);

// Keeps every record in memory, for tests.
class CaptureSink : public Sink {
  public:
    struct Captured {
        Record record;
        std::string line;
    };

    void write(const Record& record, std::string_view line) override;

    std::vector<Captured> captured() const;
    std::vector<Record> records() const;
    // Records with exactly this message, in order.
    std::vector<Record> with_message(std::string_view message) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<Captured> captured_;
};

struct Config {
    Filter filter{};
    // Source of record times; system_clock::now when empty.
    std::function<std::chrono::system_clock::time_point()> clock{};
};

// Replaces the process-wide configuration and sinks. Until the first call nothing is written.
void install(Config config, std::vector<std::shared_ptr<Sink>> sinks);
// Installs a Filter(Level::Trace) and a fresh capture sink, and returns the sink. For tests.
std::shared_ptr<CaptureSink> install_capture();

bool enabled(std::string_view target, Level level);
void event(std::string_view target, Level level, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
    event(target, Level::Trace, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
    event(target, Level::Debug, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
    event(target, Level::Info, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
    event(target, Level::Warn, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
    event(target, Level::Error, message, std::move(fields));
}

// A named span on the calling thread's span stack for its lifetime. Fields must not be secret.
class Span {
  public:
    Span(std::string_view target, std::string_view name, Fields fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

  private:
    std::shared_ptr<const SpanData> data_;
};

// The calling thread's active spans.
SpanContext current_context();

// Makes `context` the calling thread's span stack for its lifetime, restoring the previous one after.
class ContextScope {
  public:
    explicit ContextScope(SpanContext context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

  private:
    SpanContext saved_;
};

}  // namespace foundation::log
