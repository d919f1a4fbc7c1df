/*
 * Turns plain request values into libcurl transfers, and curl's results back into a response or a
 * described error. Creating a client initialises curl once for the process and builds one heap
 * object holding the settings, the curl share handle, its mutexes and a pool of idle easy handles;
 * copies of the client point to that same object. Sending validates the URL and headers first,
 * then borrows an easy handle, sets its options and blocks in curl while two callbacks fill a
 * record on the sender's stack. The handle goes back to the pool on every way out after that, so
 * no state of one request may be relied on by the next.
 */
#include "foundation/http/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <vector>

#include "foundation/url/url.hpp"

namespace foundation::http {

namespace {

// Maps ASCII letters only and ignores the locale, so other bytes, such as those of UTF-8 text,
// pass through unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes must be compared first: this form of std::equal reads as many characters of `b` as `a`
// has.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Returns a view into the caller's text, which must outlive it. Line ends are stripped at the back
// only, which is where curl's header lines carry their "\r\n"; text of nothing but blanks gives an
// empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// RFC 9110 token characters; anything else in a name could split or smuggle a header.
bool valid_header_name(std::string_view name) {
    // Needed because all_of is true for an empty range.
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// A CR or LF would end the header line early, and a NUL would cut the value short when it is
// handed to curl as a C string. An empty value passes; send() gives it a form of its own.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

// Each result views a string literal, so its data() ends in a NUL. send() relies on that when it
// passes the pointer to curl as a C string.
std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Head:
            return "HEAD";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
        case Method::Delete:
            return "DELETE";
        case Method::Patch:
            return "PATCH";
    }
    return "GET";
}

// The flag decides first, then whole names, then parts of names. "X-Api-Key" is not in the list
// but is lowered to "x-api-key", which contains "key", so it counts as sensitive.
bool is_sensitive(const Header& header) {
    if (header.sensitive) return true;
    const std::string name = to_lower(header.name);
    for (std::string_view known :
         {"authorization", "proxy-authorization", "cookie", "set-cookie", "x-amz-security-token"}) {
        if (name == known) return true;
    }
    for (std::string_view part : {"token", "secret", "key"}) {
        if (name.find(part) != std::string::npos) return true;
    }
    return false;
}

// The new header goes to the end of the list, not to the place of the one it replaces. The removal
// comes first because the name is moved away by the add.
void Headers::set(std::string name, std::string value, bool sensitive) {
    remove(name);
    add(std::move(name), std::move(value), sensitive);
}

// Nothing is checked here and duplicates are kept; send() is what refuses names and values that
// cannot go on the wire.
void Headers::add(std::string name, std::string value, bool sensitive) {
    entries_.push_back(Header{std::move(name), std::move(value), sensitive});
}

void Headers::remove(std::string_view name) {
    std::erase_if(entries_, [&](const Header& h) { return iequals(h.name, name); });
}

// The view points into the stored entry, so it must not be used after the headers are changed or
// destroyed. An empty value still counts as present, unlike a missing header.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& h : entries_) {
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::string Headers::debug() const {
    std::string out = "[";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i > 0) out += ", ";
        out += entries_[i].name;
        out += ": ";
        out += is_sensitive(entries_[i]) ? std::string("<redacted>") : entries_[i].value;
    }
    return out + "]";
}

std::string Request::debug() const {
    return fmt::format("{} {} {} ({} body bytes)", method_name(method), url, headers.debug(), body.size());
}

std::string Response::debug() const {
    return fmt::format("HTTP {} {} ({} body bytes)", status, headers.debug(), body.size());
}

std::string_view kind_name(TransportError::Kind kind) {
    switch (kind) {
        case TransportError::Kind::Timeout:
            return "timeout";
        case TransportError::Kind::Connect:
            return "connect";
        case TransportError::Kind::Tls:
            return "tls";
        case TransportError::Kind::Other:
            return "other";
    }
    return "other";
}

std::string TransportError::to_string() const {
    return fmt::format("{} error: {}", kind_name(kind), text);
}

// Held through a shared_ptr, so it lasts until the last copy of the client is gone. `locks` has
// one mutex for each kind of data curl can share, indexed by curl_lock_data; `idle_mutex` guards
// only the pool.
struct Client::Shared {
    ClientSettings settings;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Easy handles of finished requests, reset and handed to the next ones: making a handle costs more
    // than a small request on a kept connection.
    std::mutex idle_mutex;
    std::vector<CURL*> idle;

