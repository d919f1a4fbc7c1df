#include "core/adapters/storage/onedrive/onedrive_storage_adaptor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log/log.hpp"
#include "testing/graph_drive_standin.hpp"

namespace quillmere_core::adapters::storage {
namespace {

using api_types::remote_storage::OneDriveCredentials;
using ports::ObjectKey;
using quillmere_testing::GraphDriveStandin;

// Comes back in the AuthTokenExpired error and in the storage_id field of its warning, which is
// how a rejected token is tied to a storage.
const foundation::Uuid kStorageId = *foundation::Uuid::parse("7d6f0f0e-2b1c-4f5e-9a3b-1c2d3e4f5a6b");

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

class OneDriveAdaptorTest : public ::testing::Test {
  protected:
    // The capture goes in before any adaptor exists, so records written during construction are
    // caught too. The token registered here must be the one credentials() hands out, or each
    // construction would be rejected.
    void SetUp() override {
        capture_ = foundation::log::install_capture();
        drive_.add_refresh_token("rt-1");
    }

    // The slashes go on the end of both base addresses, so a test can show that trailing slashes
    // do not change the result.
    OneDriveEndpoints endpoints(const std::string& slashes = "") const {
        return {drive_.graph_base() + slashes, drive_.origin() + slashes};
    }
    // An empty tenant is the default, for which the adaptor uses the "common" path segment. The
    // two optional fields stay unset.
    OneDriveCredentials credentials(std::string tenant = "") const {
        return {"client-1", std::move(tenant), "rt-1", std::nullopt, std::nullopt};
    }
    // Each call sends one token request of its own, so a test that counts requests must take its
    // baseline after this.
    OneDriveStorageAdaptor adaptor(bool restored = false) {
        auto built = restored ? OneDriveStorageAdaptor::create_for_restored_files(credentials(), kStorageId,
                                                                                  endpoints())
                              : OneDriveStorageAdaptor::create(credentials(), kStorageId, endpoints());
        EXPECT_TRUE(built) << built.error();
        return std::move(*built);
    }
    std::size_t warnings(std::string_view message) const { return capture_->with_message(message).size(); }

    GraphDriveStandin drive_;
    std::shared_ptr<foundation::log::CaptureSink> capture_;
};

// The tenant is trimmed, a blank one becomes "common", and what remains is percent-encoded as a
// single path segment: "a/b c" arrives as "a%2Fb%20c", so a slash in it cannot add a path level.
TEST_F(OneDriveAdaptorTest, ConstructionRefreshesOnceWithTheStoredRegistration) {
    struct Case {
        std::string tenant;
        std::string slashes;
        std::string segment;
    };
    for (const Case& c : {Case{"", "", "common"}, Case{" \t ", "//", "common"},
                          Case{" contoso ", "/", "contoso"}, Case{"a/b c", "", "a%2Fb%20c"}}) {
        const std::size_t before = drive_.token_requests();
        auto built = OneDriveStorageAdaptor::create(credentials(c.tenant), kStorageId, endpoints(c.slashes));
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(drive_.token_requests(), before + 1);
        EXPECT_EQ(drive_.last_token_tenant_segment(), c.segment);
    }
    using Form = std::vector<std::pair<std::string, std::string>>;
    // The form is compared as an ordered list, so this pins the field order as well as the values,
    // and shows that the unset optional credentials add no field.
    EXPECT_EQ(drive_.last_token_form(),
              (Form{{"client_id", "client-1"},
                    {"refresh_token", "rt-1"},
                    {"grant_type", "refresh_token"},
                    {"scope", "openid profile email offline_access Files.ReadWrite.AppFolder"}}));
    // The last request in the log is the token request, because construction makes no Graph call
    // after it. It carries no Authorization header: the refresh token in the form is the
    // credential.
    const auto token_request = drive_.requests().back();
    EXPECT_FALSE(token_request.authorization);
    EXPECT_EQ(token_request.content_type, "application/x-www-form-urlencoded");
    // The search covers the whole rendered line, so a token would be found in whichever field it
    // had slipped into.
    for (const auto& record : capture_->captured()) {
        EXPECT_EQ(record.line.find("rt-1"), std::string::npos) << record.line;
        EXPECT_EQ(record.line.find("access-"), std::string::npos) << record.line;
    }
}

// The rejection leaves two records, one specific to the dead refresh token with the storage id and
// one for the failed refresh in general, each exactly once.
TEST_F(OneDriveAdaptorTest, ARejectedRefreshTokenAtConstructionIsAuthTokenExpired) {
    drive_.revoke_refresh_tokens();
    auto built = OneDriveStorageAdaptor::create(credentials(), kStorageId, endpoints());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), AppError::auth_token_expired(kStorageId));
    const auto warned = capture_->with_message("Microsoft OneDrive refresh token expired or revoked");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("storage_id"), kStorageId.to_string());
    EXPECT_EQ(capture_->with_message("Microsoft OneDrive OAuth token refresh failed").size(), 1u);
}

