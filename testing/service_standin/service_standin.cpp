// The service stand-in: a small in-memory imitation of the QuillMere service on loopback, so that the
// client runs end to end in tests. It speaks raw JSON with its own field names and never uses the
// client's record types, so it checks the wire format independently.
//
// Usage: service_standin [PORT] [--data FILE] [--request-log] [--keep-alive SECONDS]
//   PORT           binds 127.0.0.1:PORT; without it a free port
//   --data FILE    keeps the records in that SQLite file (also QUILLMERE_STANDIN_DATA), so that a
//                  restart keeps the accounts, keys, configurations, versions and chunk catalogue;
//                  tokens are forgotten. Without it everything is kept in memory only.
//   --request-log  keeps every request, body included, for "/_standin/requests" (tests that read it)
//   --keep-alive SECONDS  how long an idle kept connection stays open (tests that reuse one)
// The first line on standard output is the base URL, "http://127.0.0.1:PORT/". It serves until killed.
//
// An account signs in only once it has confirmed its address with the code the service sent (Forbidden
// before, after the password check); the code is read under "/_standin/verification_code".
// Every "api/" call needs a valid bearer token, and its data belongs to that user: another user's
// object is Forbidden, an unknown id NotFound, a malformed body Validation (the service's error form).
// The endpoint families live in the other files of this folder.
//
// Test-only controls (never logged in the request log):
//   POST /_standin/reset                      forget users, tokens, data, scripts and the log (and
//        empty the data file)
//   POST /_standin/next {"path"?, "status"?, "body"?, "content_type"?, "delay_ms"?, "times"?}
//        the next call(s) to "path" (any path when absent) wait delay_ms, then, when "status" is given,
//        are answered with that status and body instead of the normal handling; with "drop": true
//        they are not handled at all and their connection is closed without an answer, as by a peer
//        that had closed it
//   POST /_standin/latency {"delay_ms": N}    every later service call waits N ms before it is handled,
//        calls of different connections at once (default 0)
//   POST /_standin/log {"keep": true | false} whether later calls go to the request log (default:
//        only with "--request-log")
//   POST /_standin/token_exp {"exp": N | null}  the "exp" of access tokens issued from now on
//   POST /_standin/token_lifetime {"seconds": N}
//   POST /_standin/expire_tokens              every access token issued so far is refused from now on
//   POST /_standin/clock {"advance_seconds": N} moves the clock of the stored data (bin retention,
//        stale jobs) forward; token expiry keeps the real clock
//   POST /_standin/stale_after {"seconds": N} how long a running backup job may be idle before
//        "abandon_stale" counts it stale (default 3600)
//   POST /_standin/gc_lease {"seconds": N}   how long a collection run holds the chunks it hands out:
//        registering one is refused until the run confirms it or the lease ends (default 3600)
//   POST /_standin/repeated_versions {"accept": true | false}  whether a second version with a number
//        the file already has is accepted (default false: refused with Conflict, as the service may)
//   POST /_standin/policies {"policies": [{"policy_type", "policy_title", "version", "content",
//        "max_skips"}]}  the policies every user has to decide on; answers {"ids": [...]}
//   GET  /_standin/requests                   the request log: method, path, headers of interest, body
//   GET  /_standin/records                    every stored record, {table: {key: row}}, as a restart
//        would load them
//   POST /_standin/data_limit {"pages": N}    the data file may grow to N pages of 4 KiB at most, as
//        on a disk that fills up
//   POST /_standin/kill_in_write {"rows": N}  the next call that writes more than N rows to the data file
//        is killed (SIGKILL) once it has written N of them, inside its transaction
//   GET  /_standin/verification_code?email=E  the code last sent to E
// Besides "auth/" and "api/", "password-reset/request" {"email"} is answered as the service's own page
// would; every answer lets a page of any origin read it.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/service_standin/standin.hpp"

