// The Google Drive adaptor against the in-process Drive stand-in over real HTTP on loopback.
#include "core/adapters/storage/google_drive/google_drive_storage_adaptor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/adapters/storage/storage_factory.hpp"
#include "foundation/log/log.hpp"
#include "foundation/url/form.hpp"
#include "testing/google_drive_standin.hpp"
#include "testing/loopback_server.hpp"

namespace quillmere_core::adapters::storage {
namespace {

namespace rs = api_types::remote_storage;
using Bytes = std::vector<std::uint8_t>;
using Standin = quillmere_testing::GoogleDriveStandin;

const foundation::Uuid kStorage = foundation::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value();
// Sixty-four characters of plain text serve as the hash part of a chunk key; the tests never
// derive it from the stored bytes.
const std::string kHash(64, 'c');

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Standin::Injection answer(std::string method, std::string path, int status, std::string body = {},
                          std::map<std::string, std::string> headers = {}, int skip = 0, int times = 1) {
    return {std::move(method), std::move(path), status, std::move(body), std::move(headers), skip, times};
}

// GoogleTest constructs this fixture anew for every test, so folders, tokens, injections and
// recorded requests do not carry over from one test to the next.
class GoogleDriveAdaptorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The capture is installed before any adaptor exists, so lines logged while one is being
        // built are captured too.
        capture_ = foundation::log::install_capture();
        root_ = drive_.add_folder("QuillMere Backups", "root");
        credentials_ = {drive_.account().client_id,   drive_.account().client_secret,
                        drive_.issue_refresh_token(), root_,
                        "108234567890123456789",      "ada@example.com"};
    }

    // Every call makes a separate adaptor with its own access token and empty folder caches. A
    // failed build is reported as a test failure and yields null; the error text is evaluated only
    // in that case, because GoogleTest skips the streamed message when the check holds.
    std::unique_ptr<GoogleDriveStorageAdaptor> adaptor(bool restored = false) {
        auto built = restored ? GoogleDriveStorageAdaptor::create_for_restored_files(credentials_, kStorage,
                                                                                     drive_.endpoints())
                              : GoogleDriveStorageAdaptor::create(credentials_, kStorage, drive_.endpoints());
        EXPECT_TRUE(built) << built.error().to_string();
        return built ? std::move(*built) : nullptr;
    }

    // The folder "quillmere" / {user} below the root, when it exists.
    std::optional<std::string> user_folder(const std::string& user) {
        const auto app = drive_.children_named(root_, "quillmere");
        if (app.empty()) return std::nullopt;
        const auto folder = drive_.children_named(app.front().id, user);
        if (folder.empty()) return std::nullopt;
        return folder.front().id;
    }

    // Counts by the exact path, so searches on "/drive/v3/files" are not mixed with downloads on
    // "/drive/v3/files/{id}" or uploads below "/upload".
    std::size_t count(const std::string& method, const std::string& path) {
        return drive_.requests_to(method, path).size();
    }

    Standin drive_;
    std::shared_ptr<foundation::log::CaptureSink> capture_;
    std::string root_;
    rs::GoogleDriveCredentials credentials_;
};

TEST_F(GoogleDriveAdaptorTest, BuildingFetchesItsOwnAccessToken) {
    auto first = adaptor();
    auto second = adaptor();
    ASSERT_TRUE(first && second);
    const auto token_requests = drive_.requests_to("POST", "/token");
    ASSERT_EQ(token_requests.size(), 2u);
    EXPECT_EQ(token_requests[0].content_type, "application/x-www-form-urlencoded");
    // The fields are compared as one string, so their order matters as well as their values. The
    // refresh token goes through form encoding here because it may hold characters that the
    // encoding changes.
    const std::string expected_body =
        "client_id=" + drive_.account().client_id + "&client_secret=" + drive_.account().client_secret +
        "&refresh_token=" + foundation::url::form_urlencode(credentials_.refresh_token) +
        "&grant_type=refresh_token";
    EXPECT_EQ(token_requests[0].body, expected_body);
    EXPECT_NE(first->get_token(), second->get_token());
    EXPECT_TRUE(first->get_token().starts_with("ya29."));
    EXPECT_EQ(drive_.requests().size(), 2u);  // nothing but the tokens
    // Neither the long-lived credentials nor the fetched token may turn up in a rendered log line.
    for (const auto& record : capture_->captured()) {
        EXPECT_EQ(record.line.find(credentials_.refresh_token), std::string::npos) << record.line;
        EXPECT_EQ(record.line.find(first->get_token()), std::string::npos) << record.line;
        EXPECT_EQ(record.line.find(drive_.account().client_secret), std::string::npos) << record.line;
    }
}

