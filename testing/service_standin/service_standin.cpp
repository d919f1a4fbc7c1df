// The service stand-in: a small in-memory imitation of the QuillMere service on loopback, so that the
// client runs end to end in tests. It speaks raw JSON with its own field names and never uses the
// client's record types, so it checks the wire format independently.
//
// Usage: service_standin            binds 127.0.0.1 on a free port
//        service_standin PORT       binds 127.0.0.1:PORT
// The first line on standard output is the base URL, "http://127.0.0.1:PORT/". It serves until killed.
//
// Test-only controls (never logged in the request log):
//   POST /_standin/reset                      forget users, tokens, scripts and the log
//   POST /_standin/next {"path"?, "status"?, "body"?, "content_type"?, "delay_ms"?, "times"?}
//        the next call(s) to "path" (any path when absent) wait delay_ms, then, when "status" is given,
//        are answered with that status and body instead of the normal handling
//   POST /_standin/token_exp {"exp": N | null}  the "exp" of access tokens issued from now on
//   POST /_standin/token_lifetime {"seconds": N}
//   POST /_standin/expire_tokens              every access token issued so far is refused from now on
//   GET  /_standin/requests                   the request log: method, path, headers of interest, body
//   GET  /_standin/verification_code?email=E  the code last sent to E
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

std::string b64url(const std::string& data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        const unsigned v =
            (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
    }
    return out;
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct User {
    std::string id;
    std::string name;
    std::string email;
    std::string password;
    bool verified = false;
    std::string code;
};

struct AccessToken {
    std::string email;
    std::int64_t exp = 0;
    bool revoked = false;
};

struct Script {
    std::optional<std::string> path;
    std::optional<int> status;
    std::string body;
    std::string content_type;
    int delay_ms = 0;
    int times = 1;
};

struct State {
    std::mutex mutex;
    std::map<std::string, User> users;  // by e-mail
    std::map<std::string, AccessToken> access_tokens;
    std::map<std::string, std::string> refresh_tokens;  // token -> e-mail
    std::deque<Script> scripts;
    json log = json::array();
    std::optional<std::int64_t> fixed_exp;
    std::int64_t lifetime = 900;
    std::uint64_t counter = 0;

    void reset() {
        users.clear();
        access_tokens.clear();
        refresh_tokens.clear();
        scripts.clear();
        log = json::array();
        fixed_exp.reset();
        lifetime = 900;
    }

    std::string next_id() {
        ++counter;
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012llx",
                      static_cast<unsigned long long>(counter));
        return buffer;
    }

    // A JWT-shaped token: header, payload with "sub", "exp" and a serial, and a dummy signature.
    std::string issue_access(const User& user) {
        const std::int64_t exp = fixed_exp ? *fixed_exp : now_seconds() + lifetime;
        const json header = {{"alg", "none"}, {"typ", "JWT"}};
        const json payload = {{"sub", user.id}, {"exp", exp}, {"jti", ++counter}};
        std::string token = b64url(header.dump()) + "." + b64url(payload.dump()) + "." + b64url("standin");
        access_tokens[token] = AccessToken{user.email, exp, false};
        return token;
    }

    std::string issue_refresh(const User& user) {
        std::string token = "refresh-" + std::to_string(++counter);
        refresh_tokens[token] = user.email;
        return token;
    }
};

State state;

void answer_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void api_error(httplib::Response& res, int status, const std::string& type,
               std::optional<json> data = std::nullopt) {
    json body = {{"type", type}};
    if (data) body["data"] = *data;
    answer_json(res, status, body);
}

void validation(httplib::Response& res, const std::string& message) {
    api_error(res, 400, "Validation", json{{"message", message}});
}

std::optional<json> object_body(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        validation(res, "request body is not a JSON object");
        return std::nullopt;
    }
    return body;
}

// The string member `key`, or a validation answer.
std::optional<std::string> text(const json& body, const char* key, httplib::Response& res) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        validation(res, std::string("missing or invalid field: ") + key);
        return std::nullopt;
    }
    return it->get<std::string>();
}

// The signed-in user's e-mail for a valid bearer token; a 401 answer otherwise. Caller holds the lock.
std::optional<std::string> authenticate(const httplib::Request& req, httplib::Response& res) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.rfind(prefix, 0) != 0) {
        api_error(res, 401, "Unauthorized");
        return std::nullopt;
    }
    const auto it = state.access_tokens.find(header.substr(prefix.size()));
    if (it == state.access_tokens.end() || it->second.revoked || it->second.exp <= now_seconds()) {
        api_error(res, 401, "Unauthorized");
        return std::nullopt;
    }
    return it->second.email;
}

void signup(const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    auto name = text(*body, "name", res);
    if (!name) return;
    auto email = text(*body, "email", res);
    if (!email) return;
    auto password = text(*body, "password", res);
    if (!password) return;
    if (state.users.contains(*email)) {
        api_error(res, 409, "Conflict",
                  json{{"message", "An account with this e-mail address already exists."}});
        return;
    }
    User user{state.next_id(), *name, *email,
              *password,       false, std::to_string(100000 + state.counter % 900000)};
    state.users[*email] = user;
    answer_json(res, 200,
                {{"id", user.id}, {"name", user.name}, {"email", user.email}, {"email_verified", false}});
}

