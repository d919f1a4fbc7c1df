#include "testing/service_standin_launcher.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace quillmere_testing {

namespace {

// Reads the first line the child prints, waiting at most `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    // Bytes are taken one at a time up to the newline, which is dropped from the result. A poll
    // that times out or is interrupted goes round again, and the deadline check decides when to
    // give up.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.empty() || line.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("service stand-in did not print its address in time");
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) throw std::runtime_error("service stand-in ended before printing its address");
        line.push_back(c);
    }
    line.pop_back();
    return line;
}

std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes above 127 from becoming negative table indexes. An @ is 0x40,
    // so it gives %, hex[4] and hex[0]: a@b becomes a%40b.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

const char* service_standin_program() {
    return QM_SERVICE_STANDIN_PATH;
}

ServiceStandin::ServiceStandin(const StandinOptions& options) {
    std::vector<std::string> args = {QM_SERVICE_STANDIN_PATH};
    if (options.port) args.push_back(std::to_string(*options.port));
    const std::string stderr_file = options.stderr_file ? options.stderr_file->string() : std::string();
    if (options.data) args.insert(args.end(), {"--data", options.data->string()});
    if (options.request_log) args.emplace_back("--request-log");
    if (options.keep_alive_seconds)
        args.insert(args.end(), {"--keep-alive", std::to_string(*options.keep_alive_seconds)});
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change before the exec. Both
    // lists are built ahead of the fork, which leaves the child no allocation to do.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Only the options say where its records go: a data file named in the test's environment is not
    // passed on.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("QUILLMERE_STANDIN_DATA=")) envp.push_back(*e);
    envp.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Dies with the test program, even when the test crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended between fork and prctl, no death signal will come; a changed parent
        // id reveals that case.
        if (getppid() != parent) _exit(127);
        dup2(fds[1], STDOUT_FILENO);
        if (!stderr_file.empty()) {
            // The close-on-exec flag belongs to this descriptor; the copy dup2 makes survives the
            // exec. If the file cannot be opened, standard error stays the test's own.
            const int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) dup2(fd, STDERR_FILENO);
        }
        close(fds[0]);
        close(fds[1]);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent gives up its write end, or read would not see the pipe end when the child dies
    // and the wait would last the full 20 seconds.
    close(fds[1]);
    try {
        url_ = read_line(fds[0], std::chrono::seconds(20));
    } catch (...) {
        close(fds[0]);
        // A constructor that throws runs no destructor, so the child is killed and reaped here.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw;
    }
    close(fds[0]);
    const auto colon = url_.rfind(':');
    // With an address ending in :4321/ the last colon is the one before the port, and stoi stops
    // at the slash, giving 4321.
    port_ = std::stoi(url_.substr(colon + 1));
    // The address is printed before the connection threads are made; on a busy machine a first call
    // may find none yet, so the stand-in is asked until it answers (any answer will do).
    for (int attempt = 0; attempt < 600; ++attempt) {
        httplib::Client probe("127.0.0.1", port_);
        probe.set_read_timeout(120, 0);
        if (probe.Get("/_standin/ready")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// pid_ keeps its -1, so the destructor, stop and wait_for_exit leave that process alone.
ServiceStandin::ServiceStandin(const RunningStandin& running) : url_(running.url) {
    std::string address = url_;
    while (address.ends_with('/')) address.pop_back();
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("no port in the stand-in's address " + url_);
    port_ = std::stoi(address.substr(colon + 1));
}

ServiceStandin::~ServiceStandin() {
    if (pid_ > 0) stop(SIGTERM);
}

int ServiceStandin::wait_for_exit() {
    if (pid_ <= 0) return 0;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

// The result is the raw wait status, to be read with macros such as WIFEXITED, or 0 when there is
// no child. Clearing pid_ after the reap prevents a later signal to an id the system may have
// reused.
int ServiceStandin::stop(int signal) {
    if (pid_ <= 0) return 0;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

nlohmann::json ServiceStandin::control(const std::string& name, const nlohmann::json& body) const {
    httplib::Client client("127.0.0.1", port_);
    // A stand-in just started may still be making its connection threads on a busy machine.
    client.set_read_timeout(120, 0);
    // The two lookups go out as GET and ignore body; the prefix test lets a query string follow
    // the name. An error status does not throw here, since the answer is parsed whatever its
    // status.
    auto res = name == "requests" || name.starts_with("verification_code")
                   ? client.Get("/_standin/" + name)
                   : client.Post("/_standin/" + name, body.dump(), "application/json");
    if (!res) throw std::runtime_error("service stand-in unreachable");
    return nlohmann::json::parse(res->body);
}

void ServiceStandin::answer_next(const std::string& path, int status, const std::string& body,
                                 int times) const {
    nlohmann::json request = {{"status", status}, {"body", body}, {"times", times}};
    if (!path.empty()) request["path"] = path;
    control("next", request);
}

void ServiceStandin::delay_next(const std::string& path, int ms) const {
    nlohmann::json request = {{"delay_ms", ms}};
    if (!path.empty()) request["path"] = path;
    control("next", request);
}

void ServiceStandin::set_token_exp(std::optional<std::int64_t> exp) const {
    control("token_exp", {{"exp", exp ? nlohmann::json(*exp) : nlohmann::json(nullptr)}});
}

nlohmann::json ServiceStandin::requests() const {
    return control("requests");
}

nlohmann::json ServiceStandin::requests_to(const std::string& path) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : requests())
        if (r["path"] == path) out.push_back(r);
    return out;
}

std::string ServiceStandin::verification_code(const std::string& email) const {
    return control("verification_code?email=" + percent_encode(email))["code"].get<std::string>();
}

void ServiceStandin::confirm_address(const std::string& email) const {
    const nlohmann::json body = {{"email", email}, {"code", verification_code(email)}};
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    auto res = client.Post("/auth/verify-email", body.dump(), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("service stand-in did not confirm " + email);
}

}  // namespace quillmere_testing