TEST_F(GoogleDriveAdaptorTest, ARevokedRefreshTokenMarksTheStorageWhenBuilt) {
    drive_.revoke_refresh_tokens();
    auto built = GoogleDriveStorageAdaptor::create(credentials_, kStorage, drive_.endpoints());
    ASSERT_FALSE(built);
    // The error carries the id given to create, which is how the caller learns which storage needs
    // a new sign-in. An operation on a finished adaptor reports the same revocation as a plain
    // authentication failure instead.
    EXPECT_EQ(built.error(), AppError::auth_token_expired(kStorage));
    const auto warned =
        capture_->with_message("Google Drive refresh token expired or revoked — marking as AuthTokenExpired");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("storage_id"), kStorage.to_string());
    EXPECT_EQ(capture_->with_message("Google Drive OAuth token refresh failed").size(), 1u);
    // One request in total: a refused refresh token is final and is not tried again.
    EXPECT_EQ(drive_.requests().size(), 1u);
}

TEST_F(GoogleDriveAdaptorTest, OtherTokenFailuresBecomeTheirAppErrors) {
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    // An empty `text` means that the exact wording is not pinned; only the kind and the start of
    // the message are checked. The two 200 rows show that a successful status is not enough: the
    // body must decode and contain an access token.
    const std::vector<Case> cases = {
        {503, "down", "Network error: Google Drive is temporarily unavailable. Try again in a few minutes."},
        {429, "", "Network error: Google Drive is rate limiting requests. Try again in a few minutes."},
        {403, "access blocked",
         "Internal error: Google Drive error: Google Drive token refresh failed (403 Forbidden): access "
         "blocked"},
        {200, R"({"token_type":"Bearer","expires_in":3599})",
         "Internal error: Google Drive error: error decoding response body: missing field `access_token`"},
        {200, "not json", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        drive_.inject(answer("POST", "/token", c.status, c.body));
        auto built = GoogleDriveStorageAdaptor::create(credentials_, kStorage, drive_.endpoints());
        ASSERT_FALSE(built);
        if (!c.text.empty()) {
            EXPECT_EQ(built.error().to_string(), c.text);
        } else {
            EXPECT_EQ(built.error().kind(), AppError::Kind::Internal);
            EXPECT_TRUE(
                built.error().message().starts_with("Google Drive error: error decoding response body"));
        }
    }

    GoogleEndpoints closed = drive_.endpoints();
    quillmere_testing::LoopbackServer gone;
    // Starting and stopping a server gives a loopback address on which nothing listens any more,
    // so the connection fails before any HTTP status exists. Only the copied endpoints are
    // changed.
    gone.start();
    closed.token = gone.url() + "/token";
    gone.stop();
    auto refused = GoogleDriveStorageAdaptor::create(credentials_, kStorage, closed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Network error: temporary Google Drive network failure");
}

TEST_F(GoogleDriveAdaptorTest, FirstUseCreatesTheFoldersAndCachesThem) {
    auto drive = adaptor();
    const ObjectKey key("u1/" + kHash);
    // Even a read-only question creates the missing folder chain, because the folder must be
    // resolved before the file can be searched for. The answer is still false, not an error.
    EXPECT_EQ(drive->exists(key), Result<bool>(false));
    ASSERT_TRUE(user_folder("u1"));
    EXPECT_EQ(count("POST", "/drive/v3/files"), 2u);  // "quillmere", then "u1"
    const auto creates = drive_.requests_to("POST", "/drive/v3/files");
    // The app folder must be created first, since its id becomes the parent of the user folder.
    // The comparison is on text, so the alphabetical order of the JSON keys counts.
    EXPECT_EQ(creates[0].body,
              R"({"mimeType":"application/vnd.google-apps.folder","name":"quillmere","parents":[")" + root_ +
                  "\"]}");
    EXPECT_EQ(creates[0].content_type, "application/json");

    drive_.clear_requests();
    EXPECT_EQ(drive->exists(key), Result<bool>(false));
    const auto searches = drive_.requests();
    // With both folder ids cached, only the file search is left. It asks for the id alone, as
    // exists needs nothing more.
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].param("q"),
              "'" + *user_folder("u1") + "' in parents and name = '" + kHash + "' and trashed = false");
    EXPECT_EQ(searches[0].param("fields"), "files(id)");
    EXPECT_TRUE(searches[0].authorization.starts_with("Bearer ya29."));

    // A new adaptor finds the folders instead of making them again.
    auto again = adaptor();
    drive_.clear_requests();
    EXPECT_EQ(again->exists(key), Result<bool>(false));
    EXPECT_EQ(count("POST", "/drive/v3/files"), 0u);
    // Three searches: the app folder, the user folder and the file. The caches belong to one
    // instance, so a new adaptor has to look the folders up again.
    EXPECT_EQ(drive_.requests().size(), 3u);
}