// Three failures that must not be taken for an expired login: a 503 is a Network error, a 200
// without an access token is Internal, and an unreachable host is a temporary network failure.
TEST_F(OneDriveAdaptorTest, OtherTokenFailuresAtConstruction) {
    drive_.inject("POST", "/oauth2/v2.0/token", 503, "busy");
    auto unavailable = OneDriveStorageAdaptor::create(credentials(), kStorageId, endpoints());
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().kind(), AppError::Kind::Network);

    drive_.inject("POST", "/oauth2/v2.0/token", 200, R"({"token_type":"Bearer"})");
    auto undecodable = OneDriveStorageAdaptor::create(credentials(), kStorageId, endpoints());
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().kind(), AppError::Kind::Internal);

    // Plain http passes the address check here because the host is loopback, so the failure comes
    // from the connection and not from validation.
    auto nobody = OneDriveStorageAdaptor::create(credentials(), kStorageId,
                                                 {"http://127.0.0.1:1/v1.0", "http://127.0.0.1:1"});
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().message(), "temporary Microsoft OneDrive network failure");
}

// Each case pairs one unacceptable address with a good one, so both addresses are shown to be
// checked. The unchanged token count proves that the refusal comes before the refresh token is
// sent anywhere.
TEST_F(OneDriveAdaptorTest, ServiceAddressesMustBeHttpsOffLoopback) {
    for (const OneDriveEndpoints& e : {OneDriveEndpoints{"http://graph.example/v1.0", drive_.origin()},
                                       OneDriveEndpoints{drive_.graph_base(), "http://login.example"}}) {
        const std::size_t before = drive_.token_requests();
        auto built = OneDriveStorageAdaptor::create(credentials(), kStorageId, e);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind(), AppError::Kind::Validation);
        EXPECT_EQ(drive_.token_requests(), before);
    }
}

TEST_F(OneDriveAdaptorTest, ObjectsRoundTripInTheApplicationFolder) {
    auto port = adaptor();
    const ObjectKey key("u1/0a1b");
    EXPECT_EQ(*port.exists(key), false);
    ASSERT_TRUE(port.put(key, bytes("first")));
    ASSERT_TRUE(port.put(key, bytes("second")));  // an existing item is replaced
    EXPECT_EQ(drive_.files().at("quillmere/u1/0a1b"), bytes("second"));
    EXPECT_EQ(*port.exists(key), true);
    // Drops the construction, exists and put traffic, so that the two requests of the get below
    // sit at positions 0 and 1.
    drive_.clear_requests();
    EXPECT_EQ(*port.get(key), bytes("second"));
    // The content answer redirects to a pre-authenticated address, which gets no bearer token.
    const auto log = drive_.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].authorization);
    EXPECT_EQ(log[1].target.rfind("/_download/", 0), 0u);
    EXPECT_FALSE(log[1].authorization);

    ASSERT_TRUE(port.delete_(key));
    ASSERT_TRUE(port.delete_(key));  // a missing object deletes fine
    EXPECT_TRUE(drive_.files().empty());
    auto missing = port.get(key);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Not found: Microsoft OneDrive object not found");
}

// A chunk key has exactly two non-empty segments. "a/b/c" has one too many, "u1" one too few, and
// "u1/" an empty second one; each is refused with its own message before a request is built.
TEST_F(OneDriveAdaptorTest, RefusedKeysSendNothing) {
    auto port = adaptor();
    // Construction has already sent a token request, which would otherwise break the final check
    // that nothing was sent.
    drive_.clear_requests();
    const ObjectKey key("a/b/c");
    const AppError expected = AppError::internal(
        "Microsoft OneDrive error: invalid OneDrive object key `a/b/c`: too many path segments");
    EXPECT_EQ(port.put(key, bytes("x")).error().to_string(), expected.to_string());
    EXPECT_EQ(port.get(key).error().to_string(), expected.to_string());
    EXPECT_EQ(port.delete_(key).error().to_string(), expected.to_string());
    EXPECT_EQ(port.exists(key).error().to_string(), expected.to_string());
    EXPECT_EQ(port.list(ObjectKey("u1")).error().message(),
              "Microsoft OneDrive error: invalid OneDrive object key `u1`: expected {user_id}/{hash}");
    EXPECT_EQ(port.list(ObjectKey("u1/")).error().message(),
              "Microsoft OneDrive error: invalid OneDrive object key `u1/`: empty path segment");
    EXPECT_TRUE(drive_.requests().empty());
}