    // Easy handles go first, because curl refuses to clean up a share that a handle is still
    // attached to. The mutexes are members and so outlive this body, in which curl may still call
    // the lock functions.
    ~Shared() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
        if (share != nullptr) curl_share_cleanup(share);
    }
};

namespace {

// An easy handle borrowed from the client for one request, as new, and given back after it.
class BorrowedHandle {
  public:
    // Takes the handle returned last. The lock covers only the pool, so resetting or making a
    // handle does not hold up other threads. get() is null when curl could not make one, which the
    // caller must check.
    explicit BorrowedHandle(Client::Shared& shared) : shared_(shared) {
        {
            std::lock_guard lock(shared_.idle_mutex);
            if (!shared_.idle.empty()) {
                handle_ = shared_.idle.back();
                shared_.idle.pop_back();
            }
        }
        if (handle_ != nullptr) {
            // Clears the options of the previous request; curl keeps the live connections and
            // caches.
            curl_easy_reset(handle_);
        } else {
            handle_ = curl_easy_init();
        }
    }
    BorrowedHandle(const BorrowedHandle&) = delete;
    BorrowedHandle& operator=(const BorrowedHandle&) = delete;
    ~BorrowedHandle() {
        if (handle_ == nullptr) return;
        // Nothing of this request may point into its stack frame once it is over.
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        // The list itself is freed by send(), whose list is declared before the borrowed handle
        // and so is destroyed after this has run.
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        {
            std::lock_guard lock(shared_.idle_mutex);
            // With the pool full, the handle is destroyed below instead, once the lock has been
            // released.
            if (shared_.idle.size() < shared_.settings.kept_connections) {
                shared_.idle.push_back(handle_);
                return;
            }
        }
        curl_easy_cleanup(handle_);
    }
    CURL* get() const { return handle_; }

  private:
    Client::Shared& shared_;
    CURL* handle_ = nullptr;
};

}  // namespace

namespace {

// `user` is the address of Shared::locks, as set in create(), and the cast must match that type
// exactly. The access mode is ignored, so readers of one kind of data exclude each other too.
void lock_shared_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)
        ->at(static_cast<std::size_t>(data))
        .lock();
}

void unlock_shared_data(CURL*, curl_lock_data data, void* user) {
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)
        ->at(static_cast<std::size_t>(data))
        .unlock();
}

// A time-out while connecting is reported by curl as an operation time-out, so it becomes Timeout,
// not Connect; so does a transfer ended by the stall limit. Codes not listed, such as a broken
// send or receive, become Other.
TransportError::Kind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return TransportError::Kind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return TransportError::Kind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return TransportError::Kind::Tls;
        default:
            return TransportError::Kind::Other;
    }
}

bool is_malformed(CURLcode code) {
    return code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
           code == CURLE_BAD_FUNCTION_ARGUMENT || code == CURLE_UNKNOWN_OPTION || code == CURLE_NOT_BUILT_IN;
}

// For failures found before the transfer starts. The curl code is a default, which send() replaces
// when curl itself refused an option.
TransportError malformed(std::string text) {
    TransportError error;
    error.kind = TransportError::Kind::Other;
    error.text = std::move(text);
    error.curl_code = CURLE_URL_MALFORMAT;
    error.malformed = true;
    return error;
}

// What the callbacks gather during one transfer. `status_line_code` serves only for failed
// transfers, since a successful one takes its status from curl; `too_large` tells a body cut off
// by on_body from other write errors.
struct Transfer {
    Response response;
    bool status_seen = false;
    int status_line_code = 0;
    std::size_t max_body = 0;
    bool too_large = false;
};

// The body never grows past `max_body`, so the subtraction in the check cannot wrap, as adding the
// sizes could. With a limit of 10 and 8 bytes held, 2 more are taken, but a piece of 3 exceeds the
// 2 left and is dropped whole.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Returning less than was offered makes curl abandon the transfer.
    if (n > transfer->max_body - transfer->response.body.size()) {
        transfer->too_large = true;
        return 0;
    }
    transfer->response.body.insert(transfer->response.body.end(), data, data + n);
    return n;
}

