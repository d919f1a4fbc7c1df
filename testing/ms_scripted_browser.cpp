/*
 * Plays the user's browser in a sign-in: it fetches the authorization page, takes the Location of
 * the 302 answer, rewrites it if asked to, and requests that address. open() records the address
 * and starts run() on a thread; run() ends quietly at the first step that fails and leaves the
 * results of later steps untouched, so a test can tell how far it got. The mutex covers the
 * recorded results. The behaviour, the rewrite and the open failure are read without it, so they
 * must be set before open().
 */
#include "testing/ms_scripted_browser.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/url/url.hpp"

namespace quillmere_testing {

namespace {

struct Split {
    std::string origin;  // scheme://host:port
    std::string target;  // path?query
};

std::optional<Split> split(const std::string& address) {
    auto url = foundation::url::Url::parse(address);
    if (!url) return std::nullopt;
    std::string origin = url->scheme() + "://" + url->host();
    if (url->port()) origin += ":" + std::to_string(*url->port());
    std::string target = url->path().empty() ? "/" : url->path();
    if (url->query()) target += "?" + *url->query();
    return Split{origin, target};
}

}  // namespace

std::expected<void, std::string> MsScriptedBrowser::open(const std::string& url) {
    // A scripted failure returns before the address is recorded, so opened_url() does not show it.
    if (open_failure_) return std::unexpected(*open_failure_);
    {
        std::lock_guard lock(mutex_);
        opened_url_ = url;
    }
    if (behaviour_ == Behaviour::Ignore) return {};
    // Assigning to a std::thread that is still joinable ends the program, so an earlier run is
    // joined first. A second open() therefore blocks until that run is over.
    wait();
    thread_ = std::thread([this, url] { run(url); });
    return {};
}

void MsScriptedBrowser::run(std::string url) {
    auto page = split(url);
    if (!page) return;
    httplib::Client identity(page->origin);
    // The target is already encoded; encoding it again could change what the sign-in wrote.
    identity.set_url_encode(false);
    auto answer = identity.Get(page->target);
    if (!answer || answer->status != 302 || !answer->has_header("Location")) return;
    std::string callback = answer->get_header_value("Location");
    if (rewrite_) callback = rewrite_(callback);
    {
        std::lock_guard lock(mutex_);
        // Stored after the rewrite, so callback_url() shows the address that is really used.
        callback_url_ = callback;
    }
    auto target = split(callback);
    if (!target) return;
    if (behaviour_ == Behaviour::ConnectSilently) {
        const auto parsed = foundation::url::Url::parse(callback);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(parsed->port_or_default().value_or(80));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::close(fd);
        return;
    }
    httplib::Client receiver(target->origin);
    receiver.set_url_encode(false);
    receiver.set_read_timeout(std::chrono::seconds(10));
    auto result = receiver.Get(target->target);
    if (!result) return;
    std::lock_guard lock(mutex_);
    callback_status_ = result->status;
    callback_page_ = result->body;
    callback_content_length_ = result->get_header_value("Content-Length");
}

std::optional<std::string> MsScriptedBrowser::opened_url() const {
    std::lock_guard lock(mutex_);
    return opened_url_;
}
std::optional<std::string> MsScriptedBrowser::callback_url() const {
    std::lock_guard lock(mutex_);
    return callback_url_;
}
std::optional<int> MsScriptedBrowser::callback_status() const {
    std::lock_guard lock(mutex_);
    return callback_status_;
}
std::optional<std::string> MsScriptedBrowser::callback_page() const {
    std::lock_guard lock(mutex_);
    return callback_page_;
}
std::optional<std::string> MsScriptedBrowser::callback_content_length() const {
    std::lock_guard lock(mutex_);
    return callback_content_length_;
}

}  // namespace quillmere_testing