namespace standin {

namespace {

// A kept connection holds its thread until it closes: enough for every connection a run keeps (the
// client keeps more than its calls in flight, and a connection beyond the threads would wait for one
// to close), and the program beside it.
constexpr std::size_t kConnectionThreads = 1024;

// The connection threads, made as connections come instead of all at the start: a run keeps a few
// hundred at most, and making the full set took seconds of a checked build before the first answer.
// A connection that finds no thread waiting gets a new one, up to the most; a thread whose connection
// closed waits for the next.
class ConnectionThreads final : public httplib::TaskQueue {
  public:
    explicit ConnectionThreads(std::size_t most) : most_(most) {}

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            if (waiting_ + starting_ < jobs_.size() && threads_.size() < most_) {
                ++starting_;
                threads_.emplace_back([this] { work(); });
            }
        }
        ready_.notify_one();
    }

    // As the library's pool: the connections already taken are served to their end.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

  private:
    void work() {
        std::unique_lock lock(mutex_);
        --starting_;
        for (;;) {
            ++waiting_;
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --waiting_;
            if (jobs_.empty()) return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const std::size_t most_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t waiting_ = 0, starting_ = 0;
    bool stopping_ = false;
};

struct Route {
    std::string method;
    Input input = Input::None;
    Handler handler;
};

std::map<std::string, std::vector<Route>>& routes() {
    static std::map<std::string, std::vector<Route>> table;
    return table;
}

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

json header_or_null(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return nullptr;
    return req.get_header_value(name);
}

// The signed-in user for a valid bearer token. Caller holds the lock.
const User& authenticate(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.rfind(prefix, 0) != 0) refuse_unauthorized();
    const auto it = state.access_tokens.find(header.substr(prefix.size()));
    if (it == state.access_tokens.end() || it->second.revoked || it->second.exp <= now_seconds())
        refuse_unauthorized();
    return state.users.at(it->second.email);
}

json set_policies(const json& body) {
    if (!body.contains("policies") || !body["policies"].is_array())
        refuse_validation("missing field: policies");
    std::vector<Policy> policies;
    json ids = json::array();
    for (const auto& p : body["policies"]) {
        Policy policy;
        policy.id = state.next_id();
        policy.type = p.value("policy_type", std::string("terms_of_service"));
        policy.title = p.value("policy_title", std::string("Terms of Service"));
        policy.version = p.value("version", static_cast<std::int64_t>(1));
        policy.content = p.value("content", std::string());
        policy.max_skips = p.value("max_skips", static_cast<std::int64_t>(3));
        ids.push_back(policy.id);
        policies.push_back(policy);
    }
    state.store.policies = policies;
    changed_value(state.store.policies);
    for (const auto& [key, count] : state.store.policy_skips) changed(state.store.policy_skips, key);
    for (const auto& key : state.store.policy_accepted) changed(state.store.policy_accepted, key);
    state.store.policy_skips.clear();
    state.store.policy_accepted.clear();
    return ids;
}

void control(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) body = json::object();
    if (name == "reset") {
        state.reset();
    } else if (name == "next") {
        Script script;
        if (body.contains("path") && body["path"].is_string()) script.path = body["path"].get<std::string>();
        if (body.contains("status") && body["status"].is_number_integer())
            script.status = body["status"].get<int>();
        script.body = body.value("body", std::string());
        script.content_type = body.value("content_type", std::string("application/json"));
        script.delay_ms = body.value("delay_ms", 0);
        script.times = body.value("times", 1);
        script.drop = body.value("drop", false);
        state.scripts.push_back(script);
    } else if (name == "latency") {
        state.latency_ms = std::max(0, body.value("delay_ms", 0));
    } else if (name == "log") {
        state.keep_log = body.value("keep", true);
    } else if (name == "token_exp") {
        if (body.contains("exp") && body["exp"].is_number_integer())
            state.fixed_exp = body["exp"].get<std::int64_t>();
        else
            state.fixed_exp.reset();
    } else if (name == "token_lifetime") {
        state.lifetime = body.value("seconds", static_cast<std::int64_t>(900));
    } else if (name == "expire_tokens") {
        for (auto& [token, info] : state.access_tokens) info.revoked = true;
    } else if (name == "clock") {
        state.clock_offset += body.value("advance_seconds", static_cast<std::int64_t>(0));
    } else if (name == "stale_after") {
        state.stale_after = body.value("seconds", static_cast<std::int64_t>(3600));
    } else if (name == "gc_lease") {
        state.gc_lease = body.value("seconds", static_cast<std::int64_t>(3600));
    } else if (name == "repeated_versions") {
        state.accept_repeated_versions = body.value("accept", false);
    } else if (name == "policies") {
        answer(res, 200, {{"ids", set_policies(body)}});
        return;
    } else if (name == "requests") {
        answer(res, 200, state.log);
        return;
    } else if (name == "records") {
        answer(res, 200, dump_records());
        return;
    } else if (name == "data_limit") {
        if (!body.contains("pages") || !body["pages"].is_number_integer() ||
            body["pages"].get<std::int64_t>() < 1)
            refuse_validation("pages must be a positive integer");
        limit_data_file(body["pages"].get<std::int64_t>());
    } else if (name == "kill_in_write") {
        if (!body.contains("rows") || !body["rows"].is_number_unsigned())
            refuse_validation("rows must be a number of rows");
        kill_in_write(body["rows"].get<std::size_t>());
    } else if (name == "verification_code") {
        const auto it = state.users.find(req.get_param_value("email"));
        if (it == state.users.end()) refuse_not_found("user");
        answer(res, 200, {{"code", it->second.code}});
        return;
    } else {
        refuse_not_found("control");
    }
    answer(res, 200, {{"ok", true}});
}