TEST_F(OneDriveAdaptorTest, AGraph401RefreshesOnceAndRetriesOnce) {
    auto port = adaptor();
    drive_.put_file("quillmere/u1/h", bytes("x"));
    // Rotation starts only after the adaptor was built with "rt-1", so the first refresh below
    // still sends "rt-1" and receives a different token in return.
    drive_.set_rotate_refresh_tokens(true);
    drive_.expire_access_tokens();
    const std::size_t before = drive_.token_requests();
    EXPECT_EQ(*port.exists(ObjectKey("u1/h")), true);
    EXPECT_EQ(drive_.token_requests(), before + 1);
    EXPECT_EQ(warnings("Microsoft OneDrive 401 \u2014 refreshing access token"), 1u);

    // The rotated refresh token is the one used from now on.
    drive_.expire_access_tokens();
    EXPECT_EQ(*port.exists(ObjectKey("u1/h")), true);
    // Starting from false makes the test fail as well if the form holds no refresh_token field at
    // all.
    bool used_rotated = false;
    for (const auto& [name, value] : drive_.last_token_form()) {
        if (name == "refresh_token") used_rotated = value != "rt-1";
    }
    EXPECT_TRUE(used_rotated);

    // A second 401 is final.
    drive_.inject("GET", "/u1/h", 401, "");
    drive_.inject("GET", "/u1/h", 401, "");
    const std::size_t again = drive_.token_requests();
    auto refused = port.exists(ObjectKey("u1/h"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Permission denied: Microsoft OneDrive authentication failed");
    EXPECT_EQ(drive_.token_requests(), again + 1);

    // A refresh token rejected inside an operation is PermissionDenied, not AuthTokenExpired.
    drive_.revoke_refresh_tokens();
    // Cleared so that the zero count below speaks for this call alone. Construction does write
    // that warning, whereas an operation must not.
    capture_->clear();
    auto revoked = port.exists(ObjectKey("u1/h"));
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().kind(), AppError::Kind::PermissionDenied);
    EXPECT_EQ(warnings("Microsoft OneDrive refresh token expired or revoked"), 0u);
}

// Each failure is injected once and the file does not exist, so a silent retry would show: exists
// would return false, get would report NotFound and put would succeed. The unchanged token count
// at the end shows that only a 401 leads to a refresh.
TEST_F(OneDriveAdaptorTest, FailedAnswersAreNotRetried) {
    auto port = adaptor();
    drive_.inject("GET", "/u1/h", 403, R"({"error":"denied"})");
    const std::size_t before = drive_.token_requests();
    auto denied = port.exists(ObjectKey("u1/h"));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind(), AppError::Kind::Internal);
    const auto warned = capture_->with_message("Microsoft OneDrive request failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("context"), "file metadata lookup");

    drive_.inject("GET", "/u1/h:/content", 503, "down");
    auto unavailable = port.get(ObjectKey("u1/h"));
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().kind(), AppError::Kind::Network);

    // A conflict is Internal, unlike the 503 above, which counts as a Network error.
    drive_.inject("PUT", "/u1/h:/content", 409, "conflict");
    EXPECT_EQ(port.put(ObjectKey("u1/h"), bytes("x")).error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(drive_.token_requests(), before);
}

TEST_F(OneDriveAdaptorTest, ListingFollowsPagesOnTheGraphOrigin) {
    auto port = adaptor();
    for (const char* name : {"a", "b", "c"})
        drive_.put_file(std::string("quillmere/u 1/") + name, bytes("x"));
    // Three files at two per page make two pages: "a" and "b", then "c".
    drive_.set_page_size(2);
    const std::vector<ObjectKey> all{ObjectKey("u 1/a"), ObjectKey("u 1/b"), ObjectKey("u 1/c")};
    // Only the user segment of the prefix matters; the name after the slash need not exist and
    // does not filter. The space is encoded in the request address but returns unencoded in the
    // listed keys.
    EXPECT_EQ(*port.list(ObjectKey("u 1/ignored")), all);
    EXPECT_NE(drive_.requests().back().target.find("/quillmere/u%201:/children"), std::string::npos);

    // A 404 on a later page ends the listing without an error and keeps what earlier pages gave,
    // here "a" and "b".
    drive_.inject("GET", "$skiptoken", 404, "");
    EXPECT_EQ(*port.list(ObjectKey("u 1/x")),
              (std::vector<ObjectKey>{ObjectKey("u 1/a"), ObjectKey("u 1/b")}));

    // A 401 on the second page lists again from the first page, keeping nothing of the failed attempt.
    drive_.inject("GET", "$skiptoken", 401, "");
    // Entries kept from the failed attempt would show up as duplicates: a, b, a, b, c.
    EXPECT_EQ(*port.list(ObjectKey("u 1/x")), all);

    // A user without a folder has an empty listing, not a NotFound error.
    EXPECT_TRUE(port.list(ObjectKey("nobody/x"))->empty());

    drive_.inject("GET", ":/children", 200, "not json");
    EXPECT_EQ(port.list(ObjectKey("u 1/x")).error().kind(), AppError::Kind::Internal);

    // A page without a "value" array counts as empty, and a null next link ends the listing just
    // as an absent one does.
    drive_.inject("GET", ":/children", 200, R"({"@odata.nextLink":null})");
    EXPECT_TRUE(port.list(ObjectKey("u 1/x"))->empty());
}

// Found by fuzzing: a next-page link that comes again was followed for ever.
TEST_F(OneDriveAdaptorTest, AListingStopsOnARepeatedNextLink) {
    auto port = adaptor();
    const std::string loop = drive_.graph_base() + "/loop?$skiptoken=7";
    const std::string page = R"({"value":[{"name":"a"}],"@odata.nextLink":")" + loop + R"("})";
    drive_.inject("GET", ":/children", 200, page);
    // More copies than should be used, so that a listing that kept following the link would get
    // the same page again and raise the count below.
    for (int i = 0; i < 3; ++i) drive_.inject("GET", "/loop", 200, page);
    auto listed = port.list(ObjectKey("u1/x"));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), AppError::Kind::Internal);
    EXPECT_NE(listed.error().message().find("repeated a next-page link"), std::string::npos)
        << listed.error().message();
    // The link is followed once, because it is new on the first page. The page behind it names the
    // same link again, and the listing fails there without a second request.
    std::size_t loops = 0;
    for (const auto& request : drive_.requests()) loops += request.target.find("/loop") != std::string::npos;
    EXPECT_EQ(loops, 1u);
}