TEST_F(GoogleDriveAdaptorTest, PutCreatesOnceThenReplacesTheContent) {
    auto drive = adaptor();
    const ObjectKey key("u1/" + kHash);
    // 3 MiB and 17 bytes, so the size is not a round block size. The shifted term keeps the
    // pattern from repeating every 256 bytes: index 0 gives 0 and index 256 gives 2, so a lost or
    // swapped block would show in the comparison.
    Bytes binary(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
    ASSERT_TRUE(drive->put(key, binary));
    const auto uploads = drive_.requests_to("POST", "/upload/drive/v3/files");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].param("uploadType"), "multipart");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(uploads[0].content_type.starts_with(prefix));
    const std::string boundary = uploads[0].content_type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 67u);
    ASSERT_EQ(uploads[0].parts.size(), 2u);
    // The order of the two parts is left open, so they are picked by name.
    const auto& meta = uploads[0].parts[0].name == "metadata" ? uploads[0].parts[0] : uploads[0].parts[1];
    const auto& file = uploads[0].parts[0].name == "file" ? uploads[0].parts[0] : uploads[0].parts[1];
    EXPECT_EQ(meta.content, R"({"name":")" + kHash + R"(","parents":[")" + *user_folder("u1") + "\"]}");
    EXPECT_EQ(meta.content_type, "application/json");
    EXPECT_EQ(file.content_type, "application/octet-stream");
    EXPECT_EQ(file.filename, "");
    EXPECT_EQ(file.content.size(), binary.size());
    // The stated length is the body's: the boundary lines, both parts' headers and contents.
    const std::size_t part_headers =
        std::string("Content-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json")
            .size() +
        std::string("Content-Disposition: form-data; name=\"file\"\r\nContent-Type: application/octet-stream")
            .size();
    // Each part costs its boundary line (2 dashes and CRLF), the blank line after the headers (two
    // CRLFs) and a closing CRLF, which is the boundary plus 10 bytes. The final line is the
    // boundary plus 6. With 67 characters that makes 2 * 77 + 73 = 227 bytes besides part headers
    // and contents.
    EXPECT_EQ(uploads[0].content_length, std::to_string(meta.content.size() + binary.size() + part_headers +
                                                        2 * (boundary.size() + 10) + boundary.size() + 6));
    EXPECT_EQ(drive->get(key), Result<Bytes>(binary));

    ASSERT_TRUE(drive->put(key, bytes("second")));
    const auto updates = drive_.requests();
    // The request log was not cleared since the first put, so the update is found by its method; a
    // create is a POST and never matches.
    const auto patch =
        std::find_if(updates.begin(), updates.end(), [](const auto& r) { return r.method == "PATCH"; });
    ASSERT_NE(patch, updates.end());
    EXPECT_EQ(patch->param("uploadType"), "media");
    EXPECT_EQ(patch->content_type, "application/octet-stream");
    // Drive permits several files of one name in a folder, so a second create would leave two
    // here. The search before each upload is what keeps it at one.
    EXPECT_EQ(drive_.children_named(*user_folder("u1"), kHash).size(), 1u);
    EXPECT_EQ(drive->get(key), Result<Bytes>(bytes("second")));
    // An empty object too.
    ASSERT_TRUE(drive->put(ObjectKey("u1/empty"), {}));
    EXPECT_EQ(drive->get(ObjectKey("u1/empty")), Result<Bytes>(Bytes{}));
}