// The route of `path` for the request's method: none when the path is unknown (`known` false) or has
// no route for the method. The table is made before serving and only read after.
const Route* route_of(const httplib::Request& req, const std::string& path, bool& known) {
    const auto found = routes().find(path);
    known = found != routes().end();
    if (!known) return nullptr;
    const Route* route = nullptr;
    for (const auto& r : found->second)
        if (r.method == req.method) route = &r;
    return route;
}

// `parsed`: the body, parsed already (before the lock) when the route reads one. A successful answer's
// record is put in `answer`.
void handle(const httplib::Request& req, httplib::Response& res, const std::string& path,
            std::optional<json> parsed, std::optional<json>& answer) {
    if (path.rfind("_standin/", 0) == 0) return control(req, res, path.substr(9));

    const bool api = path.rfind("api/", 0) == 0;
    const User* user = api ? &authenticate(req) : nullptr;

    bool known = false;
    const Route* route = route_of(req, path, known);
    if (!known) refuse_not_found("endpoint");
    if (route == nullptr)
        throw Refusal{405, {{"type", "Validation"}, {"data", {{"message", "method not allowed"}}}}};

    Call call{req, res, user, Body(), &answer};
    if (route->input == Input::Object) {
        json body = parsed ? std::move(*parsed) : json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) refuse_validation("request body is not a JSON object");
        call.body = Body(std::move(body));
    }
    route->handler(call);
}

// The page of the program calls the service from its own origin; the service lets any origin do so.
void allow_pages(httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "POST");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
}

// Closes the connection the call came on, both ways: the caller reads the end of the stream where it
// waits for an answer. The library does not hand its socket to a handler, so it is found among this
// process's descriptors by the caller's address.
void drop_connection(const httplib::Request& req) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage peer{}, local{};
        socklen_t peer_size = sizeof(peer), local_size = sizeof(local);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            peer.ss_family != AF_INET || local.ss_family != AF_INET)
            continue;
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        if (ntohs(p.sin_port) == req.remote_port && ntohs(l.sin_port) == req.local_port) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

