/*
 * Runs the client against servers on the loopback interface and checks both what it returns and
 * what reached the server. The main fixture's handlers run on server threads and store some
 * requests under a mutex; a test sends, waits for the result, then reads the latest record.
 * Transport failures are expected as errors in the result, while a status such as 302 or 404
 * counts as an answer. Handlers that stall or never end poll a flag set by the test or by
 * teardown. Further tests use a TLS server with a test authority, and the last ones check headers
 * and debug text without a network.
 */
#include "foundation/http/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "testing/loopback_server.hpp"
#include "testing/test_pki.hpp"

namespace foundation::http {
namespace {

using namespace std::chrono_literals;
using quillmere_testing::LoopbackServer;
using quillmere_testing::TestPki;

// A copy, because httplib's request object lives only while it is being served. Header names
// compare without regard to case. remote_port is the client's end of the connection, so two
// requests with the same port came over the same connection.
struct Seen {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    std::string body;
    int remote_port = 0;
};

// Records every request and answers "/echo" and friends.
class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only /echo and /redirect call this. The other routes leave seen_ alone, so last() and
        // count() say nothing about them.
        auto record = [this](const httplib::Request& req) {
            std::lock_guard lock(mutex_);
            seen_.push_back(Seen{
                req.method, req.path, {req.headers.begin(), req.headers.end()}, req.body, req.remote_port});
        };
        auto& http = server_.http();
        // Captures record by value, since the handlers are called long after SetUp has returned.
        const auto echo = [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_header("X-Reply", "one");
            res.set_header("Set-Cookie", "session=abc");
            res.set_content(req.body, "application/octet-stream");
        };
        http.Get("/echo", echo);
        http.Post("/echo", echo);
        http.Put("/echo", echo);
        http.Patch("/echo", echo);
        http.Delete("/echo", echo);
        http.Options("/echo", echo);
        // The target records too, so a client that followed the redirect would leave a second
        // entry in seen_.
        http.Get("/redirect", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect("/echo", 302);
        });
        http.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(1500ms);
            res.set_content("late", "text/plain");
        });
        http.Get("/status/404", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<Error/>", "application/xml");
        });
        // Answers whose body is larger than it should be: announced, or sent in chunks without end.
        http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(10000, 'b'), "application/octet-stream");
        });
        http.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            // A chunked answer has no Content-Length, so the client can notice the excess only by
            // counting what arrives. The provider returns false once released_ is set or a write
            // fails because the client has gone, and that ends the answer.
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](std::size_t, httplib::DataSink& sink) {
                                                 const std::string block(4096, 'z');
                                                 return !released_ && sink.write(block.data(), block.size());
                                             });
        });
        // One byte, then silence until the test lets go (or a few seconds pass).
        http.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain",
                                             [this](std::size_t offset, httplib::DataSink& sink) {
                                                 // offset counts the bytes sent so far, so the first
                                                 // call sends one byte and the second waits. A
                                                 // hundred sleeps of 50ms make 5 seconds, well past
                                                 // the stall time of one second that the test sets.
                                                 if (offset == 0) return sink.write("x", 1);
                                                 for (int i = 0; i < 100 && !released_; ++i)
                                                     std::this_thread::sleep_for(50ms);
                                                 sink.done();
                                                 return true;
                                             });
        });
        // A byte every tenth of a second: slow, but never stalled.
        http.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
                // Twenty bytes, each after 100ms, take about 2 seconds, twice the stall time in
                // the test. done() ends the chunked answer so that the client sees a complete
                // body.
                if (offset == 20) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(100ms);
                return sink.write("t", 1);
            });
        });
        // httplib closes a connection after this many requests. The reuse test sends 82, and a low
        // limit would force new connections that look like the client's failure to keep them.
        http.set_keep_alive_max_count(1000);
        server_.start();
    }

    std::string url(const std::string& path) const { return server_.url() + path; }

    // Call it after a successful send(): the handler records before it answers, so the entry is
    // there by then. gtest's ASSERT macros cannot be used in a function that returns a value,
    // hence the EXPECT and the blank Seen for an empty list.
    Seen last() {
        std::lock_guard lock(mutex_);
        EXPECT_FALSE(seen_.empty());
        return seen_.empty() ? Seen{} : seen_.back();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

    // Each call makes a new client, so a test about reuse must keep one in a variable.
    static Client client(ClientSettings settings = {}) {
        auto made = Client::create(std::move(settings));
        EXPECT_TRUE(made);
        return std::move(*made);
    }

    // Lets a /stall or /endless handler that is still running finish, instead of holding a server
    // thread while the fixture is destroyed.
    void TearDown() override { released_ = true; }

    std::atomic<bool> released_{false};
    LoopbackServer server_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    // The explicit length of 3 keeps the NUL and the b; a plain literal would end at the a. The
    // body must therefore be handled by length in both directions.
    Request request{Method::Put, url("/echo?x=1"), {}, bytes(std::string("a\0b", 3))};
    request.headers.add("X-Custom", "v1");
    const auto response = client().send(request);
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, request.body);
    EXPECT_EQ(response->headers.get("x-reply"), "one");
    EXPECT_EQ(response->headers.get("Content-Type"), "application/octet-stream");

    const auto seen = last();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.path, "/echo");
    EXPECT_EQ(seen.body, std::string("a\0b", 3));
    EXPECT_EQ(seen.headers.find("X-Custom")->second, "v1");
    EXPECT_EQ(seen.headers.find("Content-Length")->second, "3");
    EXPECT_EQ(seen.headers.find("Accept")->second, "*/*");
}

