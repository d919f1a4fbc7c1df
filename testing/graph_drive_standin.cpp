/*
 * Serves HTTP from in-memory maps: one handler answers GET, PUT, DELETE and POST alike. A request
 * is logged, checked against the armed injections, then tried as an identity endpoint and as a
 * download link; what is left needs a bearer token before user info or the application folder is
 * served. Tokens link the stages: the authorize page stores a code, the token endpoint trades it
 * for tokens, and later requests are checked against the access tokens stored there. The handler
 * and the test-facing methods share this state under one mutex, so a test may change or read it
 * while a client is running.
 */
#include "testing/graph_drive_standin.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace quillmere_testing {

namespace {

// Matched against the undecoded request path, so a client must send it spelled exactly like this.
// Items below it follow after ":/".
constexpr std::string_view kAppRoot = "/v1.0/me/drive/special/approot";
// The scopes of the application's registration: every token request names them, as does the sign-in.
constexpr std::string_view kAppScope = "openid profile email offline_access Files.ReadWrite.AppFolder";

// Turns a PKCE code verifier into its S256 challenge: SHA-256, then base64url without padding. The
// 32 digest bytes encode to 44 characters, the last one "=", which leaves 43 after stripping.
std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // EVP_EncodeBlock also writes a closing NUL, so 32 input bytes need 45 bytes here; the
    // returned length leaves the NUL out.
    unsigned char b64[64] = {};
    const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    std::string out(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

// Splits a form body into decoded pairs, keeping their order and any repeated names. "a=1&&b"
// gives ("a", "1") and ("b", ""): empty pieces are skipped, and a piece without "=" becomes a name
// with an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        if (!piece.empty()) {
            // Decoding comes after the split, so an encoded "%26" or "%3D" stays part of its
            // value. The true argument turns "+" into a space, as form encoding requires.
            out.emplace_back(
                httplib::detail::decode_url(piece.substr(0, eq), true),
                eq == std::string::npos ? "" : httplib::detail::decode_url(piece.substr(eq + 1), true));
        }
        start = end + 1;
    }
    return out;
}

// Returns the first value under the name. A missing field and an empty one both give an empty
// string, so callers that compare the result refuse the two alike.
std::string form_value(const std::vector<std::pair<std::string, std::string>>& form, std::string_view name) {
    for (const auto& [k, v] : form) {
        if (k == name) return v;
    }
    return {};
}

// The decoded path below the application folder of a raw target "…/approot:/{path}[:/suffix]".
std::string decode_segments(std::string_view raw) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = raw.find('/', start);
        // The slash goes before each segment but the first. Testing start as well as out keeps the
        // slash after an empty first segment: "/x" stays "/x".
        if (!out.empty() || start > 0) out += '/';
        // The false argument keeps a literal "+", which in a path is not a space: "a%20b/c+d"
        // becomes "a b/c+d".
        out += httplib::detail::decode_url(std::string(raw.substr(start, end - start)), false);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

void json_answer(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

}  // namespace

GraphDriveStandin::GraphDriveStandin() {
    // Routes are registered before the server starts, so the first request already finds the
    // handler.
    install_routes();
    server_.start();
}

GraphDriveStandin::~GraphDriveStandin() {
    // The handler captures this object and uses its maps and mutex. server_ is declared first and
    // so destroyed last; without this explicit stop it could still be running while the members it
    // uses are already gone.
    server_.stop();
}