void dispatch(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    allow_pages(res);

    // The body is parsed before the lock, so that calls of other connections are handled meanwhile.
    std::optional<json> parsed;
    if (path.rfind("_standin/", 0) != 0) {
        bool known = false;
        const Route* route = route_of(req, path, known);
        if (route != nullptr && route->input == Input::Object) parsed = json::parse(req.body, nullptr, false);
    }

    std::optional<json> record;  // a successful answer's, made into text after the lock
    std::unique_lock lock(state.mutex);
    if (path.rfind("_standin/", 0) != 0) {
        if (const int latency = state.latency_ms; latency > 0) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(latency));
            lock.lock();
        }
        if (state.keep_log)
            state.log.push_back({{"method", req.method},
                                 {"path", path},
                                 {"authorization", header_or_null(req, "Authorization")},
                                 {"content_type", header_or_null(req, "Content-Type")},
                                 {"expect", header_or_null(req, "Expect")},
                                 {"accept", header_or_null(req, "Accept")},
                                 {"body", req.body}});

        for (auto it = state.scripts.begin(); it != state.scripts.end(); ++it) {
            if (it->path && *it->path != path) continue;
            const Script script = *it;
            if (--it->times <= 0) state.scripts.erase(it);
            if (script.delay_ms > 0) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(script.delay_ms));
                lock.lock();
            }
            if (script.drop) {
                drop_connection(req);
                return;
            }
            if (script.status) {
                res.status = *script.status;
                if (!script.body.empty()) res.set_content(script.body, script.content_type);
                return;
            }
            break;
        }
    }

    try {
        handle(req, res, path, std::move(parsed), record);
    } catch (const Refusal& refusal) {
        record.reset();
        answer(res, refusal.status, refusal.body);
    } catch (const std::exception& e) {
        record.reset();
        std::fprintf(stderr, "service_standin: %s %s failed: %s\n", req.method.c_str(), path.c_str(),
                     e.what());
        answer(res, 500, {{"type", "Internal"}});
    }
    // Whatever the call changed, refused or not, as memory holds it: written before the answer, while
    // the next calls are handled.
    const std::uint64_t ticket = write_changes();
    lock.unlock();
    if (record) res.set_content(record->dump(), "application/json");
    wait_written(ticket);
}

}  // namespace

void add_route(const std::string& method, const std::string& path, Input input, Handler handler) {
    routes()[path].push_back(Route{method, input, std::move(handler)});
}

}  // namespace standin

int main(int argc, char** argv) {
    using namespace standin;
    std::optional<std::string> port_text;
    std::optional<std::string> data_file;
    std::optional<int> keep_alive_seconds;
    if (const char* from_env = std::getenv("QUILLMERE_STANDIN_DATA");
        from_env != nullptr && *from_env != '\0')
        data_file = from_env;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--data" && i + 1 < argc) {
            data_file = argv[++i];
        } else if (arg == "--request-log") {
            state.keep_log = state.keep_log_at_start = true;
        } else if (arg == "--keep-alive" && i + 1 < argc) {
            keep_alive_seconds = std::atoi(argv[++i]);
        } else if (!arg.starts_with("-") && !port_text) {
            port_text = arg;
        } else {
            std::fprintf(
                stderr,
                "usage: service_standin [PORT] [--data FILE] [--request-log] [--keep-alive SECONDS]\n");
            return 1;
        }
    }
    register_accounts();
    register_devices();
    register_storages();
    register_backup_configs();
    register_backup_jobs();
    register_restore_jobs();
    register_file_versions();
    register_chunks();
    register_gc();
    register_dashboard_and_policies();

    standin::Server server;
    server.set_tcp_nodelay(true);  // small answers go out at once, not after a delayed ACK
    // As a real service: connections kept, and many calls served at once (one thread a connection).
    server.new_task_queue = [] { return new ConnectionThreads(kConnectionThreads); };
    server.set_keep_alive_max_count(1000000);
    if (keep_alive_seconds && *keep_alive_seconds > 0) server.set_keep_alive_timeout(*keep_alive_seconds);
    // A run opens its connections in a burst. The library listens with a backlog of 5, beyond which the
    // kernel drops a connection's first SYN and the caller waits a second for the retry: the listening
    // socket is given room for every connection thread once it is bound.
    socket_t listening = INVALID_SOCKET;
    server.set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    server.Get(".*", dispatch);
    server.Post(".*", dispatch);
    server.Put(".*", dispatch);
    server.Delete(".*", dispatch);
    server.Patch(".*", dispatch);
    // A page's preflight, answered without the log.
    server.Options(".*", [](const httplib::Request&, httplib::Response& res) {
        allow_pages(res);
        res.status = 204;
    });

    if (data_file) open_data_file(*data_file);

    int port = 0;
    if (port_text) {
        port = std::atoi(port_text->c_str());
        if (!server.bind_to_port("127.0.0.1", port)) port = -1;
    } else {
        port = server.bind_to_any_port("127.0.0.1");
    }
    if (port <= 0) {
        std::fprintf(stderr, "service_standin: cannot bind a loopback port\n");
        return 1;
    }
    if (listening != INVALID_SOCKET) (void)::listen(listening, static_cast<int>(kConnectionThreads));
    std::printf("http://127.0.0.1:%d/\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
