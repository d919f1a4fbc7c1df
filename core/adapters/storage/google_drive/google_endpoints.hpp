#pragma once

#include <string>

// Google's service addresses, as settings: the defaults are Google's published addresses, and tests
// point them at a stand-in.
namespace quillmere_core::adapters::storage {

struct GoogleEndpoints {
    // OAuth 2.0 authorisation page (the browser sign-in).
    std::string authorization = "https://accounts.google.com/o/oauth2/v2/auth";
    // OAuth 2.0 token endpoint (code exchange and refresh).
    std::string token = "https://oauth2.googleapis.com/token";
    // The signed-in account's id and e-mail address (user info, version 1).
    std::string userinfo = "https://www.googleapis.com/oauth2/v1/userinfo";
    // Base of the Drive v3 API: files are at "{drive_api}/drive/v3/files".
    std::string drive_api = "https://www.googleapis.com";
    // Base of the Drive upload API: "{upload_api}/upload/drive/v3/files".
    std::string upload_api = "https://www.googleapis.com";

    std::string files_url() const { return drive_api + "/drive/v3/files"; }
    std::string upload_url() const { return upload_api + "/upload/drive/v3/files"; }
};

}  // namespace quillmere_core::adapters::storage
