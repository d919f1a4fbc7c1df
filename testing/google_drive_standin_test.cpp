// The Drive stand-in's own checks, for what the adaptor does not exercise.
#include "testing/google_drive_standin.hpp"

#include <gtest/gtest.h>

namespace quillmere_testing {
namespace {

TEST(GoogleDriveStandin, ResumableUploadAndBearerCheck) {
    GoogleDriveStandin drive;
    // The port is whatever follows the last colon of the URL, so a URL ending in ":5123" gives
    // 5123. Searching from the end skips the colon after the scheme.
    httplib::Client client("127.0.0.1", std::stoi(drive.url().substr(drive.url().rfind(':') + 1)));
    EXPECT_EQ(client.Get("/drive/v3/files?q=trashed+%3D+false")->status, 401);

    const std::string refresh = drive.issue_refresh_token();
    // The values are joined without percent-encoding, which works only while none of them holds a
    // reserved character such as & or +.
    const std::string form = "client_id=" + drive.account().client_id +
                             "&client_secret=" + drive.account().client_secret + "&refresh_token=" + refresh +
                             "&grant_type=refresh_token";
    auto token = client.Post("/token", form, "application/x-www-form-urlencoded");
    ASSERT_EQ(token->status, 200);
    const std::string access = nlohmann::json::parse(token->body)["access_token"];
    const httplib::Headers bearer = {{"Authorization", "Bearer " + access}};

    const std::string folder = drive.add_folder("box", "root");
    // A resumable upload takes two requests: this POST sends only the metadata, and the Location
    // header of its answer says where the bytes go.
    auto session = client.Post("/upload/drive/v3/files?uploadType=resumable", bearer,
                               R"({"name":"big.bin","parents":[")" + folder + "\"]}", "application/json");
    ASSERT_EQ(session->status, 200);
    const std::string location = session->get_header_value("Location");
    // The client is already bound to host and port, so only the path and query are kept. Without
    // "/upload/" in the header, find returns npos and substr throws.
    const std::string target = location.substr(location.find("/upload/"));
    auto put = client.Put(target.c_str(), bearer, "payload", "application/octet-stream");
    ASSERT_EQ(put->status, 200);
    const auto stored = drive.children_named(folder, "big.bin");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, "payload");

    // The file still exists and the same bearer worked above, so the 401 can only come from the
    // expiry.
    drive.expire_access_tokens();
    EXPECT_EQ(client.Get(("/drive/v3/files/" + stored[0].id + "?alt=media").c_str(), bearer)->status, 401);
}

// As strict as Drive: an answer holds only the fields a request selects (a client that reads a field it
// did not ask for, or pages without asking for the token, fails here as against Drive), an unknown
// selection is refused, and bodies must carry the media type their request names.
TEST(GoogleDriveStandin, AnswersOnlyTheSelectedFieldsAndChecksMediaTypes) {
    GoogleDriveStandin drive;
    // With two files in the folder and one per page, the first page always has a successor. A
    // missing nextPageToken therefore means it was not selected, as in the "files(id)" case.
    drive.set_page_cap(1);
    httplib::Client client("127.0.0.1", std::stoi(drive.url().substr(drive.url().rfind(':') + 1)));
    const std::string form = "client_id=" + drive.account().client_id +
                             "&client_secret=" + drive.account().client_secret +
                             "&refresh_token=" + drive.issue_refresh_token() + "&grant_type=refresh_token";
    const std::string access = nlohmann::json::parse(
        client.Post("/token", form, "application/x-www-form-urlencoded")->body)["access_token"];
    const httplib::Headers bearer = {{"Authorization", "Bearer " + access}};
    const std::string folder = drive.add_folder("box", "root");
    const std::string a = drive.add_file("a", folder, "x");
    drive.add_file("b", folder, "y");

    // The body is parsed whatever the status, so refusals must be JSON too, or the parse throws.
    const auto list = [&](const std::string& fields) {
        std::string target =
            "/drive/v3/files?q=" + httplib::detail::encode_query_param("'" + folder + "' in parents");
        // An empty string leaves the parameter out altogether, which asks for the default
        // selection.
        if (!fields.empty()) target += "&fields=" + httplib::detail::encode_query_param(fields);
        auto answer = client.Get(target.c_str(), bearer);
        return std::make_pair(answer->status, nlohmann::json::parse(answer->body));
    };
    struct Case {
        std::string fields;
        int status;
        std::string body;
    };
    // The last three cases are a misspelt file field, a misspelt top-level field and an unclosed
    // parenthesis. Their bodies are not compared.
    const std::vector<Case> cases = {
        {"files(id)", 200, R"({"files":[{"id":")" + a + R"("}]})"},
        {"nextPageToken,files(id,name)", 200,
         R"({"files":[{"id":")" + a + R"(","name":"a"}],"nextPageToken":"p1"})"},
        {"files(id, webViewLink)", 200,
         R"({"files":[{"id":")" + a + R"(","webViewLink":"https://drive.google.com/file/d/)" + a +
             R"(/view"}]})"},
        {"", 200,
         R"({"files":[{"id":")" + a +
             R"(","kind":"drive#file","mimeType":"application/octet-stream","name":"a"}],"incompleteSearch":false,"kind":"drive#fileList","nextPageToken":"p1"})"},
        {"files(id,nmae)", 400, ""},
        {"nextPageTokn", 400, ""},
        {"files(id", 400, ""},
    };
    for (const Case& c : cases) {
        const auto [status, body] = list(c.fields);
        EXPECT_EQ(status, c.status) << c.fields;
        if (c.status == 200) {
            // Comparing parsed JSON ignores key order, but one extra or missing field fails.
            EXPECT_EQ(body, nlohmann::json::parse(c.body)) << c.fields;
        }
    }

    const std::string update = "/upload/drive/v3/files/" + a + "?uploadType=media";
    EXPECT_EQ(client.Patch(update.c_str(), bearer, "z", "text/plain")->status, 400);
    // The old content shows that the refused update wrote nothing.
    EXPECT_EQ(drive.file(a)->content, "x");
    EXPECT_EQ(client.Patch(update.c_str(), bearer, "z", "application/octet-stream")->status, 200);
    EXPECT_EQ(drive.file(a)->content, "z");
    // The same metadata is sent twice, so the media type alone decides between 400 and 200.
    const std::string metadata = R"({"name":"f","mimeType":"application/vnd.google-apps.folder"})";
    EXPECT_EQ(client.Post("/drive/v3/files", bearer, metadata, "text/plain")->status, 400);
    EXPECT_EQ(client.Post("/drive/v3/files", bearer, metadata, "application/json")->status, 200);
}

}  // namespace
}  // namespace quillmere_testing