TEST_F(GoogleDriveAdaptorTest, MissingObjectsAndTheirDeletes) {
    auto drive = adaptor();
    const ObjectKey key("u1/" + kHash);
    // This checks that the call succeeded, not that the object exists: the Result holds false
    // here, yet it tests as true.
    ASSERT_TRUE(drive->exists(key));  // folders in place
    drive_.clear_requests();
    EXPECT_EQ(drive->get(key), Result<Bytes>(fail(AppError::not_found("Google Drive object not found"))));
    EXPECT_EQ(drive_.requests().size(), 1u);  // the search, no download

    ASSERT_TRUE(drive->put(key, bytes("x")));
    // The search still finds the file but its download answers 404, as when another client deletes
    // it in between. The caller sees the same NotFound as for a name that was never there.
    drive_.inject(answer("GET",
                         "/drive/v3/files/" + drive_.children_named(*user_folder("u1"), kHash).front().id,
                         404, R"({"error":{"code":404}})"));
    EXPECT_EQ(drive->get(key).error().to_string(), "Not found: Google Drive object not found");

    drive_.clear_requests();
    EXPECT_TRUE(drive->delete_(ObjectKey("u1/never")));
    EXPECT_EQ(drive_.requests().size(), 1u);
    const std::string id = drive_.children_named(*user_folder("u1"), kHash).front().id;
    drive_.inject(answer("DELETE", "/drive/v3/files/" + id, 404, "{}"));
    EXPECT_TRUE(drive->delete_(key));
    EXPECT_TRUE(drive->delete_(key));
    EXPECT_EQ(drive->exists(key), Result<bool>(false));
}

TEST_F(GoogleDriveAdaptorTest, KeysAreCheckedBeforeAnyRequest) {
    auto drive = adaptor();
    drive_.clear_requests();
    const std::string text =
        "Internal error: Google Drive error: invalid chunk key (expected {user_id}/{hash}): abc";
    EXPECT_EQ(drive->exists(ObjectKey("abc")).error().to_string(), text);
    EXPECT_EQ(drive->get(ObjectKey("abc")).error().to_string(), text);
    EXPECT_EQ(drive->put(ObjectKey("abc"), {}).error().to_string(), text);
    EXPECT_EQ(drive->delete_(ObjectKey("abc")).error().to_string(), text);
    EXPECT_EQ(drive->list(ObjectKey("u1")).error().to_string(),
              "Internal error: Google Drive error: invalid chunk key (expected {user_id}/{hash}): u1");
    // These are refused as Validation, unlike the Internal error for a key that merely lacks a
    // slash. The last one needs its explicit length of 4, since the NUL would otherwise end the
    // literal at "u1/".
    for (const std::string& hostile :
         std::vector<std::string>{"", "/u1/x", "u1/../x", "u1\\x", std::string("u1/\0", 4)}) {
        EXPECT_EQ(drive->put(ObjectKey(hostile), {}).error().kind(), AppError::Kind::Validation);
    }
    EXPECT_TRUE(drive_.requests().empty());

    // The rest of the key, "/" included, is the file name.
    ASSERT_TRUE(drive->put(ObjectKey("u1/a/b"), bytes("ab")));
    EXPECT_EQ(drive_.children_named(*user_folder("u1"), "a/b").size(), 1u);
}

