#pragma once

// A stand-in for the Microsoft identity platform and the Graph drive of one user, in-process on
// loopback: the token endpoint (refresh-token and authorization-code grants with PKCE), the authorize
// page (answered with a redirect to the caller's loopback address), user info, the application folder
// addressed by path (content upload and download, item metadata, delete, children with paging), a
// request log and failure injection. It reads raw requests and writes raw JSON, independent of the
// client's code.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/loopback_server.hpp"

namespace quillmere_testing {

class GraphDriveStandin {
  public:
    struct LoggedRequest {
        std::string method;
        std::string target;  // raw, as sent (percent-encoding kept)
        std::optional<std::string> authorization;
        std::string content_type;
        std::string body;
    };

    // Answers the next request whose method matches (empty: any) and whose raw target contains
    // `target_part` with this status and body instead of serving it.
    struct Injection {
        std::string method;
        std::string target_part;
        int status = 500;
        std::string body;
        std::string content_type = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
    };

    GraphDriveStandin();
    ~GraphDriveStandin();

    // http://127.0.0.1:PORT: the authority base address (tenants below it) and the Graph host.
    std::string origin() const { return server_.url(); }
    std::string graph_base() const { return origin() + "/v1.0"; }

    // Refresh tokens that the token endpoint accepts.
    void add_refresh_token(const std::string& token);
    // Every refresh token and access token issued so far stops working.
    void revoke_refresh_tokens();
    // Access tokens issued so far are refused with 401; refresh tokens keep working.
    void expire_access_tokens();
    // Each refresh answers a new refresh token as well (the old one keeps working).
    void set_rotate_refresh_tokens(bool rotate);
    // The code grant answers no refresh token.
    void set_omit_refresh_token(bool omit);
    // The authorize page redirects with error=access_denied instead of a code.
    void set_deny_authorization(bool deny);
    // Children pages hold at most this many items.
    void set_page_size(std::size_t size);
    // The user-info answer body.
    void set_userinfo(const std::string& json);

    void inject(Injection injection);
    void inject(std::string method, std::string target_part, int status, std::string body = {}) {
        inject(Injection{
            std::move(method), std::move(target_part), status, std::move(body), "application/json", {}});
    }

    // Files of the application folder by their decoded path ("quillmere/u1/ab...").
    std::map<std::string, std::vector<std::uint8_t>> files() const;
    void put_file(const std::string& path, std::vector<std::uint8_t> bytes);

    std::vector<LoggedRequest> requests() const;
    void clear_requests();
    std::size_t token_requests() const;
    // The query of the last authorize request, decoded.
    std::map<std::string, std::string> last_authorize_query() const;
    // The last form sent to the token endpoint, decoded.
    std::vector<std::pair<std::string, std::string>> last_token_form() const;
    std::string last_token_tenant_segment() const;  // raw

  private:
    struct Code {
        std::string challenge;
        std::string redirect_uri;
        std::string client_id;
        std::string scope;
    };

    void install_routes();
    bool authorised(const httplib::Request& req) const;
    std::string issue_access_token();

    LoopbackServer server_;
    mutable std::mutex mutex_;
    std::vector<LoggedRequest> log_;
    std::vector<Injection> injections_;
    std::set<std::string> refresh_tokens_;
    std::set<std::string> access_tokens_;
    std::map<std::string, Code> codes_;
    std::map<std::string, std::vector<std::uint8_t>> files_;
    std::map<std::string, std::string> downloads_;  // download id -> path
    std::map<std::string, std::string> last_authorize_query_;
    std::vector<std::pair<std::string, std::string>> last_token_form_;
    std::string last_token_tenant_;
    std::string userinfo_ = R"({"sub":"ms-user-1","email":"user@example.com","preferred_username":"user"})";
    std::size_t token_requests_ = 0;
    std::size_t page_size_ = 200;
    std::uint64_t counter_ = 0;
    bool rotate_ = false;
    bool omit_refresh_ = false;
    bool deny_ = false;
};

}  // namespace quillmere_testing