// POST, PUT and PATCH without a body must still announce a length of 0, while GET and DELETE then
// send no length at all. With a body DELETE announces one too: "xyz" gives 3.
TEST_F(HttpClientTest, EveryMethodWithAndWithoutBody) {
    struct Case {
        Method method;
        std::string body;
        const char* wire;
        const char* content_length;  // nullptr: no such header
    };
    const Case cases[] = {
        {Method::Get, "", "GET", nullptr},      {Method::Delete, "", "DELETE", nullptr},
        {Method::Post, "", "POST", "0"},        {Method::Put, "", "PUT", "0"},
        {Method::Patch, "", "PATCH", "0"},      {Method::Post, "{\"a\":1}", "POST", "7"},
        {Method::Delete, "xyz", "DELETE", "3"},
    };
    // One client serves the whole table, so anything left over from one request would show in the
    // next, such as the last POST's 7 bytes in the DELETE after it.
    const auto c = client();
    for (const auto& test : cases) {
        const auto response = c.send(Request{test.method, url("/echo"), {}, bytes(test.body)});
        ASSERT_TRUE(response) << test.wire << ": " << response.error().to_string();
        EXPECT_EQ(response->status, 200) << test.wire;
        const auto seen = last();
        EXPECT_EQ(seen.method, test.wire);
        EXPECT_EQ(seen.body, test.body) << test.wire;
        const auto length = seen.headers.find("Content-Length");
        if (test.content_length == nullptr) {
            EXPECT_EQ(length, seen.headers.end()) << test.wire;
        } else {
            // Has to stop the test, since the next check dereferences the iterator.
            ASSERT_NE(length, seen.headers.end()) << test.wire;
            EXPECT_EQ(length->second, test.content_length) << test.wire;
        }
        // Neither a content type nor "Expect: 100-continue" unless the caller asks for it.
        EXPECT_EQ(seen.headers.count("Content-Type"), 0u) << test.wire;
        EXPECT_EQ(seen.headers.count("Expect"), 0u) << test.wire;
    }
}

TEST_F(HttpClientTest, HeadReadsHeadersOnly) {
    // httplib answers HEAD from the GET route, so /echo needs no handler of its own for it.
    const auto response = client().send(Request{Method::Head, url("/echo"), {}, {}});
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(response->headers.get("X-Reply"), "one");
}