TEST_F(GoogleDriveAdaptorTest, A401IsRetriedOnceAfterOneRefresh) {
    auto drive = adaptor();
    const ObjectKey key("u1/" + kHash);
    // Fills the folder cache, so the coming 401 hits the operation itself and not the folder
    // lookup, which has a retry of its own.
    ASSERT_TRUE(drive->exists(key));
    drive_.expire_access_tokens();
    drive_.clear_requests();
    ASSERT_TRUE(drive->put(key, bytes("resent")));
    EXPECT_EQ(count("POST", "/token"), 1u);
    EXPECT_EQ(capture_->with_message("Google Drive 401 — refreshing access token").size(), 1u);
    // An upload answered 401: the whole attempt again, search first, with the same bytes.
    drive_.clear_requests();
    drive_.inject(answer("POST", "/upload/drive/v3/files", 401, "{}"));
    ASSERT_TRUE(drive->put(ObjectKey("u1/other"), bytes("resent")));
    const auto uploads = drive_.requests_to("POST", "/upload/drive/v3/files");
    // The sequence is search, upload (401), token, search, upload. Running the search again
    // matters because the attempt is repeated as a whole, and the data must still be intact for
    // the second upload.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(count("GET", "/drive/v3/files"), 2u);
    EXPECT_EQ(count("POST", "/token"), 1u);
    ASSERT_EQ(uploads[1].parts.size(), 2u);
    EXPECT_TRUE(uploads[1].parts[0].content == "resent" || uploads[1].parts[1].content == "resent");
    EXPECT_EQ(drive_.children_named(*user_folder("u1"), "other").size(), 1u);
    EXPECT_EQ(drive->get(key), Result<Bytes>(bytes("resent")));

    // A second 401 is the answer.
    drive_.inject(answer("GET", "/drive/v3/files", 401, "{}", {}, 0, 2));
    EXPECT_EQ(drive->exists(key).error().to_string(),
              "Permission denied: Google Drive authentication failed (token expired or revoked)");
    // A refresh token revoked meanwhile: the operation's refresh fails, without marking the storage.
    drive_.expire_access_tokens();
    drive_.revoke_refresh_tokens();
    EXPECT_EQ(drive->exists(key).error().to_string(),
              "Permission denied: Google Drive authentication failed (token expired or revoked)");
}

TEST_F(GoogleDriveAdaptorTest, A401WhileResolvingFoldersHasItsOwnRetry) {
    // This adaptor has no cached folders, so the first request to meet the expired token is the
    // search for the app folder.
    auto drive = adaptor();
    drive_.expire_access_tokens();
    EXPECT_EQ(drive->exists(ObjectKey("u1/" + kHash)), Result<bool>(false));
    EXPECT_EQ(capture_->with_message("Google Drive 401 resolving user folder — refreshing token").size(), 1u);
    // One request from building the adaptor and one from the refresh.
    EXPECT_EQ(count("POST", "/token"), 2u);

    auto other = adaptor();
    // A new adaptor and a new user make the folder search the first call. Both of its tries get
    // 401; the failure is then returned, as another round would have found normal answers and
    // succeeded.
    drive_.inject(answer("GET", "/drive/v3/files", 401, "{}", {}, 0, 2));
    EXPECT_EQ(other->exists(ObjectKey("u2/" + kHash)).error().kind(), AppError::Kind::PermissionDenied);
}

