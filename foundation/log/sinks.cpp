#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "foundation/log/log.hpp"

namespace foundation::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::err;
}

// Hands our finished line to a spdlog sink as the whole payload.
class SpdlogSink : public Sink {
  public:
    explicit SpdlogSink(spdlog::sink_ptr sink) : sink_(std::move(sink)) {
        sink_->set_level(spdlog::level::trace);
        sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    }

    void write(const Record& record, std::string_view line) override {
        const spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(record.target),
                                           to_spdlog(record.level),
                                           spdlog::string_view_t(line.data(), line.size()));
        sink_->log(msg);
    }

  private:
    spdlog::sink_ptr sink_;
};

// One file, never past max_bytes unless a single record is bigger; the whole file is dropped when the
// next record does not fit, no older copy is kept. The logger serialises writes, hence null_mutex.
class CappedFileSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    CappedFileSink(std::filesystem::path path, std::size_t max_bytes)
        : path_(std::move(path)), max_bytes_(max_bytes) {}
    ~CappedFileSink() override {
        if (file_) std::fclose(file_);
    }

    std::error_code start() {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path_, ec);
        if (!ec && size >= max_bytes_) {
            std::filesystem::remove(path_, ec);
            if (ec) return ec;
        }
        return open();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::size_t length = msg.payload.size() + 1;
        if (size_ > 0 && size_ + length > max_bytes_) {
            if (file_) std::fclose(file_);
            file_ = nullptr;
            std::error_code ec;
            std::filesystem::remove(path_, ec);
            if (open()) return;  // nothing else can report it; the next record tries again
        }
        if (!file_ && open()) return;
        std::fwrite(msg.payload.data(), 1, msg.payload.size(), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
        size_ += length;
    }
    void flush_() override {
        if (file_) std::fflush(file_);
    }

  private:
    // The lines name the user's files, so the log is the user's alone: made 0600, and a file left with
    // looser bits by an earlier version is narrowed. A link planted under its name is not followed.
    std::error_code open() {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return {errno, std::generic_category()};
        struct stat info {};
        if (::fstat(fd, &info) != 0 || ((info.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0)) {
            const std::error_code failed(errno, std::generic_category());
            ::close(fd);
            return failed;
        }
        file_ = ::fdopen(fd, "ab");
        if (!file_) {
            const std::error_code failed(errno, std::generic_category());
            ::close(fd);
            return failed;
        }
        size_ = static_cast<std::size_t>(info.st_size);
        return {};
    }

    std::filesystem::path path_;
    std::size_t max_bytes_;
    std::FILE* file_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

std::shared_ptr<Sink> stdout_sink() {
    return std::make_shared<SpdlogSink>(std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

std::expected<std::shared_ptr<Sink>, std::error_code> file_sink(const std::filesystem::path& directory,
                                                                std::string_view file_name,
                                                                std::size_t max_bytes) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return std::unexpected(ec);
    auto sink = std::make_shared<CappedFileSink>(directory / file_name, max_bytes);
    if (const auto start_error = sink->start()) return std::unexpected(start_error);
    return std::make_shared<SpdlogSink>(std::move(sink));
}

}  // namespace foundation::log