TEST_F(HttpClientTest, LargeBodyGoesWithoutExpectContinue) {
    // 3 MiB is above the size at which curl by itself adds "Expect: 100-continue" to an upload.
    Bytes big(3 * 1024 * 1024);
    // The cast keeps the low byte: i = 36 gives 252 and i = 37 gives 259 - 256 = 3.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const auto response = client().send(Request{Method::Post, url("/echo"), {}, big});
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->body, big);
    const auto seen = last();
    EXPECT_EQ(seen.headers.count("Expect"), 0u);
    EXPECT_EQ(seen.headers.count("Content-Type"), 0u);
}

TEST_F(HttpClientTest, CallerContentTypeIsSentAsGiven) {
    Request request{Method::Post, url("/echo"), {}, bytes("{}")};
    request.headers.set("Content-Type", "application/json");
    ASSERT_TRUE(client().send(request));
    const auto seen = last();
    // curl has a default content type of its own for POST bodies; a count of 1 shows that the
    // caller's header replaces it and does not join it.
    ASSERT_EQ(seen.headers.count("Content-Type"), 1u);
    EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/json");
}

TEST_F(HttpClientTest, RedirectsAndErrorStatusesAreAnswersNotFollowed) {
    const auto c = client();
    const auto redirect = c.send(Request{Method::Get, url("/redirect"), {}, {}});
    ASSERT_TRUE(redirect) << redirect.error().to_string();
    EXPECT_EQ(redirect->status, 302);
    EXPECT_EQ(redirect->headers.get("Location"), "/echo");
    EXPECT_EQ(count(), 1u);  // "/echo" was never asked for

    const auto missing = c.send(Request{Method::Get, url("/status/404"), {}, {}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body_text(), "<Error/>");
}

TEST_F(HttpClientTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
    const auto c = client();
    ASSERT_TRUE(c.send(Request{Method::Get, url("/echo"), {}, {}}));
    const int first_port = last().remote_port;
    ASSERT_TRUE(c.send(Request{Method::Post, url("/echo"), {}, bytes("x")}));
    EXPECT_EQ(last().remote_port, first_port);

    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        // All 8 threads call send() on the same client. They only count successes, and 8 times 10
        // make the 80 checked after the join.
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                const auto r = c.send(Request{Method::Put, url("/echo"), {}, bytes("payload")});
                if (r && r->status == 200 && r->body_text() == "payload") ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 80);
    std::set<int> ports;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : seen_) ports.insert(s.remote_port);
    }
    // Eight threads use at most eight connections at a time. Twice that leaves room for a few to
    // be reopened, yet stays far below the 82 requests sent.
    EXPECT_LE(ports.size(), 16u);  // pooled, not one connection per request
}

// A run keeps a hundred calls and more in flight at once: each round here holds every caller inside
// the server until all have arrived, so each round needs that many connections at the same moment.
// Once the first round has opened them, the later rounds find them all kept.
TEST(HttpClient, ManyCallersAtOnceKeepTheirConnections) {
    constexpr int kCallers = 96, kRounds = 3;
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
    std::set<int> ports;
    LoopbackServer server;
    // A connection occupies a worker while it is being served, so the pool must hold all 96
    // callers at once. With fewer threads a round could never fill up, and its callers would sit
    // out the wait's limit.
    server.http().new_task_queue = [] { return new httplib::ThreadPool(kCallers + 8); };
    server.http().set_keep_alive_max_count(1000);
    server.http().Get("/hold", [&](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex);
        ports.insert(req.remote_port);
        // Callers 0 to 95 get 96, callers 96 to 191 get 192: the division gives the round, the
        // product the count that completes it. inside is never reset, so a thread that wakes late
        // still finds its condition true.
        const int round_full = (inside++ / kCallers + 1) * kCallers;
        arrived.notify_all();
        // The wait's limit only keeps a broken client from hanging the test; the counts decide.
        arrived.wait_for(lock, 20s, [&] { return inside >= round_full; });
        res.set_content("ok", "text/plain");
    });
    server.start();
    const auto c = Client::create();
    ASSERT_TRUE(c);
    std::atomic<int> ok{0};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&] {
                const auto r = c->send(Request{Method::Get, server.url() + "/hold", {}, {}});
                if (r && r->status == 200) ++ok;
            });
        }
        for (auto& t : callers) t.join();
    }
    EXPECT_EQ(ok.load(), kCallers * kRounds);
    std::lock_guard lock(mutex);
    // More ports would mean that a later round had to open connections again; fewer, that the
    // callers were not all inside at the same moment.
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(kCallers));
}

