#pragma once

// Starts the service stand-in program for a test and stops it again by the id it was started with.

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmere_testing {

struct StandinOptions {
    // The program's data file ("--data"); none keeps everything in memory.
    std::optional<std::filesystem::path> data;
    // Whether it keeps the request log ("--request-log"): most tests read it, a long run leaves it off.
    bool request_log = true;
    // Where its standard error goes; none: the test's own.
    std::optional<std::filesystem::path> stderr_file;
    // The loopback port it binds, as a service restarted at its address; none: a free one.
    std::optional<int> port;
    // How long an idle kept connection stays open ("--keep-alive"); none: the library's few seconds.
    std::optional<int> keep_alive_seconds;
};

// Options for a stand-in on the data file `file`.
inline StandinOptions on_data_file(std::filesystem::path file) {
    StandinOptions options;
    options.data = std::move(file);
    return options;
}

// The stand-in program's path.
const char* service_standin_program();

// A stand-in that another process started and stops: its address ("http://127.0.0.1:PORT/").
struct RunningStandin {
    std::string url;
};

class ServiceStandin {
  public:
    // Spawns the program and waits for it to print its address; throws std::runtime_error on failure.
    ServiceStandin() : ServiceStandin(StandinOptions{}) {}
    explicit ServiceStandin(const StandinOptions& options);
    // Reaches the stand-in that is running there, leaving it running at the end.
    explicit ServiceStandin(const RunningStandin& running);
    ~ServiceStandin();
    ServiceStandin(const ServiceStandin&) = delete;
    ServiceStandin& operator=(const ServiceStandin&) = delete;

    // "http://127.0.0.1:PORT/"
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Sends `signal` and waits for the program to end; answers its wait status.
    int stop(int signal);
    // Waits for the program to end by itself; answers its wait status.
    int wait_for_exit();

    // A control under "/_standin/"; the answer's JSON. Throws when the stand-in cannot be reached.
    nlohmann::json control(const std::string& name,
                           const nlohmann::json& body = nlohmann::json::object()) const;

    void reset() const { control("reset"); }
    // The next call(s) to `path` ("" for any path) answered with this status and body text.
    void answer_next(const std::string& path, int status, const std::string& body, int times = 1) const;
    // The next call to `path` waits `ms` milliseconds, then is handled normally.
    void delay_next(const std::string& path, int ms) const;
    // The next call to `path` is not handled: its connection is closed without an answer.
    void drop_next(const std::string& path) const { control("next", {{"path", path}, {"drop", true}}); }
    // The "exp" of access tokens issued from now on; nothing restores the normal lifetime.
    void set_token_exp(std::optional<std::int64_t> exp) const;
    void expire_tokens() const { control("expire_tokens"); }
    // Moves the clock of the stored data forward (bin retention, stale jobs); tokens keep the real clock.
    void advance_clock(std::int64_t seconds) const { control("clock", {{"advance_seconds", seconds}}); }
    // Replaces the policies every user must decide on: objects with "policy_type", "policy_title",
    // "version", "content" and "max_skips". Answers their "policy_version_id"s in order.
    nlohmann::json set_policies(const nlohmann::json& policies) const {
        return control("policies", {{"policies", policies}})["ids"];
    }
    // The request log: objects with "method", "path", "authorization", "content_type", "expect",
    // "accept" and "body".
    nlohmann::json requests() const;
    // Requests to that path, in order.
    nlohmann::json requests_to(const std::string& path) const;
    std::string verification_code(const std::string& email) const;
    // Confirms the account's address with that code at "auth/verify-email", as its owner would; the
    // stand-in signs in no account before. Throws when the stand-in refuses.
    void confirm_address(const std::string& email) const;

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string url_;
};

}  // namespace quillmere_testing