void login(const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    auto email = text(*body, "email", res);
    if (!email) return;
    auto password = text(*body, "password", res);
    if (!password) return;
    const auto it = state.users.find(*email);
    if (it == state.users.end() || it->second.password != *password) {
        api_error(res, 401, "Unauthorized");
        return;
    }
    const User& user = it->second;
    answer_json(res, 200,
                {{"access_token", state.issue_access(user)},
                 {"refresh_token", state.issue_refresh(user)},
                 {"user_id", user.id},
                 {"name", user.name},
                 {"email", user.email},
                 {"role", "USER"},
                 {"encryption_setup_required", true}});
}

void refresh(const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    auto token = text(*body, "refresh_token", res);
    if (!token) return;
    const auto it = state.refresh_tokens.find(*token);
    if (it == state.refresh_tokens.end()) {
        api_error(res, 401, "Unauthorized");
        return;
    }
    const User& user = state.users.at(it->second);
    state.refresh_tokens.erase(it);  // refresh tokens rotate
    answer_json(res, 200,
                {{"access_token", state.issue_access(user)}, {"refresh_token", state.issue_refresh(user)}});
}

void verify_email(const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    auto email = text(*body, "email", res);
    if (!email) return;
    auto code = text(*body, "code", res);
    if (!code) return;
    const auto it = state.users.find(*email);
    if (it == state.users.end()) {
        api_error(res, 404, "NotFound", json{{"resource", "user"}});
        return;
    }
    if (it->second.code != *code) {
        validation(res, "Invalid verification code");
        return;
    }
    it->second.verified = true;
    answer_json(res, 200, {{"message", "Email verified successfully"}, {"verified", true}});
}

void resend_verification(const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    auto email = text(*body, "email", res);
    if (!email) return;
    const auto it = state.users.find(*email);
    if (it == state.users.end()) {
        api_error(res, 404, "NotFound", json{{"resource", "user"}});
        return;
    }
    it->second.code = std::to_string(100000 + (++state.counter) % 900000);
    answer_json(res, 200, {{"message", "Verification code sent"}});
}

void whoami(const httplib::Request& req, httplib::Response& res) {
    const auto email = authenticate(req, res);
    if (!email) return;
    const User& user = state.users.at(*email);
    answer_json(res, 200, {{"user_id", user.id}, {"email", user.email}});
}

json header_or_null(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return nullptr;
    return req.get_header_value(name);
}

void control(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (body.is_discarded()) body = json::object();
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
        state.scripts.push_back(script);
    } else if (name == "token_exp") {
        if (body.contains("exp") && body["exp"].is_number_integer())
            state.fixed_exp = body["exp"].get<std::int64_t>();
        else
            state.fixed_exp.reset();
    } else if (name == "token_lifetime") {
        state.lifetime = body.value("seconds", static_cast<std::int64_t>(900));
    } else if (name == "expire_tokens") {
        for (auto& [token, info] : state.access_tokens) info.revoked = true;
    } else if (name == "requests") {
        answer_json(res, 200, state.log);
        return;
    } else if (name == "verification_code") {
        const auto it = state.users.find(req.get_param_value("email"));
        if (it == state.users.end()) {
            api_error(res, 404, "NotFound", json{{"resource", "user"}});
            return;
        }
        answer_json(res, 200, {{"code", it->second.code}});
        return;
    } else {
        api_error(res, 404, "NotFound", json{{"resource", "control"}});
        return;
    }
    answer_json(res, 200, {{"ok", true}});
}

void dispatch(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    if (!path.empty() && path.front() == '/') path.erase(0, 1);

    std::unique_lock lock(state.mutex);
    if (path.rfind("_standin/", 0) == 0) {
        control(req, res, path.substr(9));
        return;
    }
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
        if (script.status) {
            res.status = *script.status;
            if (!script.body.empty()) res.set_content(script.body, script.content_type);
            return;
        }
        break;
    }

    if (req.method == "POST" && path == "auth/signup") return signup(req, res);
    if (req.method == "POST" && path == "auth/login") return login(req, res);
    if (req.method == "POST" && path == "auth/refresh") return refresh(req, res);
    if (req.method == "POST" && path == "auth/verify-email") return verify_email(req, res);
    if (req.method == "POST" && path == "auth/resend-verification") return resend_verification(req, res);
    if (path == "api/standin/whoami") return whoami(req, res);
    if (path.rfind("api/", 0) == 0) {
        if (!authenticate(req, res)) return;
    }
    api_error(res, 404, "NotFound", json{{"resource", "endpoint"}});
}

}  // namespace

int main(int argc, char** argv) {
    httplib::Server server;
    server.Get(".*", dispatch);
    server.Post(".*", dispatch);
    server.Put(".*", dispatch);
    server.Delete(".*", dispatch);
    server.Patch(".*", dispatch);

    int port = 0;
    if (argc > 1) {
        port = std::atoi(argv[1]);
        if (!server.bind_to_port("127.0.0.1", port)) port = -1;
    } else {
        port = server.bind_to_any_port("127.0.0.1");
    }
    if (port <= 0) {
        std::fprintf(stderr, "service_standin: cannot bind a loopback port\n");
        return 1;
    }
    std::printf("http://127.0.0.1:%d/\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