TEST_F(HttpClientTest, WholeRequestTimeOut) {
    ClientSettings settings;
    settings.request_timeout = 200ms;
    const auto response = client(settings).send(Request{Method::Get, url("/slow"), {}, {}});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, TransportError::Kind::Timeout);
    EXPECT_FALSE(response.error().malformed);
    EXPECT_NE(response.error().to_string().find("timeout error: "), std::string::npos);
}

TEST_F(HttpClientTest, StalledAnswerIsAbandonedWhileASlowOneCompletes) {
    ClientSettings settings;
    // The two settings form one rule: a transfer that stays below 1 byte a second for a whole
    // second is given up. /trickle sends about ten a second.
    settings.stall_time = 1s;
    settings.stall_bytes_per_second = 1;
    const auto c = client(settings);

    const auto stalled = c.send(Request{Method::Get, url("/stall"), {}, {}});
    // Set before the first ASSERT, which may leave the test, so that the /stall handler stops
    // after its current sleep. /trickle does not look at the flag.
    released_ = true;
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, TransportError::Kind::Timeout);
    EXPECT_EQ(stalled.error().status, 200);  // the answer had started

    // Two seconds in all, yet never a whole stall period below one byte a second.
    const auto slow = c.send(Request{Method::Get, url("/trickle"), {}, {}});
    ASSERT_TRUE(slow) << slow.error().to_string();
    EXPECT_EQ(slow->body_text(), std::string(20, 't'));
}

TEST_F(HttpClientTest, AnswerBodiesAreBounded) {
    struct Case {
        const char* path;
        std::optional<std::size_t> request_limit;
        std::size_t client_limit;
        bool passes;
    };
    const Case cases[] = {
        {"/big", std::nullopt, 10000, true},          // exactly the limit
        {"/big", std::nullopt, 9999, false},          // announced length above the client's limit
        {"/big", 9999, 1u << 20, false},              // the request's own limit wins
        {"/big", 20000, 100, true},                   // ... either way
        {"/endless", std::nullopt, 1u << 20, false},  // no length announced, no end
    };
    for (const auto& item : cases) {
        ClientSettings settings;
        settings.max_response_bytes = item.client_limit;
        const Request request{Method::Get, url(item.path), {}, {}};
        const auto c = client(settings);
        // A request's limit replaces the client's outright. If the smaller of the two counted,
        // 20000 with 100 would refuse the 10000 bytes.
        const auto response = item.request_limit ? c.send(request, *item.request_limit) : c.send(request);
        if (item.passes) {
            ASSERT_TRUE(response) << item.path << " " << response.error().to_string();
            EXPECT_EQ(response->body.size(), 10000u);
            continue;
        }
        ASSERT_FALSE(response) << item.path;
        EXPECT_TRUE(response.error().too_large) << item.path;
        EXPECT_FALSE(response.error().malformed) << item.path;
        EXPECT_NE(response.error().text.find("answer body larger than"), std::string::npos)
            << response.error().text;
    }
    // A HEAD answer announces a body it never sends; the limit does not apply to it.
    ClientSettings small;
    // The announced length of 10000 is far above this limit, so checking the header alone would
    // refuse the answer.
    small.max_response_bytes = 10;
    const auto head = client(small).send(Request{Method::Head, url("/big"), {}, {}});
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ(head->status, 200);
}