// curl calls this with one complete header line at a time, not ended by a NUL, so the length must
// come from the arguments.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new answer (after "100 Continue", for example).
        transfer->response.headers = Headers{};
        transfer->status_seen = true;
        const auto space = line.find(' ');
        // Makes sure three characters follow the space. In "HTTP/1.1 200 OK" the space is at 8 and
        // the code is read from 9 to 11, giving 2 * 100 + 0 * 10 + 0 = 200.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            const auto code = line.substr(space + 1, 3);
            if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                transfer->status_line_code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
            }
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer->response.headers.add(std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
    }
    // Lines without a colon, such as the blank one that ends the headers, are passed over but
    // still count as taken; any other result would make curl fail the transfer.
    return n;
}

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::expected<Client, TransportError> Client::create(ClientSettings settings) {
    // The result of the one initialisation is kept, so if it failed, later calls report the same
    // error instead of trying again.
    static std::once_flag global_init;
    static CURLcode global_code = CURLE_OK;
    std::call_once(global_init, [] { global_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    const auto failed = [](std::string text, int code) {
        TransportError error;
        error.text = std::move(text);
        error.curl_code = code;
        return std::unexpected(error);
    };
    if (global_code != CURLE_OK) return failed(curl_easy_strerror(global_code), global_code);

    // From here on the object owns the share handle, so the early returns below free it through
    // ~Shared.
    auto shared = std::make_shared<Shared>();
    shared->settings = std::move(settings);
    shared->share = curl_share_init();
    if (shared->share == nullptr) return failed("curl_share_init failed", CURLE_OUT_OF_MEMORY);
    // No easy handle is attached yet, so it does not matter that the lock functions are set only
    // after this. Cookies are not in the list and so are not shared between requests.
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (const auto code = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data); code != CURLSHE_OK) {
            return failed(curl_share_strerror(code), CURLE_FAILED_INIT);
        }
    }
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_shared_data);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_shared_data);
    // The address stays valid when the client is moved or copied, because only the pointer to this
    // heap object changes hands.
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, &shared->locks);
    return Client(std::move(shared));
}

// The reference stays valid as long as some copy of this client exists.
const ClientSettings& Client::settings() const {
    return shared_->settings;
}

std::expected<Response, TransportError> Client::send(const Request& request) const {
    return send(request, shared_->settings.max_response_bytes);
}