void GraphDriveStandin::add_refresh_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    refresh_tokens_.insert(token);
}
// Access tokens go too, so a client cannot carry on with one it already holds. Authorization codes
// not yet exchanged stay valid and still yield new tokens.
void GraphDriveStandin::revoke_refresh_tokens() {
    std::lock_guard lock(mutex_);
    refresh_tokens_.clear();
    access_tokens_.clear();
}
void GraphDriveStandin::expire_access_tokens() {
    std::lock_guard lock(mutex_);
    access_tokens_.clear();
}
void GraphDriveStandin::set_rotate_refresh_tokens(bool rotate) {
    std::lock_guard lock(mutex_);
    rotate_ = rotate;
}
void GraphDriveStandin::set_omit_refresh_token(bool omit) {
    std::lock_guard lock(mutex_);
    omit_refresh_ = omit;
}
void GraphDriveStandin::set_deny_authorization(bool deny) {
    std::lock_guard lock(mutex_);
    deny_ = deny;
}
void GraphDriveStandin::set_page_size(std::size_t size) {
    std::lock_guard lock(mutex_);
    // With a size of 0 the next link would point at the same offset again and a client following
    // it would never finish, so 1 is the minimum.
    page_size_ = std::max<std::size_t>(1, size);
}
void GraphDriveStandin::set_userinfo(const std::string& json) {
    std::lock_guard lock(mutex_);
    userinfo_ = json;
}
// Injections are kept in the order they were added. When several match a request, the oldest
// answers it and the others wait for later requests.
void GraphDriveStandin::inject(Injection injection) {
    std::lock_guard lock(mutex_);
    injections_.push_back(std::move(injection));
}
std::map<std::string, std::vector<std::uint8_t>> GraphDriveStandin::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}
// Stores the file directly under its decoded path, with no token, media type check or log entry,
// so a test can set up content without disturbing its request counts.
void GraphDriveStandin::put_file(const std::string& path, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(bytes);
}
std::vector<GraphDriveStandin::LoggedRequest> GraphDriveStandin::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}
void GraphDriveStandin::clear_requests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}
// Counts POSTs that reached the token endpoint, refused ones included. Requests answered by an
// injection are not counted, and clear_requests() does not reset the number.
std::size_t GraphDriveStandin::token_requests() const {
    std::lock_guard lock(mutex_);
    return token_requests_;
}
std::map<std::string, std::string> GraphDriveStandin::last_authorize_query() const {
    std::lock_guard lock(mutex_);
    return last_authorize_query_;
}
std::vector<std::pair<std::string, std::string>> GraphDriveStandin::last_token_form() const {
    std::lock_guard lock(mutex_);
    return last_token_form_;
}
std::string GraphDriveStandin::last_token_tenant_segment() const {
    std::lock_guard lock(mutex_);
    return last_token_tenant_;
}

// Reads access_tokens_ without locking, because the handler that calls it already holds mutex_;
// locking again would deadlock. The scheme must be spelled "Bearer " with this capitalisation and
// one space.
bool GraphDriveStandin::authorised(const httplib::Request& req) const {
    const std::string value = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (value.rfind(kBearer, 0) != 0) return false;
    return access_tokens_.contains(value.substr(kBearer.size()));
}

// The caller must hold mutex_. counter_ also numbers refresh tokens, codes and download ids, so no
// number is used twice: a first refresh with rotation on yields "access-1" and "refresh-2".
std::string GraphDriveStandin::issue_access_token() {
    std::string token = "access-" + std::to_string(++counter_);
    access_tokens_.insert(token);
    return token;
}