TEST_F(HttpClientTest, AnswersLongerThanTheReceiveBufferArriveWhole) {
    // Bytes that differ from one offset to the next, so that a block lost, cut or read twice shows.
    std::string body(100000, '\0');
    // Neighbours differ by 7 letters, or by 8 where i reaches a multiple of 251: i = 0 gives a, 1
    // gives h, 250 gives i and 251 gives q. The extra step breaks up the 26-letter cycle, which
    // could otherwise hide a lost block.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    // Below curl's least, its least, a page, curl's default and far above its most.
    for (const std::size_t buffer : {std::size_t{1}, std::size_t{1024}, std::size_t{4096}, std::size_t{0},
                                     std::size_t{1} << 40}) {
        ClientSettings settings;
        settings.receive_buffer_bytes = buffer;
        const auto c = client(settings);
        for (int round = 0; round < 2; ++round) {  // the second on the handle the first gave back
            const auto response = c.send(Request{Method::Post, url("/echo"), {}, bytes(body)});
            ASSERT_TRUE(response) << buffer << ": " << response.error().to_string();
            EXPECT_EQ(std::string(response->body.begin(), response->body.end()), body) << buffer;
        }
    }
}

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname() reads it
// back in network byte order. The socket never listens and is closed before the port is returned.
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
    const auto c = Client::create();
    ASSERT_TRUE(c);
    const auto response =
        c->send(Request{Method::Get, "http://127.0.0.1:" + std::to_string(closed_port()) + "/", {}, {}});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, TransportError::Kind::Connect);
    EXPECT_FALSE(response.error().status);
    EXPECT_FALSE(response.error().text.empty());
}

TEST(HttpClient, MalformedRequestsAreRefusedBeforeSending) {
    const auto c = Client::create();
    ASSERT_TRUE(c);
    // Nothing has to listen on port 1, because the request must be refused before any connection
    // is tried; malformed tells that refusal from a failed connect.
    Request bad_header{Method::Get, "http://127.0.0.1:1/", {}, {}};
    // On the wire the CR LF would end this header line and turn the rest into a header of its own.
    bad_header.headers.add("X-Evil", "a\r\nInjected: yes");
    Request bad_name{Method::Get, "http://127.0.0.1:1/", {}, {}};
    bad_name.headers.add("Bad Name", "v");
    for (const auto& request : {Request{Method::Get, "ftp://127.0.0.1/", {}, {}},
                                Request{Method::Get, "http://127.0.0.1/a b", {}, {}},
                                Request{Method::Get, "not a url", {}, {}}, bad_header, bad_name}) {
        const auto response = c->send(request);
        ASSERT_FALSE(response) << request.url;
        EXPECT_TRUE(response.error().malformed) << request.url;
        // A refused header value is never echoed into the error text.
        EXPECT_EQ(response.error().text.find("Injected"), std::string::npos);
    }
}

class HttpsClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Made here because it needs the paths of the certificate and key that pki_ provides.
        server_ = std::make_unique<LoopbackServer>(pki_.server_cert_path(), pki_.server_key_path());
        server_->http().Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("secure", "text/plain");
        });
        server_->start();
    }
    // Each call makes its own client, so no connection accepted under one set of trust settings
    // serves a request under another.
    std::expected<Response, TransportError> get(ClientSettings settings) {
        const auto c = Client::create(std::move(settings));
        EXPECT_TRUE(c);
        return c->send(Request{Method::Get, server_->url("https") + "/", {}, {}});
    }

    // Declared before server_, so it is destroyed after the server that was given its paths.
    TestPki pki_;
    std::unique_ptr<LoopbackServer> server_;
};

TEST_F(HttpsClientTest, TrustsExactlyTheGivenBundle) {
    ClientSettings trusted;
    trusted.ca_bundle_pem = pki_.ca_pem();
    const auto ok = get(trusted);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->body_text(), "secure");

    // The system store does not know the test authority.
    const auto system = get({});
    ASSERT_FALSE(system);
    EXPECT_EQ(system.error().kind, TransportError::Kind::Tls);
}

