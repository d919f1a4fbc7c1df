// The real addresses of Google and Microsoft, as the program sends to them by default. Every other test
// points them at a stand-in, so a typo here would pass everything else and fail only in the field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/adapters/storage/google_drive/google_endpoints.hpp"
#include "core/adapters/storage/onedrive/onedrive_keys.hpp"
#include "core/adapters/storage/onedrive/onedrive_storage_adaptor.hpp"
#include "shell/google_auth/google_auth.hpp"
#include "shell/onedrive_auth/onedrive_sign_in.hpp"

namespace shell::oauth {
namespace {

namespace storage = quillmere_core::adapters::storage;

// The start of a sign-in page's address, up to its query.
std::string head(const std::string& address, std::size_t length) {
    // A length beyond the end returns the whole address, so a shortened address shows up as a
    // mismatch in the table and not as an exception.
    return address.substr(0, length);
}

TEST(ServiceAddresses, AreGooglesAndMicrosoftsPublishedOnes) {
    // Both are default-constructed on purpose: the defaults are what is under test, so setting a
    // member here would defeat the check.
    const storage::GoogleEndpoints google;
    const storage::OneDriveEndpoints microsoft;
    const std::string graph = microsoft.graph_base_url;
    const std::string authority = microsoft.authority_base_url;
    struct Row {
        const char* what;
        std::string address;
        std::string expected;
    };
    // Each row pairs an address built by the program's own function with the literal it must
    // equal. The Google sign-in page is cut one character after the base, which keeps the "?". The
    // Microsoft one is cut 40 characters after the authority, the length of
    // "/common/oauth2/v2.0/authorize?client_id=", so a change to that path or to the tenant needs
    // a new count. The sign-in and the drive each have their own token_url, and both must give the
    // same address. User info leaves out the "/v1.0" that the other Graph rows keep. children_url
    // adds "quillmere/" to "u1" itself, while item_url and content_url are given the full key.
    const std::vector<Row> rows = {
        {"Google sign-in page",
         head(google_auth::build_authorization_url(google.authorization, "id", "http://127.0.0.1:5/", "c",
                                                   "s"),
              google.authorization.size() + 1),
         "https://accounts.google.com/o/oauth2/v2/auth?"},
        {"Google token", google.token, "https://oauth2.googleapis.com/token"},
        {"Google user info", google.userinfo, "https://www.googleapis.com/oauth2/v1/userinfo"},
        {"Drive files", google.files_url(), "https://www.googleapis.com/drive/v3/files"},
        {"Drive uploads", google.upload_url(), "https://www.googleapis.com/upload/drive/v3/files"},
        {"Drive scope", std::string(google_auth::kDriveFileScope),
         "https://www.googleapis.com/auth/drive.file"},
        {"Microsoft sign-in page",
         head(onedrive_auth::build_authorization_url(authority, "common", "id", "http://localhost/cb", "s",
                                                     "c"),
              authority.size() + 40),
         "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id="},
        {"Microsoft token (sign-in)", onedrive_auth::token_url(authority, "common"),
         "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
        {"Microsoft token (drive)", storage::onedrive::token_url(authority, "common"),
         "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
        {"Microsoft user info", onedrive_auth::userinfo_url(graph),
         "https://graph.microsoft.com/oidc/userinfo"},
        {"OneDrive app folder", onedrive_auth::app_folder_url(graph),
         "https://graph.microsoft.com/v1.0/me/drive/special/approot"},
        {"OneDrive item", storage::onedrive::item_url(graph, "quillmere/u1/h"),
         "https://graph.microsoft.com/v1.0/me/drive/special/approot:/quillmere/u1/h"},
        {"OneDrive content", storage::onedrive::content_url(graph, "quillmere/u1/h"),
         "https://graph.microsoft.com/v1.0/me/drive/special/approot:/quillmere/u1/h:/content"},
        {"OneDrive listing", storage::onedrive::children_url(graph, "u1"),
         "https://graph.microsoft.com/v1.0/me/drive/special/approot:/quillmere/u1:/children"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong address, each
    // named by its `what`.
    for (const Row& row : rows) EXPECT_EQ(row.address, row.expected) << row.what;
}

}  // namespace
}  // namespace shell::oauth