TEST_F(GoogleDriveAdaptorTest, ListReadsEveryPageOfTheUserFolder) {
    auto drive = adaptor();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(drive->put(ObjectKey("u1/obj" + std::to_string(i)), bytes("x")));
    const std::string folder = *user_folder("u1");
    // Neither the subfolder nor the trashed file may be listed. The answer asks only for id and
    // name, which cannot tell them from ordinary files, so the query has to leave them out.
    drive_.add_folder("sub", folder);
    drive_.trash(drive_.add_file("trashed", folder));
    drive_.set_page_cap(2);
    drive_.clear_requests();
    const std::vector<std::string> expected = {"obj0", "obj1", "obj2", "obj3", "obj4"};
    for (const char* prefix : {"u1/", "u1/xyz"}) {
        auto listed = drive->list(ObjectKey(prefix));
        ASSERT_TRUE(listed) << listed.error();
        std::vector<std::string> names;
        for (const auto& k : *listed) names.push_back(k.as_str());
        EXPECT_EQ(names, expected) << prefix;
    }
    const auto pages = drive_.requests_to("GET", "/drive/v3/files");
    // Five files at two per page take three requests, and both prefixes run a full listing, which
    // makes six.
    ASSERT_EQ(pages.size(), 6u);
    EXPECT_EQ(pages[0].param("pageSize"), "1000");
    EXPECT_EQ(pages[0].param("fields"), "nextPageToken,files(id,name)");
    EXPECT_FALSE(pages[0].params.contains("pageToken"));
    EXPECT_EQ(pages[1].param("pageToken"), "p2");

    // Two pages pass and the third fails. The whole listing fails with it, so a caller never
    // mistakes the first pages for the complete set.
    drive_.inject(answer("GET", "/drive/v3/files", 500, "", {}, 2));
    EXPECT_EQ(drive->list(ObjectKey("u1/")).error().to_string(),
              "Network error: Google Drive is temporarily unavailable. Try again in a few minutes.");
    drive_.inject(
        answer("GET", "/drive/v3/files", 200, R"({"files":[{"id":"a1","name":"only"}],"nextPageToken":""})"));
    EXPECT_EQ(drive->list(ObjectKey("u1/")), Result<std::vector<ObjectKey>>(std::vector{ObjectKey("only")}));
}

// Found by fuzzing: a next-page token that comes again was followed for ever.
TEST_F(GoogleDriveAdaptorTest, AListingStopsOnARepeatedPageToken) {
    auto drive = adaptor();
    ASSERT_TRUE(drive->put(ObjectKey("u1/obj"), bytes("x")));
    drive_.clear_requests();
    // The folders are known from the put; every page of the listing points at the same next page.
    drive_.inject(answer("GET", "/drive/v3/files", 200,
                         R"({"files":[{"id":"a1","name":"again"}],"nextPageToken":"p7"})", {}, 0, 3));
    auto listed = drive->list(ObjectKey("u1/"));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), AppError::Kind::Internal);
    EXPECT_NE(listed.error().to_string().find("repeated a page token"), std::string::npos)
        << listed.error().to_string();
    // The first page names p7, and the page fetched with p7 names it again, which ends the listing
    // with an error. The third injected answer stays unused.
    EXPECT_EQ(drive_.requests_to("GET", "/drive/v3/files").size(), 2u);
}

TEST_F(GoogleDriveAdaptorTest, TheFirstOfTwoFoldersOfOneNameIsUsed) {
    // Drive allows two folders of the same name under one parent, so the adaptor must settle on
    // one; otherwise chunks of one user could be spread over both.
    const std::string first = drive_.add_folder("quillmere", root_);
    const std::string second = drive_.add_folder("quillmere", root_);
    auto drive = adaptor();
    ASSERT_TRUE(drive->put(ObjectKey("u1/" + kHash), bytes("x")));
    EXPECT_EQ(drive_.children_named(first, "u1").size(), 1u);
    EXPECT_TRUE(drive_.children_named(second, "u1").empty());
}