TEST_F(HttpsClientTest, GivenBundleIgnoresTheDefaultStore) {
    // OpenSSL's default store is told about the test authority; a client with its own bundle must not care.
    TestPki other("Another Test CA");
    const char* previous = getenv("SSL_CERT_FILE");
    // setenv() may invalidate the pointer from getenv(), so the text is copied first. Afterwards
    // previous only tells whether the variable was set.
    const std::string saved = previous ? previous : "";
    // OpenSSL takes its default bundle from this variable. Were that store consulted, the server's
    // certificate would verify and the request would succeed.
    setenv("SSL_CERT_FILE", pki_.ca_path().c_str(), 1);
    ClientSettings settings;
    settings.ca_bundle_pem = other.ca_pem();
    const auto response = get(settings);
    // Restored before the ASSERT, which leaves the test on failure and would carry the changed
    // variable into later tests of this process.
    if (previous) {
        setenv("SSL_CERT_FILE", saved.c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, TransportError::Kind::Tls);
}

TEST(HttpDebug, RedactsSensitiveHeaders) {
    struct Case {
        const char* name;
        // What the caller passes as the third argument of add(). X-Plain must be hidden for this
        // flag alone, while the other redacted names are hidden without it.
        bool flagged;
        bool redacted;
    };
    const Case cases[] = {
        {"Authorization", false, true},
        {"authorization", false, true},
        {"Cookie", false, true},
        {"Set-Cookie", false, true},
        {"X-Amz-Security-Token", false, true},
        {"X-Refresh-Token", false, true},
        {"Client-Secret", false, true},
        {"X-Api-Key", false, true},
        {"Proxy-Authorization", false, true},
        {"X-Plain", true, true},
        {"Content-Type", false, false},
        {"X-Amz-Date", false, false},
        {"Accept", false, false},
    };
    for (const auto& c : cases) {
        Request request{Method::Post, "https://h/p", {}, bytes("{\"password\":\"hunter2\"}")};
        request.headers.add(c.name, "s3cr3t-value", c.flagged);
        const std::string text = request.debug();
        // Compares two booleans, so it fails when a secret shows and also when a harmless value
        // such as that of X-Amz-Date is hidden.
        EXPECT_EQ(text.find("s3cr3t-value") == std::string::npos, c.redacted) << c.name << ": " << text;
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;  // bodies are never shown
        EXPECT_NE(text.find(c.name), std::string::npos);

        Response response{200, {}, bytes("token=abc")};
        response.headers.add(c.name, "s3cr3t-value", c.flagged);
        EXPECT_EQ(response.debug().find("s3cr3t-value") == std::string::npos, c.redacted) << c.name;
        EXPECT_EQ(response.debug().find("abc"), std::string::npos);
    }
    Request request{Method::Get, "https://h/p", {}, {}};
    request.headers.add("Authorization", "Bearer xyz");
    EXPECT_EQ(request.debug(), "GET https://h/p [Authorization: <redacted>] (0 body bytes)");
}

TEST(HttpHeaders, SetReplacesAndLookupIgnoresCase) {
    Headers headers;
    headers.add("X-A", "1");
    headers.add("x-a", "2");
    headers.add("X-B", "3");
    EXPECT_EQ(headers.get("X-A"), "1");
    // Drops both earlier spellings and appends the new entry, which leaves X-B first and X-a
    // second.
    headers.set("X-a", "4");
    ASSERT_EQ(headers.entries().size(), 2u);
    EXPECT_EQ(headers.entries()[0].name, "X-B");
    EXPECT_EQ(headers.get("x-A"), "4");
    headers.remove("X-B");
    EXPECT_FALSE(headers.contains("x-b"));
}

}  // namespace
}  // namespace foundation::http