void GraphDriveStandin::install_routes() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        // Held for the whole request, so requests are served one at a time and see consistent
        // state. Code below must not call the public methods that lock mutex_, as it is not
        // recursive; origin() does not touch it.
        std::lock_guard lock(mutex_);
        LoggedRequest logged{req.method, req.target, std::nullopt, req.get_header_value("Content-Type"),
                             req.body};
        // Set only when the header is present, so a test can tell a request without authorization
        // from one with an empty header.
        if (req.has_header("Authorization")) logged.authorization = req.get_header_value("Authorization");
        log_.push_back(logged);

        // Runs after logging and before routing, so an injected answer appears in the log but
        // changes no other state: no token is issued and no file is stored. An empty target_part
        // matches any target.
        for (auto it = injections_.begin(); it != injections_.end(); ++it) {
            if ((it->method.empty() || it->method == req.method) &&
                req.target.find(it->target_part) != std::string::npos) {
                res.status = it->status;
                res.set_content(it->body, it->content_type.c_str());
                for (const auto& [name, value] : it->headers) res.set_header(name, value);
                // Each injection serves one request. Erasing invalidates the iterator, which is
                // why its fields are copied into the response first and the loop is left at once.
                injections_.erase(it);
                return;
            }
        }

        const std::string target = req.target;
        const std::string path = target.substr(0, target.find('?'));

        // Identity platform: /{tenant}/oauth2/v2.0/{token|authorize}
        if (const std::size_t at = path.find("/oauth2/v2.0/"); at != std::string::npos && path.size() > 1) {
            const std::string tenant = path.substr(1, at - 1);
            // 13 is the length of "/oauth2/v2.0/". For "/common/oauth2/v2.0/token" the match is at
            // 7, giving tenant "common" and endpoint "token".
            const std::string endpoint = path.substr(at + 13);
            if (endpoint == "token" && req.method == "POST") {
                // Recorded before any check, so a test can inspect the form of a refused request
                // too.
                ++token_requests_;
                last_token_tenant_ = tenant;
                last_token_form_ = parse_form(req.body);
                const std::string grant = form_value(last_token_form_, "grant_type");
                // The whole string is compared, so a missing, reordered or shortened scope list is
                // refused before the grant is looked at. An authorization code sent along is not
                // used up by this.
                if (form_value(last_token_form_, "scope") != kAppScope)
                    return json_answer(res, 400, {{"error", "invalid_scope"}});
                nlohmann::json answer;
                if (grant == "refresh_token") {
                    if (!refresh_tokens_.contains(form_value(last_token_form_, "refresh_token"))) {
                        return json_answer(res, 400, {{"error", "invalid_grant"}});
                    }
                    answer["access_token"] = issue_access_token();
                    if (rotate_) {
                        const std::string rotated = "refresh-" + std::to_string(++counter_);
                        refresh_tokens_.insert(rotated);
                        answer["refresh_token"] = rotated;
                    }
                } else if (grant == "authorization_code") {
                    const auto code = codes_.find(form_value(last_token_form_, "code"));
                    // The exchange must repeat what the authorize request stored for the code, and
                    // the verifier must hash to its challenge. The form's scope has already passed
                    // the check above, so comparing it here tests the scope asked for at sign-in.
                    if (code == codes_.end() ||
                        code->second.challenge != s256(form_value(last_token_form_, "code_verifier")) ||
                        code->second.redirect_uri != form_value(last_token_form_, "redirect_uri") ||
                        code->second.client_id != form_value(last_token_form_, "client_id") ||
                        code->second.scope != form_value(last_token_form_, "scope")) {
                        return json_answer(res, 400, {{"error", "invalid_grant"}});
                    }
                    // A code works once. It is erased only after the checks pass, so a refused
                    // exchange leaves it usable.
                    codes_.erase(code);
                    answer["access_token"] = issue_access_token();
                    if (!omit_refresh_) {
                        const std::string refresh = "refresh-" + std::to_string(++counter_);
                        refresh_tokens_.insert(refresh);
                        answer["refresh_token"] = refresh;
                    }
                } else {
                    return json_answer(res, 400, {{"error", "unsupported_grant_type"}});
                }
                answer["token_type"] = "Bearer";
                answer["expires_in"] = 3600;
                return json_answer(res, 200, answer);
            }
            if (endpoint == "authorize" && req.method == "GET") {
                last_authorize_query_.clear();
                for (const auto& [k, v] : req.params) last_authorize_query_[k] = v;
                const std::string redirect = req.get_param_value("redirect_uri");
                // The library has already decoded the query, so the state is encoded again;
                // otherwise an "&" or "=" in it would break up the redirect's own query.
                const std::string state = httplib::detail::encode_query_param(req.get_param_value("state"));
                std::string location;
                if (deny_) {
                    location = redirect + "?error=access_denied&state=" + state;
                } else {
                    const std::string code = "code-" + std::to_string(++counter_);
                    codes_[code] = Code{req.get_param_value("code_challenge"), redirect,
                                        req.get_param_value("client_id"), req.get_param_value("scope")};
                    location = redirect + "?code=" + code + "&state=" + state;
                }
                res.status = 302;
                res.set_header("Location", location);
                return;
            }
            // Reached by other endpoint names and by a wrong method, such as GET on the token
            // endpoint.
            res.status = 404;
            return;
        }

        // Pre-authenticated downloads: no bearer token needed.
        if (path.rfind("/_download/", 0) == 0) {
            // 11 is the length of "/_download/". The id leads to a path and the path to the file
            // as it is now: content replaced since the redirect is served in its new form, and a
            // deleted file gives 404.
            const auto download = downloads_.find(path.substr(11));
            const auto file = download == downloads_.end() ? files_.end() : files_.find(download->second);
            if (file == files_.end()) {
                res.status = 404;
                return;
            }
            res.status = 200;
            res.set_content(std::string(file->second.begin(), file->second.end()),
                            "application/octet-stream");
            return;
        }

        // Must stay below the identity and download branches, which are called without a bearer
        // token.
        if (!authorised(req))
            return json_answer(res, 401, {{"error", {{"code", "InvalidAuthenticationToken"}}}});

        if (path == "/oidc/userinfo" && req.method == "GET") {
            res.status = 200;
            res.set_content(userinfo_, "application/json");
            return;
        }
        if (path == kAppRoot && req.method == "GET")
            return json_answer(res, 200, {{"id", "approot"}, {"name", "QuillMere"}});

        const std::string prefix = std::string(kAppRoot) + ":/";
        if (path.rfind(prefix, 0) != 0) {
            res.status = 404;
            return;
        }
        std::string rest = path.substr(prefix.size());
        std::string suffix;
        // Splits off the action while the path is still encoded: "quillmere/u1/h:/content" gives
        // rest "quillmere/u1/h" and suffix "content". A colon sent as "%3A" is not taken for the
        // separator.
        if (const std::size_t colon = rest.rfind(":/"); colon != std::string::npos) {
            suffix = rest.substr(colon + 2);
            rest = rest.substr(0, colon);
        }
        const std::string item = decode_segments(rest);

        if (suffix == "content") {
            if (req.method == "PUT") {
                if (req.get_header_value("Content-Type") != "application/octet-stream")
                    return json_answer(res, 415, {{"error", {{"code", "unsupportedMediaType"}}}});
                // Asked before the assignment below, which creates the entry; afterwards a new
                // file could no longer be told from a replaced one.
                const bool existed = files_.contains(item);
                files_[item] = std::vector<std::uint8_t>(req.body.begin(), req.body.end());
                // For a name without a slash rfind returns npos, and adding 1 wraps to 0, so the
                // whole name is kept.
                return json_answer(res, existed ? 200 : 201, {{"name", item.substr(item.rfind('/') + 1)}});
            }
            if (req.method == "GET") {
                if (!files_.contains(item))
                    return json_answer(res, 404, {{"error", {{"code", "itemNotFound"}}}});
                // Content is not sent here but through a redirect to a fresh id, so a client has
                // to follow the Location header to get the bytes.
                const std::string id = "d" + std::to_string(++counter_);
                downloads_[id] = item;
                res.status = 302;
                res.set_header("Location", origin() + "/_download/" + id);
                return;
            }
        } else if (suffix == "children" && req.method == "GET") {
            const std::string folder = item + "/";
            // Folders exist only as prefixes of file paths. With "q/u1/a", "q/u1/b" and "q/u2/c",
            // listing "q" gives "u1" and "u2": the set drops the duplicate and keeps a sorted
            // order, so offsets mean the same from page to page. A folder without files answers
            // 404.
            std::set<std::string> names;
            for (const auto& [name, bytes] : files_) {
                if (name.rfind(folder, 0) != 0) continue;
                const std::string below = name.substr(folder.size());
                names.insert(below.substr(0, below.find('/')));
            }
            if (names.empty()) return json_answer(res, 404, {{"error", {{"code", "itemNotFound"}}}});
            const std::size_t skip =
                req.has_param("$skiptoken") ? std::stoul(req.get_param_value("$skiptoken")) : 0;
            nlohmann::json value = nlohmann::json::array();
            std::size_t index = 0;
            for (const auto& name : names) {
                if (index >= skip && index < skip + page_size_) value.push_back({{"name", name}});
                ++index;
            }
            nlohmann::json page{{"value", value}};
            // With 5 names and a page size of 2, the pages start at 0, 2 and 4; the last has no
            // next link because 4 + 2 is not below 5. The link reuses the still encoded path, so a
            // client can request it unchanged.
            if (skip + page_size_ < names.size()) {
                page["@odata.nextLink"] =
                    origin() + path + "?$skiptoken=" + std::to_string(skip + page_size_);
            }
            return json_answer(res, 200, page);
        } else if (suffix.empty()) {
            if (req.method == "DELETE") {
                // The match is on the exact file path. Naming a folder deletes nothing and answers
                // 404.
                if (files_.erase(item) == 0)
                    return json_answer(res, 404, {{"error", {{"code", "itemNotFound"}}}});
                res.status = 204;
                return;
            }
            if (req.method == "GET") {
                if (!files_.contains(item))
                    return json_answer(res, 404, {{"error", {{"code", "itemNotFound"}}}});
                return json_answer(res, 200,
                                   {{"name", item.substr(item.rfind('/') + 1)},
                                    {"size", files_[item].size()},
                                    {"webUrl", "https://onedrive.live.com/" + rest}});
            }
        }
        // Left for known items addressed with an unsupported method or suffix, such as POST on a
        // file or DELETE on its content.
        res.status = 405;
    };
    server_.http().Get(".*", handler);
    server_.http().Put(".*", handler);
    server_.http().Delete(".*", handler);
    server_.http().Post(".*", handler);
}

}  // namespace quillmere_testing
