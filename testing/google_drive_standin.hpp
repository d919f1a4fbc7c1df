#pragma once

// An in-process stand-in for Google's OAuth 2.0 endpoints, the user-info endpoint and the Drive v3 files
// API (list with paging, folder and metadata create, multipart and resumable upload, media update, media
// download, delete), on 127.0.0.1 and a free port. It reads and writes raw JSON and form data itself,
// independent of the client's code, keeps its files in memory, keeps a request log, and can answer
// chosen requests with a chosen status (failure injection).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/adapters/storage/google_drive/google_endpoints.hpp"
#include "testing/loopback_server.hpp"

namespace quillmere_testing {

class GoogleDriveStandin {
  public:
    static constexpr const char* kFolderMime = "application/vnd.google-apps.folder";

    struct File {
        std::string id;
        std::string name;
        std::string mime_type;
        std::vector<std::string> parents;
        bool trashed = false;
        std::string content;
        bool has_web_view_link = true;
    };

    struct LoggedRequest {
        std::string method;
        std::string path;
        std::multimap<std::string, std::string> params;  // decoded query parameters
        std::string authorization;                       // the header as sent
        std::string content_type;
        std::optional<std::string> content_length;
        std::string body;  // empty for a multipart body, which is read into its parts
        struct Part {
            std::string name;
            std::string content_type;
            std::string filename;
            std::string content;
        };
        std::vector<Part> parts;

        std::string param(const std::string& name) const;
    };

    // An answer given instead of the normal one, to the `skip`+1-th request that matches.
    struct Injection {
        std::string method;  // "" matches any
        std::string path;    // "" matches any; else the exact path
        int status = 500;
        std::string body;
        std::map<std::string, std::string> headers;
        int skip = 0;
        int times = 1;
    };

    // The sign-in's registered client and the account that signs in.
    struct Account {
        std::string client_id = "standin-client.apps.example";
        std::string client_secret = "standin-client-secret";
        std::string user_id = "108234567890123456789";
        std::string email = "ada@example.com";
    };

    GoogleDriveStandin();
    ~GoogleDriveStandin();
    GoogleDriveStandin(const GoogleDriveStandin&) = delete;
    GoogleDriveStandin& operator=(const GoogleDriveStandin&) = delete;

    std::string url() const { return server_.url(); }
    // Every Google address pointed at this stand-in.
    quillmere_core::adapters::storage::GoogleEndpoints endpoints() const;

    Account& account() { return account_; }

    // ---- state ----
    // A refresh token the token endpoint accepts, as a past sign-in would have left it.
    std::string issue_refresh_token();
    // Every refresh token issued so far is refused from now on (400 invalid_grant), as after the user
    // revoked the access.
    void revoke_refresh_tokens();
    // Every access token issued so far is refused from now on (401).
    void expire_access_tokens();
    // A folder or file made directly, as the user or another device would.
    std::string add_file(const std::string& name, const std::string& parent, const std::string& content = {},
                         const std::string& mime_type = "application/octet-stream");
    std::string add_folder(const std::string& name, const std::string& parent);
    void trash(const std::string& id);
    void remove(const std::string& id);
    void drop_web_view_link(const std::string& id);
    std::vector<File> files() const;
    std::optional<File> file(const std::string& id) const;
    // Files named `name` directly in `parent`, not trashed, in Drive's order.
    std::vector<File> children_named(const std::string& parent, const std::string& name) const;
    // The largest page a list answers, whatever pageSize asks (Drive's own cap is 1000).
    void set_page_cap(int cap);

    // ---- sign-in behaviour ----
    // The consent page redirects with error=access_denied instead of a code.
    void deny_consent(bool deny);
    // The code exchange answers without a refresh token.
    void omit_refresh_token(bool omit);
    // The parameters of the last authorisation request.
    std::multimap<std::string, std::string> last_authorization() const;

    // ---- failures and the log ----
    void inject(Injection injection);
    std::vector<LoggedRequest> requests() const;
    // Requests with this method and exact path, in order.
    std::vector<LoggedRequest> requests_to(const std::string& method, const std::string& path) const;
    void clear_requests();

  private:
    struct State;
    void register_routes();

    Account account_;
    std::unique_ptr<State> state_;
    LoopbackServer server_;
};

}  // namespace quillmere_testing
