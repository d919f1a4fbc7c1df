// The Drive stand-in's own checks, for what the adaptor does not exercise.
#include "testing/google_drive_standin.hpp"

#include <gtest/gtest.h>

namespace quillmere_testing {
namespace {

TEST(GoogleDriveStandin, ResumableUploadAndBearerCheck) {
    GoogleDriveStandin drive;
    httplib::Client client("127.0.0.1", std::stoi(drive.url().substr(drive.url().rfind(':') + 1)));
    EXPECT_EQ(client.Get("/drive/v3/files?q=trashed+%3D+false")->status, 401);

    const std::string refresh = drive.issue_refresh_token();
    const std::string form = "client_id=" + drive.account().client_id +
                             "&client_secret=" + drive.account().client_secret + "&refresh_token=" + refresh +
                             "&grant_type=refresh_token";
    auto token = client.Post("/token", form, "application/x-www-form-urlencoded");
    ASSERT_EQ(token->status, 200);
    const std::string access = nlohmann::json::parse(token->body)["access_token"];
    const httplib::Headers bearer = {{"Authorization", "Bearer " + access}};

    const std::string folder = drive.add_folder("box", "root");
    auto session = client.Post("/upload/drive/v3/files?uploadType=resumable", bearer,
                               R"({"name":"big.bin","parents":[")" + folder + "\"]}", "application/json");
    ASSERT_EQ(session->status, 200);
    const std::string location = session->get_header_value("Location");
    const std::string target = location.substr(location.find("/upload/"));
    auto put = client.Put(target.c_str(), bearer, "payload", "application/octet-stream");
    ASSERT_EQ(put->status, 200);
    const auto stored = drive.children_named(folder, "big.bin");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, "payload");

    drive.expire_access_tokens();
    EXPECT_EQ(client.Get(("/drive/v3/files/" + stored[0].id + "?alt=media").c_str(), bearer)->status, 401);
}

}  // namespace
}  // namespace quillmere_testing