TEST_F(OneDriveAdaptorTest, AListingPageElsewhereNeverGetsTheToken) {
    auto port = adaptor();
    GraphDriveStandin elsewhere;
    drive_.inject("GET", ":/children", 200,
                  R"({"value":[{"name":"a"}],"@odata.nextLink":")" + elsewhere.graph_base() + R"(/next"})");
    auto listed = port.list(ObjectKey("u1/x"));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), AppError::Kind::Internal);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(OneDriveAdaptorTest, ADownloadRedirectElsewhereOverPlainHttpIsRefused) {
    auto port = adaptor();
    GraphDriveStandin elsewhere;
    drive_.inject(
        {"GET", ":/content", 302, "", "text/plain", {{"Location", elsewhere.origin() + "/_download/x"}}});
    auto got = port.get(ObjectKey("u1/h"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), AppError::Kind::Internal);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(OneDriveAdaptorTest, RestoredFilesAndTheirWebAddress) {
    auto port = adaptor(true);
    // Restored keys may go deeper than two segments. The slashes between segments stay as they are
    // and each segment is encoded, so "report 1.pdf" becomes "report%201.pdf".
    const ObjectKey key("quillmere-restored/u1/docs/report 1.pdf");
    EXPECT_EQ(*port.metadata_url(key),
              drive_.graph_base() + "/me/drive/special/approot:/quillmere-restored/u1/docs/report%201.pdf");
    ASSERT_TRUE(port.put(key, bytes("pdf")));
    EXPECT_EQ(drive_.files().at("quillmere-restored/u1/docs/report 1.pdf"), bytes("pdf"));
    drive_.clear_requests();
    EXPECT_EQ(*port.web_url_for_restored_file(key),
              "https://onedrive.live.com/quillmere-restored/u1/docs/report%201.pdf");
    // The "$" of the query option travels percent-encoded, and only the webUrl field is asked for.
    EXPECT_NE(drive_.requests().back().target.find("?%24select=webUrl"), std::string::npos);

    // The adaptor for restored files turns down a chunk key, so the two key forms cannot be mixed
    // through one adaptor.
    EXPECT_EQ(port.put(ObjectKey("u1/h"), bytes("x")).error().message(),
              "Microsoft OneDrive error: invalid OneDrive object key `u1/h`: expected "
              "quillmere-restored/{user_id}/path");

    // An absent webUrl and a null one give the same error, so a caller never receives an empty
    // address as a success.
    for (const char* body : {R"({"name":"a"})", R"({"webUrl":null})"}) {
        drive_.inject("GET", "select=webUrl", 200, body);
        EXPECT_EQ(port.web_url_for_restored_file(key).error().to_string(),
                  "Internal error: Microsoft OneDrive error: OneDrive did not return a webUrl");
    }
    EXPECT_EQ(port.web_url_for_restored_file(ObjectKey("quillmere-restored/u1/gone")).error().kind(),
              AppError::Kind::NotFound);
}

}  // namespace
}  // namespace quillmere_core::adapters::storage