TEST_F(GoogleDriveAdaptorTest, AnswersNeverSteerRequestsElsewhere) {
    auto drive = adaptor();
    const ObjectKey key("u1/" + kHash);
    ASSERT_TRUE(drive->put(key, bytes("x")));

    // A redirect is not followed, so the bearer token never reaches the other host.
    quillmere_testing::LoopbackServer elsewhere;
    int seen = 0;
    elsewhere.http().Get(".*", [&](const httplib::Request&, httplib::Response&) { ++seen; });
    elsewhere.start();
    // With redirects off, the 307 is just another status outside 2xx and becomes an error of the
    // failed search.
    drive_.inject(
        answer("GET", "/drive/v3/files", 307, "", {{"Location", elsewhere.url() + "/drive/v3/files"}}));
    EXPECT_EQ(
        drive->get(key).error().to_string(),
        "Internal error: Google Drive error: Google Drive file search failed (307 Temporary Redirect).");
    EXPECT_EQ(seen, 0);

    // A file id that is not a Drive id never enters an address.
    drive_.inject(answer("GET", "/drive/v3/files", 200, R"({"files":[{"id":"../../o/oauth2/v2/auth"}]})"));
    // Clearing drops the recorded requests only; the answer injected above stays in place. The
    // count of one below shows that the bad id was refused before a download was sent.
    drive_.clear_requests();
    EXPECT_EQ(drive->get(key).error().to_string(),
              "Internal error: Google Drive error: invalid Drive file id in answer");
    EXPECT_EQ(drive_.requests().size(), 1u);

    // A search answer that does not decode.
    drive_.inject(answer("GET", "/drive/v3/files", 200, R"({"files":[{"name":"no id"}]})"));
    EXPECT_EQ(drive->exists(key).error().to_string(),
              "Internal error: Google Drive error: error decoding response body: missing field `id`");
}

TEST_F(GoogleDriveAdaptorTest, RestoredFilesLiveInAFolderChain) {
    auto drive = adaptor(true);
    ASSERT_TRUE(drive->restored_files_mode());
    const ObjectKey key("quillmere-restored/u1/docs/2024/report.pdf");
    ASSERT_TRUE(drive->put(key, bytes("pdf")));
    const auto top = drive_.children_named(root_, "quillmere-restored");
    ASSERT_EQ(top.size(), 1u);
    const auto user = drive_.children_named(top[0].id, "u1");
    ASSERT_EQ(user.size(), 1u);
    const auto docs = drive_.children_named(user[0].id, "docs");
    ASSERT_EQ(docs.size(), 1u);
    const auto year = drive_.children_named(docs[0].id, "2024");
    ASSERT_EQ(year.size(), 1u);
    EXPECT_EQ(drive_.children_named(year[0].id, "report.pdf").front().content, "pdf");
    EXPECT_TRUE(drive_.children_named(root_, "quillmere").empty());

    // No cache: every call walks the chain again, with searches only once it exists.
    drive_.clear_requests();
    EXPECT_EQ(drive->exists(key), Result<bool>(true));
    // One search for each folder (quillmere-restored, u1, docs, 2024) and one for report.pdf.
    EXPECT_EQ(count("GET", "/drive/v3/files"), 5u);
    EXPECT_EQ(count("POST", "/drive/v3/files"), 0u);

    // A 401 on the third search: one refresh, a second walk from the root that creates nothing.
    drive_.clear_requests();
    // Two searches succeed before the 401, so the walk is interrupted halfway. Starting over from
    // the root is harmless because existing folders are found, not created.
    drive_.inject(answer("GET", "/drive/v3/files", 401, "{}", {}, 2));
    EXPECT_EQ(drive->get(key), Result<Bytes>(bytes("pdf")));
    EXPECT_EQ(capture_->with_message("Google Drive 401 resolving restored folder — refreshing token").size(),
              1u);
    EXPECT_EQ(count("POST", "/token"), 1u);
    EXPECT_EQ(count("POST", "/drive/v3/files"), 0u);

    // A name with a single quote is escaped in the query and found exactly.
    const ObjectKey quoted("quillmere-restored/u1/it's here.txt");
    ASSERT_TRUE(drive->put(quoted, bytes("q")));
    EXPECT_EQ(drive->get(quoted), Result<Bytes>(bytes("q")));
    const auto searches = drive_.requests_to("GET", "/drive/v3/files");
    // The last request on this path is the file search of the get, since the download goes to a
    // path with the id. After C++ unescaping the query contains it\'s, with one backslash before
    // the quote.
    EXPECT_NE(searches.back().param("q").find("name = 'it\\'s here.txt'"), std::string::npos);
    EXPECT_EQ(drive_query_literal("a\\b'c"), "a\\\\b\\'c");
}

