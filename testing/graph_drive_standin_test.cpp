// The Graph stand-in's own checks: it refuses what Microsoft's services would, so that a client that
// drops the scope of a token request or the media type of an upload fails here too.
#include "testing/graph_drive_standin.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quillmere_testing {
namespace {

constexpr const char* kScope = "openid+profile+email+offline_access+Files.ReadWrite.AppFolder";

TEST(GraphDriveStandin, TokenRequestsNeedTheScopeAndUploadsTheirMediaType) {
    GraphDriveStandin graph;
    httplib::Client client("127.0.0.1", std::stoi(graph.origin().substr(graph.origin().rfind(':') + 1)));
    graph.add_refresh_token("r1");
    const std::string refresh = "client_id=c&refresh_token=r1&grant_type=refresh_token";
    for (const char* scope : {"", "&scope=openid", "&scope=openid+profile+email+offline_access"})
        EXPECT_EQ(
            client.Post("/common/oauth2/v2.0/token", refresh + scope, "application/x-www-form-urlencoded")
                ->status,
            400)
            << scope;
    auto token = client.Post("/common/oauth2/v2.0/token", refresh + "&scope=" + kScope,
                             "application/x-www-form-urlencoded");
    ASSERT_EQ(token->status, 200);
    const httplib::Headers bearer = {
        {"Authorization", "Bearer " + nlohmann::json::parse(token->body)["access_token"].get<std::string>()}};

    // The code grant names the scope the sign-in page was asked for (the client sends a "+" as "%2B", so the
    // page's address spells its spaces out).
    auto consent = client.Get(
        std::string("/common/oauth2/v2.0/authorize?client_id=c&redirect_uri=http%3A%2F%2F"
                    "localhost%2Fcb&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-"
                    "cM&scope=openid%20profile%20email%20offline_access%20Files.ReadWrite.AppFolder"));
    ASSERT_EQ(consent->status, 302);
    const std::string location = consent->get_header_value("Location");
    const std::string code =
        location.substr(location.find("code=") + 5, location.find('&') - location.find("code=") - 5);
    const std::string exchange = "client_id=c&code=" + code +
                                 "&redirect_uri=http%3A%2F%2Flocalhost%2Fcb&grant_type=authorization_code"
                                 "&code_verifier=dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    EXPECT_EQ(client.Post("/common/oauth2/v2.0/token", exchange, "application/x-www-form-urlencoded")->status,
              400);
    EXPECT_EQ(client
                  .Post("/common/oauth2/v2.0/token", exchange + "&scope=" + kScope,
                        "application/x-www-form-urlencoded")
                  ->status,
              200);

    const char* content = "/v1.0/me/drive/special/approot:/quillmere/u1/h:/content";
    EXPECT_EQ(client.Put(content, bearer, "x", "text/plain")->status, 415);
    EXPECT_TRUE(graph.files().empty());
    EXPECT_EQ(client.Put(content, bearer, "x", "application/octet-stream")->status, 201);
    EXPECT_EQ(graph.files().at("quillmere/u1/h"), std::vector<std::uint8_t>{'x'});
}

}  // namespace
}  // namespace quillmere_testing