// Checks come first, so a bad request fails without taking a handle. After that the options are
// set in one run, the transfer blocks this thread, and the outcome is translated. The request is
// only read, and must stay unchanged until this returns because curl reads its body in place.
std::expected<Response, TransportError> Client::send(const Request& request,
                                                     std::size_t max_response_bytes) const {
    // The parsed form serves only for these checks; curl is given the caller's own string.
    const auto url = url::Url::parse(request.url);
    if (!url) return std::unexpected(malformed("invalid URL: " + url.error()));
    if (url->scheme() != "http" && url->scheme() != "https") {
        return std::unexpected(malformed("unsupported URL scheme: " + url->scheme()));
    }

    std::unique_ptr<curl_slist, ListDeleter> header_list;
    // On failure curl leaves the old list alone, and `header_list` still owns it. On success curl
    // returns the head, which is the old pointer unless the list was empty, so the old one must be
    // released first: a plain reset would free the list it is about to hold.
    const auto append_header = [&header_list](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (next == nullptr) return false;
        (void)header_list.release();
        header_list.reset(next);
        return true;
    };
    for (const auto& header : request.headers.entries()) {
        // The message repeats a name only if it is valid, and never a value, so control characters
        // and credentials from headers stay out of error texts.
        if (!valid_header_name(header.name) || !valid_header_value(header.value)) {
            return std::unexpected(
                malformed("invalid header " + (valid_header_name(header.name) ? header.name : "name")));
        }
        // "Name;" is curl's way of sending a header with an empty value.
        const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        if (!append_header(line)) return std::unexpected(malformed("out of memory"));
    }
    // curl adds these on its own for bodies; only the caller decides.
    if (!request.headers.contains("Expect") && !append_header("Expect:")) {
        return std::unexpected(malformed("out of memory"));
    }
    // A name and colon with nothing after it tells curl to leave out its own header, whereas the
    // "Name;" form above sends an empty one.
    if (!request.headers.contains("Content-Type") && !append_header("Content-Type:")) {
        return std::unexpected(malformed("out of memory"));
    }

    BorrowedHandle easy(*shared_);
    if (easy.get() == nullptr) return std::unexpected(malformed("curl_easy_init failed"));
    CURL* h = easy.get();
    // Starts empty, so that after a failure an empty buffer means curl gave no detail.
    char error_buffer[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    const auto& settings = shared_->settings;
    transfer.max_body = max_response_bytes;

    CURLcode code = CURLE_OK;
    // After the first refused option the rest are skipped, and `code` keeps that first error for
    // the single check below. curl_easy_setopt is variadic and converts nothing, so callers must
    // pass the exact type the option expects: hence 1L, and the casts to long and curl_off_t.
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_SHARE, shared_->share);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PATH_AS_IS, 1L);
    // A kept connection the peer has closed (an idle time-out, a restart) is not used again, and a request
    // on a kept connection that ends before any byte of an answer is sent once more on a new connection
    // by curl itself: the peer most likely closed it before reading the request. A request on a new
    // connection that ends so is never resent, as the peer may have applied it.
    // curl counts the busy connections of the shared cache too; its default of 5 would close them.
    set(CURLOPT_MAXCONNECTS, static_cast<long>(std::min<std::size_t>(settings.kept_connections,
                                                                     std::numeric_limits<long>::max())));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Brings the size into the range curl accepts: 500 becomes 1024, and anything above curl's
    // maximum becomes that maximum.
    if (settings.receive_buffer_bytes != 0) {
        const auto bytes = std::clamp<std::size_t>(settings.receive_buffer_bytes, 1024, CURL_MAX_READ_SIZE);
        set(CURLOPT_BUFFERSIZE, static_cast<long>(bytes));
    }
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_HTTPHEADER, header_list.get());
    if (settings.request_timeout.count() > 0)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
    // curl needs both the speed and the time for this limit to act.
    if (settings.stall_time.count() > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, settings.stall_bytes_per_second);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_time.count()));
    }
    // curl refuses an announced length above this at once, before any of the body is read. A HEAD
    // answer announces the length of a body it never sends.
    if (request.method != Method::Head) {
        set(CURLOPT_MAXFILESIZE_LARGE,
            static_cast<curl_off_t>(std::min<std::size_t>(
                transfer.max_body, static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max()))));
    }
    if (settings.connect_timeout.count() > 0) {
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    }
    // With the no-copy flag curl keeps a pointer to the PEM text itself. That text belongs to the
    // shared settings, which outlive the pooled handles, so the pointer stays good even while a
    // handle lies idle.
    curl_blob ca_blob{};
    if (settings.ca_bundle_pem) {
        ca_blob.data = const_cast<char*>(settings.ca_bundle_pem->data());
        ca_blob.len = settings.ca_bundle_pem->size();
        ca_blob.flags = CURL_BLOB_NOCOPY;
        set(CURLOPT_CAINFO_BLOB, &ca_blob);
        // Without this curl would also load its built-in bundle file and directory.
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }

    // A null body pointer would make curl ask its read callback for the data, so an empty body
    // needs a real address.
    static const char empty_body[] = "";
    // A POST, PUT or PATCH without bytes still takes the body path, with size 0. A DELETE without
    // bytes is set up as a GET under another name, while a GET or DELETE with bytes is set up as a
    // POST.
    const bool sends_body = !request.body.empty() || request.method == Method::Post ||
                            request.method == Method::Put || request.method == Method::Patch;
    if (request.method == Method::Head) {
        set(CURLOPT_NOBODY, 1L);
    } else if (!sends_body) {
        set(CURLOPT_HTTPGET, 1L);
        // This replaces only the method word in the request line; how curl treats the body still
        // follows from the option set before it.
        if (request.method != Method::Get) set(CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
    } else {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_POSTFIELDS,
            request.body.empty() ? empty_body : reinterpret_cast<const char*>(request.body.data()));
        if (request.method != Method::Post) set(CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
    }
    // Nothing has been sent at this point, so the failure is reported as a request that could not
    // be built.
    if (code != CURLE_OK) {
        auto error = malformed(curl_easy_strerror(code));
        error.curl_code = code;
        return std::unexpected(error);
    }

    code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        TransportError error;
        error.kind = classify(code);
        error.curl_code = code;
        error.malformed = is_malformed(code);
        error.text = curl_easy_strerror(code);
        if (error_buffer[0] != '\0') error.text += fmt::format(": {}", trim(error_buffer));
        // The limit can be hit in two ways. With a limit of 100, an announced length of 150 is
        // refused by curl itself, while an answer of unannounced length is stopped by on_body at
        // the piece that would pass 100. Both get the same kind and text, in place of curl's.
        if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            error.too_large = true;
            error.kind = TransportError::Kind::Other;
            error.text = fmt::format("answer body larger than {} bytes", transfer.max_body);
        }
        // Lets the caller tell an answer that broke off from a request that got none.
        if (transfer.status_seen) error.status = transfer.status_line_code;
        return std::unexpected(error);
    }
    // curl writes a long through this pointer, so an int would not do here.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    // The explicit move is needed because a member of a local is not moved by itself on return;
    // without it the whole body would be copied.
    return std::move(transfer.response);
}

}  // namespace foundation::http