TEST_F(GoogleDriveAdaptorTest, RestoredFileKeysAreCheckedBeforeAnyRequest) {
    auto drive = adaptor(true);
    drive_.clear_requests();
    // In turn: no user segment, a wrong first folder, a different letter case, and a chunk key
    // given to an adaptor in restored-files mode.
    for (const std::string& key : std::vector<std::string>{"quillmere-restored/a.txt", "restored/u1/a.txt",
                                                           "Quillmere-restored/u1/a.txt", "u1/" + kHash}) {
        const auto outcome = drive->put(ObjectKey(key), bytes("x"));
        ASSERT_FALSE(outcome) << key;
        EXPECT_EQ(outcome.error().to_string(),
                  "Internal error: Google Drive error: invalid restored file key (expected "
                  "quillmere-restored/{user_id}/...): " +
                      key);
    }
    EXPECT_TRUE(drive_.requests().empty());
}

TEST_F(GoogleDriveAdaptorTest, TheWebAddressOfARestoredFile) {
    auto restored = adaptor(true);
    const ObjectKey key("quillmere-restored/u1/a.txt");
    ASSERT_TRUE(restored->put(key, bytes("a")));
    // The address is asked from an adaptor in chunk mode: this method reads the key as a
    // restored-file key whatever the mode.
    auto drive = adaptor();
    const auto url = drive->web_url_for_restored_file(key);
    ASSERT_TRUE(url) << url.error().debug();
    EXPECT_TRUE(url->starts_with("https://drive.google.com/file/d/"));
    EXPECT_EQ(drive_.requests_to("GET", "/drive/v3/files").back().param("fields"), "files(id, webViewLink)");

    const auto top = drive_.children_named(root_, "quillmere-restored").front();
    const auto user = drive_.children_named(top.id, "u1").front();
    // The file is still found, but the answer lacks the link. That is reported as an error of its
    // own and not as a missing object.
    drive_.drop_web_view_link(drive_.children_named(user.id, "a.txt").front().id);
    EXPECT_EQ(drive->web_url_for_restored_file(key).error().to_app_error().to_string(),
              "Internal error: Google Drive error: Google Drive did not return a webViewLink");

    // Its folders deleted: they are made again, and the file is not found.
    drive_.remove(top.id);
    EXPECT_EQ(drive->web_url_for_restored_file(key).error().to_app_error().to_string(),
              "Not found: Google Drive object not found");
    EXPECT_EQ(drive_.children_named(root_, "quillmere-restored").size(), 1u);
    EXPECT_EQ(
        drive->web_url_for_restored_file(ObjectKey("quillmere-restored/a.txt")).error().to_app_error().kind(),
        AppError::Kind::Internal);
}

TEST_F(GoogleDriveAdaptorTest, TheFactoryBuildsEitherMode) {
    quillmere_core::adapters::storage::StorageFactoryOptions options;
    options.google = drive_.endpoints();
    for (bool restored : {false, true}) {
        auto port =
            quillmere_core::adapters::storage::create_storage_port(credentials_, kStorage, restored, options);
        ASSERT_TRUE(port) << port.error().to_string();
        // The factory returns the general port, so the cast is needed to confirm the concrete type
        // and read its mode.
        auto* google = dynamic_cast<GoogleDriveStorageAdaptor*>(port->get());
        ASSERT_NE(google, nullptr);
        EXPECT_EQ(google->restored_files_mode(), restored);
    }
    drive_.revoke_refresh_tokens();
    // A different id from the fixture's shows that the error names the storage passed to the
    // factory.
    const auto other = foundation::Uuid::new_v4();
    auto refused = quillmere_core::adapters::storage::create_storage_port(credentials_, other, true, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::auth_token_expired(other));
}

}  // namespace
}  // namespace quillmere_core::adapters::storage
