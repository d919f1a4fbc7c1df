/*
 * Acts as the browser in a sign-in test: every successful call of the opener starts a thread that
 * loads the consent page, takes its redirect and contacts the loopback listener as the script
 * says. The consent page goes through an HTTP client, while the listener is spoken to over a plain
 * socket so that its raw answer can be kept. Each thread builds its Visit alone and adds it under
 * the mutex as its last act, so visits are listed in the order they finish. visits() joins the
 * threads before it reads; opened() does not wait.
 */
#include "testing/scripted_browser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>

namespace quillmere_testing {

namespace {

struct Address {
    std::string scheme_host_port;  // "http://127.0.0.1:1234"
    std::string host;
    int port = 80;
    std::string target;  // path and query
};

std::optional<Address> split_url(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return std::nullopt;
    const auto path_start = url.find('/', scheme_end + 3);
    Address a;
    const std::string authority = url.substr(scheme_end + 3, path_start - scheme_end - 3);
    a.scheme_host_port = url.substr(0, path_start);
    a.target = path_start == std::string::npos ? "/" : url.substr(path_start);
    const auto colon = authority.rfind(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string::npos) a.port = std::stoi(authority.substr(colon + 1));
    return a;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One GET to the listener as a browser sends it; the raw answer, empty when none came.
std::string get_from_listener(int port, const std::string& target) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                "\r\nUser-Agent: ScriptedBrowser\r\nAccept: text/html\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[1024];
    ssize_t got = 0;
    // The answer is complete when the listener closes the connection, since Content-Length is not
    // used to stop. A listener that kept it open would hold this thread, and wait() with it.
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return answer;
}

// Takes the listener's raw answer apart as a browser would read it.
void read_answer(ScriptedBrowser::Visit& visit) {
    const std::string& raw = visit.listener_answer;
    const auto head_end = raw.find("\r\n\r\n");
    // An incomplete or non-HTTP answer leaves the status at 0 and the page empty; the raw text
    // stays in the visit.
    if (head_end == std::string::npos || !raw.starts_with("HTTP/1.")) return;
    const auto space = raw.find(' ');
    if (space == std::string::npos || space + 4 > head_end) return;
    // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200. The check
    // above makes sure they lie before the end of the head.
    visit.listener_status = std::atoi(raw.substr(space + 1, 3).c_str());
    visit.listener_page = raw.substr(head_end + 4);
    // line stands on the break before a header and next on the one after it. The last header's
    // break is also the start of the blank line, so line reaches head_end there and the loop stops
    // before the body.
    for (auto line = raw.find("\r\n"); line < head_end;) {
        const auto next = raw.find("\r\n", line + 2);
        const std::string header = raw.substr(line + 2, next - line - 2);
        const auto colon = header.find(':');
        if (colon != std::string::npos &&
            strcasecmp(header.substr(0, colon).c_str(), "Content-Length") == 0) {
            const auto value = header.find_first_not_of(' ', colon + 1);
            visit.listener_content_length = value == std::string::npos ? "" : header.substr(value);
        }
        line = next;
    }
}

}  // namespace

ScriptedBrowser::~ScriptedBrowser() {
    wait();
}

void ScriptedBrowser::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

ScriptedBrowser::Opener ScriptedBrowser::opener() {
    return [this](const std::string& url) -> std::expected<void, std::string> {
        std::lock_guard lock(mutex_);
        // Recorded before the failure check, so opened() lists refused addresses too.
        opened_.push_back(url);
        if (script_.open_failure) return std::unexpected(*script_.open_failure);
        // The thread gets its own copy of the script, so a later set_script() affects later
        // openings and not this one. It also holds this, which is why the destructor waits.
        threads_.emplace_back([this, url, script = script_] { browse(url, script); });
        return {};
    };
}

void ScriptedBrowser::browse(std::string url, Script script) {
    Visit visit;
    visit.consent_url = url;
    const auto consent = split_url(url);
    if (consent) {
        httplib::Client client(consent->host, consent->port);
        client.set_follow_location(false);
        client.set_url_encode(false);  // the address is sent exactly as the sign-in wrote it
        if (auto answer = client.Get(consent->target.c_str())) {
            visit.consent_status = answer->status;
            visit.redirect = answer->get_header_value("Location");
        }
    }
    // With no answer or no Location the redirect is empty, which does not split, so the listener
    // is left alone and the visit is still recorded.
    const auto redirect = split_url(visit.redirect);
    if (redirect && !script.never_follow) {
        if (script.icon_first) (void)get_from_listener(redirect->port, "/favicon.ico");
        if (script.silent_for) {
            const int fd = connect_loopback(redirect->port);
            std::this_thread::sleep_for(*script.silent_for);
            if (fd >= 0) ::close(fd);
        } else {
            visit.sent_target = script.rewrite ? script.rewrite(redirect->target) : redirect->target;
            visit.listener_answer = get_from_listener(redirect->port, visit.sent_target);
            read_answer(visit);
        }
    }
    std::lock_guard lock(mutex_);
    visits_.push_back(std::move(visit));
}

void ScriptedBrowser::wait() {
    // The threads are moved out under the lock and joined without it. browse() needs the same
    // mutex to record its visit, so joining while holding it would deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

std::vector<ScriptedBrowser::Visit> ScriptedBrowser::visits() {
    wait();
    std::lock_guard lock(mutex_);
    return visits_;
}

std::vector<std::string> ScriptedBrowser::opened() {
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace quillmere_testing
