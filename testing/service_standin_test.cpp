// The service stand-in driven over real HTTP with plain requests and raw JSON, so that its answers are
// checked apart from the client's adapters and record types.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/http/http.hpp"
#include "testing/service_standin_launcher.hpp"

namespace quillmere_testing {
namespace {

using foundation::http::Method;
using nlohmann::json;

// Keeps the raw text beside the parsed body: the text goes into failure messages and tells an
// empty answer from a JSON null, which look the same in body.
struct Answer {
    int status = 0;
    std::string text;
    json body;  // null for an empty body
};

// One signed-in user talking to the stand-in.
class Api {
  public:
    Api(const ServiceStandin& standin, const foundation::http::Client& client)
        : standin_(standin), client_(client) {}

    Answer send(Method method, const std::string& path, std::optional<std::string> body) const {
        foundation::http::Request request;
        request.method = method;
        request.url = standin_.url() + path;
        // An empty token leaves the header out altogether, which is how the tests make a call with
        // no credentials, as opposed to one with a wrong token.
        if (!token.empty()) request.headers.set("Authorization", "Bearer " + token, true);
        if (body) {
            request.headers.set("Content-Type", "application/json");
            request.body.assign(body->begin(), body->end());
        }
        auto response = client_.send(request);
        if (!response) throw std::runtime_error("stand-in unreachable: " + response.error().to_string());
        Answer answer{response->status, response->body_text(), nullptr};
        // Parsing an empty string would throw, and several endpoints answer 200 with no text, so
        // body stays null for them.
        if (!answer.text.empty()) answer.body = json::parse(answer.text);
        return answer;
    }

    Answer post(const std::string& path, const json& body) const {
        return send(Method::Post, path, body.dump());
    }
    // A POST with no body at all. The endpoints that take no parameters are called this way, and
    // it also serves to show that an endpoint wanting an object refuses its absence.
    Answer post_bare(const std::string& path) const { return send(Method::Post, path, std::nullopt); }
    Answer get(const std::string& path) const { return send(Method::Get, path, std::nullopt); }

    // The answer's body after checking a 200 status.
    json ok(const Answer& answer) const {
        // EXPECT records the failure and lets the call return its value, which ASSERT could not do
        // in a function with a result. After a wrong status the caller goes on with the error
        // body, so look at the first failure in a test's output; later ones may follow from it.
        EXPECT_EQ(answer.status, 200) << answer.text;
        return answer.body;
    }
    json ok_post(const std::string& path, const json& body) const { return ok(post(path, body)); }

    std::string token;
    std::string user_id;

  private:
    const ServiceStandin& standin_;
    const foundation::http::Client& client_;
};

// Checks the status, the "type" tag and, for the types that carry details, the member under
// "data". The ASSERT leaves this helper and not the calling test, so a test carries on after a
// malformed answer.
void expect_error(const Answer& answer, int status, const std::string& type) {
    EXPECT_EQ(answer.status, status) << answer.text;
    ASSERT_TRUE(answer.body.is_object()) << answer.text;
    EXPECT_EQ(answer.body["type"], type) << answer.text;
    if (type == "Validation" || type == "Conflict") {
        EXPECT_TRUE(answer.body["data"]["message"].is_string()) << answer.text;
    }
    if (type == "NotFound") {
        EXPECT_TRUE(answer.body["data"]["resource"].is_string()) << answer.text;
    }
}

// The wire form of binary values outside sealed records and key texts: a JSON array of numbers,
// one for each byte. bytes(3, 7) is [7,7,7]. The fill makes a value recognisable, and a different
// n gives a wrong length on purpose.
json bytes(std::size_t n, int fill) {
    return json(std::vector<int>(n, fill));
}

// A sealed value in the client's wire form: a 12-byte nonce and 48 bytes of ciphertext and tag.
json sealed(char fill = 'A') {
    // Base64 turns three bytes into four characters, so 12 bytes take 16 characters and 48 bytes
    // take 64, neither with padding. The fill must be a letter of that alphabet; different fills
    // make records that can be told apart after a replacement.
    return {
        {"nonce", std::string(16, fill)}, {"ciphertext", std::string(64, fill)}, {"algorithm", "Aes256Gcm"}};
}

// Gives the text form of the same 32 bytes that bytes(32, fill) gives as an array: hex_of(9) is
// "09" written 32 times, 64 characters. The fill has to lie in 0 to 255, because its two halves
// index the digit table.
std::string hex_of(int fill) {
    static const char* digits = "0123456789abcdef";
    std::string one{digits[fill >> 4], digits[fill & 15]};
    std::string out;
    for (int i = 0; i < 32; ++i) out += one;
    return out;
}

// A user's device, storage and backup configuration, made through the endpoints themselves.
struct Fixture {
    // The configuration refers to the other two ids, so they are made first. Tests copy a Fixture
    // and swap single ids to build mixtures, such as one device with another storage.
    std::string device_id;
    std::string storage_id;
    std::string config_id;
};

class ServiceStandinTest : public ::testing::Test {
  protected:
    // One process and one HTTP client serve the whole suite, so the start-up wait is paid once.
    // What keeps the tests apart is the reset before each of them, not a new process.
    static void SetUpTestSuite() {
        standin_ = std::make_unique<ServiceStandin>();
        client_ = std::make_unique<foundation::http::Client>(*foundation::http::Client::create());
    }
    static void TearDownTestSuite() {
        client_.reset();
        standin_.reset();
    }
    // Each test starts from an emptied service. They count on it: the same account name signs up
    // again and again, and exact list sizes, default settings and an unmoved clock are expected.
    void SetUp() override { standin_->reset(); }

    static const ServiceStandin& standin() { return *standin_; }

    Api anonymous() const { return Api(*standin_, *client_); }

    Api user(const std::string& email) const {
        Api api = anonymous();
        const json signup = api.ok_post("auth/signup", {{"name", "N"}, {"email", email}, {"password", "pw"}});
        api.ok_post("auth/verify-email", {{"email", email}, {"code", standin_->verification_code(email)}});
        const json login = api.ok_post("auth/login", {{"email", email}, {"password", "pw"}});
        api.token = login["access_token"];
        api.user_id = signup["id"];
        return api;
    }

    // Builds storage metadata whose key is the user id, a slash and the hash text, so key and hash
    // agree for one fill. Without encryption the member is left out, not set to null; the tests
    // use that form for an object the client found in storage and did not write itself.
    static json object_meta(const Api& api, int fill, bool with_encryption = true) {
        json meta = {{"key", api.user_id + "/" + hex_of(fill)}, {"hash", hex_of(fill)}};
        if (with_encryption) meta["encryption"] = {{"nonce", bytes(12, fill)}, {"algorithm", "Aes256Gcm"}};
        return {{"ObjectStore", meta}};
    }

    // Two setups for one user need different physical ids, since registering the same one twice is
    // a conflict. Two users may share an id, and the isolation test does so with "machine-1".
    static Fixture setup(const Api& api, const std::string& physical_id = "machine-1") {
        Fixture s;
        s.device_id = api.ok_post(
            "api/local_device/create",
            {{"physical_device_id", physical_id}, {"display_name", "Desk"}, {"platform", "macos"}})["id"];
        s.storage_id = api.ok_post("api/remote_storage/create",
                                   {{"name", "Bucket"}, {"storage_type", "Aws"}, {"config", sealed()}})["id"];
        s.config_id = api.ok_post("api/backup_config/create", config_body(s))["id"];
        return s;
    }

    // A body that is accepted as it stands, so a test can spoil one member and know what the
    // refusal is about. The two exclusion members are present as null because leaving one out is
    // itself refused.
    static json config_body(const Fixture& s) {
        return {{"storage_id", s.storage_id},       {"display_name", "Documents"},
                {"local_device_id", s.device_id},   {"encrypted_source_dir", bytes(20, 1)},
                {"source_dir_nonce", bytes(12, 2)}, {"source_dir_blind_index", bytes(32, 3)},
                {"cleanup_type", "NoCleanup"},      {"encrypted_exclusion_config", nullptr},
                {"exclusion_config_nonce", nullptr}};
    }

    // The path number stands for a file: it fills the sealed name, its nonce and its blind index,
    // so equal numbers mean the same file. The size is 100 times the version, so version 2 has 200
    // bytes and a listing shows which version it took its size from.
    static json version_body(const Fixture& s, int path, std::int64_t version) {
        return {{"backup_config_id", s.config_id},
                {"device_id", s.device_id},
                {"storage_id", s.storage_id},
                {"size", 100 * version},
                {"status", "Uploading"},
                {"local_file_updated_at", "2024-05-01T10:00:00Z"},
                {"version", version},
                {"encrypted_name", bytes(20, path)},
                {"name_nonce", bytes(12, path)},
                {"name_blind_index", bytes(32, path)}};
    }

    // Returns the new version's id, which chunk registrations and bin moves refer to. A repeated
    // path and version for one configuration fails here unless the test has allowed repeats.
    static std::string create_version(const Api& api, const Fixture& s, int path, std::int64_t version) {
        return api.ok_post("api/remote_file_version/create", version_body(s, path, version))["id"];
    }

    // The fill decides the content: it sets the hash as bytes, the same hash as text in the
    // metadata, and a size of 1000 plus the fill. Freed-byte totals therefore name the chunk, 1005
    // being the one with fill 5. The fill must fit in a byte.
    static json chunk_body(const Api& api, const Fixture& s, const std::string& version_id, int index,
                           int fill) {
        return {{"hash", bytes(32, fill)},
                {"size", 1000 + fill},
                {"storage_id", s.storage_id},
                {"remote_file_version_id", version_id},
                {"chunk_index", index},
                {"storage_meta", object_meta(api, fill)},
                {"status_history",
                 json::array({{{"timestamp", "2024-05-01T10:00:01.500Z"}, {"status", "Verified"}}})}};
    }

  private:
    // Static because the suite's set-up and tear-down are static and gtest builds a new fixture
    // object for each test. The pointers stay empty until the set-up, so no process is started
    // merely by loading the program.
    static inline std::unique_ptr<ServiceStandin> standin_;
    static inline std::unique_ptr<foundation::http::Client> client_;
};

// ---- authentication and routing ---------------------------------------------------------------------

TEST_F(ServiceStandinTest, EveryApiEndpointNeedsAValidBearerToken) {
    // Each path is paired with the method it is served under; the second loop would meet a 404 for
    // an unknown endpoint if a path here were misspelt. A new endpoint has to be added by hand to
    // be covered by both loops.
    const std::vector<std::pair<Method, std::string>> endpoints = {
        {Method::Post, "api/encrypted_dek/get"},
        {Method::Post, "api/encrypted_dek/store"},
        {Method::Post, "api/local_device/create"},
        {Method::Post, "api/local_device/get"},
        {Method::Post, "api/local_device/get-or-create"},
        {Method::Post, "api/local_device/list-by-platform"},
        {Method::Post, "api/local_device/list-all"},
        {Method::Post, "api/remote_storage/create"},
        {Method::Post, "api/remote_storage/get"},
        {Method::Post, "api/remote_storage/list"},
        {Method::Post, "api/remote_storage/update_status"},
        {Method::Post, "api/remote_storage/reauth"},
        {Method::Post, "api/backup_config/create"},
        {Method::Post, "api/backup_config/get"},
        {Method::Post, "api/backup_config/list_config_with_storage"},
        {Method::Get, "api/backup_config/list_all"},
        {Method::Post, "api/backup_config/toggle-active"},
        {Method::Post, "api/backup_config/rename"},
        {Method::Post, "api/backup_config/update-cleanup-type"},
        {Method::Post, "api/backup_config/update-exclusions"},
        {Method::Post, "api/backup_job/create"},
        {Method::Post, "api/backup_job/file/create"},
        {Method::Post, "api/backup_job/file/complete"},
        {Method::Post, "api/backup_job/complete"},
        {Method::Post, "api/backup_job/list"},
        {Method::Post, "api/backup_job/detail"},
        {Method::Get, "api/backup_job/latest"},
        {Method::Post, "api/backup_job/resumable"},
        {Method::Post, "api/backup_job/cleanup/log"},
        {Method::Post, "api/backup_job/abandon_stale"},
        {Method::Post, "api/restore_job/create"},
        {Method::Post, "api/restore_job/file/create"},
        {Method::Post, "api/restore_job/file/complete"},
        {Method::Post, "api/restore_job/complete"},
        {Method::Post, "api/restore_job/list"},
        {Method::Post, "api/restore_job/detail"},
        {Method::Get, "api/restore_job/latest"},
        {Method::Post, "api/remote_file_version/create"},
        {Method::Post, "api/remote_file_version/update_status"},
        {Method::Post, "api/remote_file_version/list_backed_up_files"},
        {Method::Post, "api/remote_file_version/list_bin"},
        {Method::Post, "api/remote_file_version/move_to_bin"},
        {Method::Post, "api/remote_file_version/move_all_to_bin"},
        {Method::Post, "api/remote_file_version/restore_from_bin"},
        {Method::Post, "api/chunk/create"},
        {Method::Post, "api/chunk/update-storage-meta"},
        {Method::Post, "api/chunk/version-chunks"},
        {Method::Post, "api/gc/collect"},
        {Method::Post, "api/gc/confirm_chunk_deletions"},
        {Method::Post, "api/gc/list_runs"},
        {Method::Post, "api/gc/run_detail"},
        {Method::Post, "api/gc/retention_settings"},
        {Method::Post, "api/gc/update_retention_settings"},
        {Method::Get, "api/dashboard/stats"},
        {Method::Get, "api/policy/pending"},
        {Method::Post, "api/policy/accept"},
        {Method::Post, "api/policy/skip"},
    };
    Api none = anonymous();
    Api wrong = anonymous();
    wrong.token = "not-a-token";
    // This token is genuine and was valid when issued; expiring the tokens afterwards makes it
    // differ from the made-up one in age, not in form. The account itself stays, so it can sign in
    // again below.
    Api expired = user("ada@example.test");
    standin().expire_tokens();
    for (const auto& [method, path] : endpoints) {
        SCOPED_TRACE(path);
        // POST requests carry an empty object, so the refusal comes from the missing authority and
        // not from a missing body.
        const std::optional<std::string> body =
            method == Method::Get ? std::nullopt : std::optional<std::string>("{}");
        for (const Api* api : {&none, &wrong, &expired}) {
            const Answer answer = api->send(method, path, body);
            EXPECT_EQ(answer.status, 401);
            // The whole body is compared, so the answer may hold nothing besides its type, and the
            // three kinds of bad token cannot be told apart by the caller.
            EXPECT_EQ(answer.body, json({{"type", "Unauthorized"}}));
        }
    }
    // With a fresh sign-in every one of them is served: none answers "unknown endpoint".
    Api ada = anonymous();
    ada.token =
        ada.ok_post("auth/login", {{"email", "ada@example.test"}, {"password", "pw"}})["access_token"];
    for (const auto& [method, path] : endpoints) {
        SCOPED_TRACE(path);
        const Answer answer =
            ada.send(method, path, method == Method::Get ? std::nullopt : std::optional<std::string>("{}"));
        // An empty object lacks the members many endpoints want, so other error statuses are fine
        // here. What counts is that the token was accepted and that a 404, where there is one,
        // speaks of a missing record and not of a missing endpoint.
        EXPECT_NE(answer.status, 401) << answer.text;
        if (answer.status == 404) {
            EXPECT_NE(answer.body["data"]["resource"], "endpoint") << answer.text;
        }
    }
}

TEST_F(ServiceStandinTest, AnAccountSignsInOnlyOnceItHasConfirmedItsAddress) {
    Api api = anonymous();
    const std::string email = "ada@example.test";
    api.ok_post("auth/signup", {{"name", "Ada"}, {"email", email}, {"password", "pw"}});
    // A wrong password gives 401 even on an unconfirmed account, and the right one gives 403. A
    // caller therefore learns that the address is unconfirmed only after proving the password.
    expect_error(api.post("auth/login", {{"email", email}, {"password", "wrong"}}), 401, "Unauthorized");
    expect_error(api.post("auth/login", {{"email", email}, {"password", "pw"}}), 403, "Forbidden");
    // A wrong code must change nothing: the same sign-in is tried again after it and is still
    // answered with 403 before the true code is used.
    expect_error(api.post("auth/verify-email", {{"email", email}, {"code", "not the code"}}), 400,
                 "Validation");
    expect_error(api.post("auth/login", {{"email", email}, {"password", "pw"}}), 403, "Forbidden");
    api.ok_post("auth/verify-email", {{"email", email}, {"code", standin().verification_code(email)}});
    EXPECT_TRUE(
        api.ok_post("auth/login", {{"email", email}, {"password", "pw"}})["access_token"].is_string());
}

TEST_F(ServiceStandinTest, UnknownPathsWrongMethodsAndBadBodiesAreRefusedInTheErrorForm) {
    Api ada = user("ada@example.test");
    // A path that does not exist gives 404, while a known path under the wrong method gives 405 in
    // both directions. The 405 still carries the type "Validation", so a client cannot choose its
    // reaction from the type alone.
    expect_error(ada.post("api/no/such", json::object()), 404, "NotFound");
    expect_error(ada.post("api/dashboard/stats", json::object()), 405, "Validation");
    expect_error(ada.get("api/remote_storage/create"), 405, "Validation");
    expect_error(ada.send(Method::Post, "api/remote_storage/create", std::string("not json")), 400,
                 "Validation");
    // This text is valid JSON but not an object, so it gets past the parser and has to be caught
    // by a check of its own. The call before it fails in the parser and the one after it has no
    // body.
    expect_error(ada.send(Method::Post, "api/remote_storage/create", std::string("[1,2]")), 400,
                 "Validation");
    expect_error(ada.post_bare("api/gc/collect"), 400, "Validation");
}

// ---- wrapped keys -----------------------------------------------------------------------------------

TEST_F(ServiceStandinTest, WrappedKeysAreKeptOnePerKeyTypeAndTheLastStoreWins) {
    Api ada = user("ada@example.test");
    expect_error(ada.post("api/encrypted_dek/get", {{"key_type", "Password"}}), 404, "NotFound");

    // Both salts have 22 characters, the length taken for a password key. The second ends in a
    // slash, which belongs to the standard base64 alphabet and must be accepted there.
    const std::string salt_one(22, 'a');
    const std::string salt_two = "abcdefghijklmnopqrstu/";
    const json first =
        ada.ok_post("api/encrypted_dek/store",
                    {{"key_type", "Password"}, {"encrypted_key", sealed('A')}, {"salt", salt_one}});
    EXPECT_TRUE(first["id"].is_string());
    ada.ok_post("api/encrypted_dek/store",
                {{"key_type", "Password"}, {"encrypted_key", sealed('B')}, {"salt", salt_two}});
    // The answer is compared as a whole, so the second store must have replaced key and salt
    // together; a new key beside the old salt would fail.
    EXPECT_EQ(ada.ok_post("api/encrypted_dek/get", {{"key_type", "Password"}}),
              json({{"encrypted_key", sealed('B')}, {"salt", salt_two}}));
    expect_error(ada.post("api/encrypted_dek/get", {{"key_type", "Recovery"}}), 404, "NotFound");
    ada.ok_post("api/encrypted_dek/store",
                {{"key_type", "Recovery"}, {"encrypted_key", sealed('C')}, {"salt", "recovery"}});
    // The recovery key is kept beside the password key and does not replace it. Its salt has 8
    // letters where the password's has 22.
    EXPECT_EQ(ada.ok_post("api/encrypted_dek/get", {{"key_type", "Recovery"}})["encrypted_key"], sealed('C'));

    // Encryption counts as set up once a password copy is stored.
    EXPECT_EQ(ada.ok_post("auth/login",
                          {{"email", "ada@example.test"}, {"password", "pw"}})["encryption_setup_required"],
              false);
}

TEST_F(ServiceStandinTest, WrappedKeyStoresWithAMalformedFieldAreRefused) {
    Api ada = user("ada@example.test");
    // Each case puts one bad value into this otherwise good body, so a refusal can be laid to that
    // member. If the good body itself stopped being valid, the cases would still pass for the
    // wrong reason; the test before this one covers the accepted form.
    const json good = {{"key_type", "Password"}, {"encrypted_key", sealed()}, {"salt", std::string(22, 'a')}};
    // what is the label shown in a failure, key the member to replace, and value its replacement.
    // The value takes the place of the whole member, so a case about a nonce repeats the other
    // parts of the sealed record in their good form.
    struct Case {
        const char* what;
        const char* key;
        json value;
    };
    const std::vector<Case> cases = {
        {"key type in lower case", "key_type", "password"},
        {"salt with padding", "salt", std::string(22, 'a') + "=="},
        {"salt too short", "salt", std::string(21, 'a')},
        {"salt null", "salt", nullptr},
        {"nonce not padded",
         "encrypted_key",
         {{"nonce", "AAAAAAAAAAAAAAA"}, {"ciphertext", std::string(64, 'A')}, {"algorithm", "Aes256Gcm"}}},
        {"url-safe alphabet",
         "encrypted_key",
         {{"nonce", "AAAAAAAAAAAAAA-_"}, {"ciphertext", std::string(64, 'A')}, {"algorithm", "Aes256Gcm"}}},
        {"algorithm in another case",
         "encrypted_key",
         {{"nonce", std::string(16, 'A')}, {"ciphertext", std::string(64, 'A')}, {"algorithm", "aes256gcm"}}},
        {"ciphertext of a 16-byte key",
         "encrypted_key",
         {{"nonce", std::string(16, 'A')}, {"ciphertext", std::string(44, 'A')}, {"algorithm", "Aes256Gcm"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json body = good;
        body[c.key] = c.value;
        expect_error(ada.post("api/encrypted_dek/store", body), 400, "Validation");
    }
    // The good body's 22-character salt is right for a password key, so changing nothing but the
    // key type makes it wrong. The salt rule depends on the type.
    json recovery = good;
    recovery["key_type"] = "Recovery";
    expect_error(ada.post("api/encrypted_dek/store", recovery), 400,
                 "Validation");  // salt of 8 letters wanted
    json no_salt = good;
    no_salt.erase("salt");
    expect_error(ada.post("api/encrypted_dek/store", no_salt), 400, "Validation");
    // No refused store may leave anything behind: after all of them there is still no password key
    // to get.
    expect_error(ada.post("api/encrypted_dek/get", {{"key_type", "Password"}}), 404, "NotFound");
}

// ---- devices ----------------------------------------------------------------------------------------

TEST_F(ServiceStandinTest, DevicesAreRegisteredFoundAndListedByPhysicalId) {
    Api ada = user("ada@example.test");
    const json created =
        ada.ok_post("api/local_device/create",
                    {{"physical_device_id", "m-1"}, {"display_name", nullptr}, {"platform", "macos"}});
    EXPECT_EQ(created["physical_device_id"], "m-1");
    EXPECT_TRUE(created["display_name"].is_null());
    EXPECT_EQ(created["platform"], "macos");
    EXPECT_TRUE(created["created_at"].is_string());
    // Only the get-or-create answers are expected to tell whether the device is new; a plain
    // creation is always new, since a repeat is a conflict.
    EXPECT_FALSE(created.contains("was_created"));

    expect_error(ada.post("api/local_device/create",
                          {{"physical_device_id", "m-1"}, {"display_name", "Again"}, {"platform", "macos"}}),
                 409, "Conflict");
    // The record read back equals the creation answer member for member, its id and creation time
    // included.
    EXPECT_EQ(ada.ok_post("api/local_device/get", {{"physical_device_id", "m-1"}}), created);
    expect_error(ada.post("api/local_device/get", {{"physical_device_id", "m-2"}}), 404, "NotFound");

    json again =
        ada.ok_post("api/local_device/get-or-create",
                    {{"physical_device_id", "m-1"}, {"display_name", "Other"}, {"platform", "macos"}});
    // For a known physical id the existing record comes back even though the request carries
    // another display name.
    EXPECT_EQ(again["was_created"], false);
    EXPECT_EQ(again["id"], created["id"]);
    const json fresh =
        ada.ok_post("api/local_device/get-or-create",
                    {{"physical_device_id", ""}, {"display_name", "Laptop"}, {"platform", "linux"}});
    // An empty physical id is accepted and makes a device of its own, distinct from "m-1".
    EXPECT_EQ(fresh["was_created"], true);
    EXPECT_EQ(fresh["display_name"], "Laptop");

    const json all = ada.ok(ada.post_bare("api/local_device/list-all"))["devices"];
    // Two devices are expected: the first creation and the empty-id one. The conflict and the
    // repeated get-or-create must not have added a row, and the older device comes first.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], created);
    const json macs = ada.ok_post("api/local_device/list-by-platform", {{"platform", "macos"}})["devices"];
    ASSERT_EQ(macs.size(), 1u);
    EXPECT_EQ(macs[0]["id"], created["id"]);
    // Platform names are compared with their case, so "MACOS" finds nothing. The answer is then an
    // empty list and not an error.
    EXPECT_EQ(ada.ok_post("api/local_device/list-by-platform", {{"platform", "MACOS"}})["devices"],
              json::array());

    // The client always writes "display_name", null when there is none.
    expect_error(ada.post("api/local_device/create", {{"physical_device_id", "m-3"}, {"platform", "macos"}}),
                 400, "Validation");
    // The platform is required as well; here display_name is present as null, so the missing
    // platform is what gets refused.
    expect_error(
        ada.post("api/local_device/create", {{"physical_device_id", "m-3"}, {"display_name", nullptr}}), 400,
        "Validation");
}

// ---- storages ---------------------------------------------------------------------------------------

TEST_F(ServiceStandinTest, StoragesKeepTheirSealedSettingsVerbatimAndCarryAStatus) {
    Api ada = user("ada@example.test");
    // The ciphertext holds both + and / and has 32 characters, or 24 bytes, so the fixed 48 bytes
    // of a wrapped key do not apply to storage settings. The later comparison shows that the
    // record comes back character for character.
    const json config = {{"nonce", "q83vEjRWeJq8GNIa"},
                         {"ciphertext", "3q2+7w/x" + std::string(24, 'x')},
                         {"algorithm", "Aes256Gcm"}};
    const std::string id =
        ada.ok_post("api/remote_storage/create",
                    {{"name", "Photos"}, {"storage_type", "Sftp"}, {"config", config}})["id"];

    const json storage = ada.ok_post("api/remote_storage/get", {{"id", id}})["storage"];
    EXPECT_EQ(storage["id"], id);
    EXPECT_EQ(storage["user_id"], ada.user_id);
    EXPECT_EQ(storage["name"], "Photos");
    EXPECT_EQ(storage["storage_type"], "Sftp");
    EXPECT_EQ(storage["config"], config);
    EXPECT_TRUE(storage["created_at"].is_string());
    EXPECT_TRUE(storage["updated_at"].is_string());

    json list = ada.ok(ada.post_bare("api/remote_storage/list"))["list"];
    ASSERT_EQ(list.size(), 1u);
    // The exact comparison fixes what a list entry holds: it has the status, but neither the
    // sealed settings nor the user id. A client that needs the settings has to get the single
    // storage.
    EXPECT_EQ(list[0], json({{"id", id},
                             {"name", "Photos"},
                             {"storage_type", "Sftp"},
                             {"status", "Active"},
                             {"created_at", storage["created_at"]}}));

    EXPECT_EQ(ada.ok_post("api/remote_storage/update_status", {{"id", id}, {"status", "AuthTokenExpired"}}),
              json({{"success", true}}));
    // The status is read back through the list, which is where it is shown; the update itself
    // answers with nothing but a success flag.
    EXPECT_EQ(ada.ok(ada.post_bare("api/remote_storage/list"))["list"][0]["status"], "AuthTokenExpired");

    EXPECT_EQ(ada.ok_post("api/remote_storage/reauth", {{"id", id}, {"config", sealed('Z')}}),
              json({{"success", true}}));
    // New credentials do two things at once: they replace the sealed settings and bring the status
    // back from "AuthTokenExpired" to "Active", with no separate status call.
    EXPECT_EQ(ada.ok_post("api/remote_storage/get", {{"id", id}})["storage"]["config"], sealed('Z'));
    EXPECT_EQ(ada.ok(ada.post_bare("api/remote_storage/list"))["list"][0]["status"], "Active");

    const std::string unknown = "00000000-0000-4000-8000-00000000ffff";
    expect_error(ada.post("api/remote_storage/get", {{"id", unknown}}), 404, "NotFound");
    expect_error(ada.post("api/remote_storage/update_status", {{"id", id}, {"status", "Expired"}}), 400,
                 "Validation");
    // Ids must be in lower case. This one differs from the unknown id above in the case of its
    // last digits, and the answer changes from 404 to 400: a malformed id is refused before any
    // lookup.
    expect_error(ada.post("api/remote_storage/get", {{"id", "00000000-0000-4000-8000-00000000FFFF"}}), 400,
                 "Validation");
    // The four bodies have a blank name, a storage type that is not on the list, settings given as
    // plain text, and no settings at all. The list size checked after the loop shows that none of
    // them was stored.
    for (const json& bad : {json{{"name", " "}, {"storage_type", "Aws"}, {"config", sealed()}},
                            json{{"name", "S"}, {"storage_type", "S3"}, {"config", sealed()}},
                            json{{"name", "S"}, {"storage_type", "Aws"}, {"config", "sealed"}},
                            json{{"name", "S"}, {"storage_type", "Aws"}}}) {
        SCOPED_TRACE(bad.dump());
        expect_error(ada.post("api/remote_storage/create", bad), 400, "Validation");
    }
    EXPECT_EQ(ada.ok(ada.post_bare("api/remote_storage/list"))["list"].size(), 1u);
}

// ---- per-user isolation -----------------------------------------------------------------------------

TEST_F(ServiceStandinTest, AnotherUsersObjectsAreForbiddenAndNeverListed) {
    Api ada = user("ada@example.test");
    Api bob = user("bob@example.test");
    // Builds something of each kind for the first user: device, storage, configuration, version,
    // chunk and key. All the requests by the second user below aim at these existing records.
    const Fixture s = setup(ada);
    const std::string version = create_version(ada, s, 7, 1);
    ada.ok_post("api/chunk/create", chunk_body(ada, s, version, 0, 9));
    ada.ok_post("api/encrypted_dek/store",
                {{"key_type", "Password"}, {"encrypted_key", sealed()}, {"salt", std::string(22, 'a')}});

    struct Case {
        const char* path;
        json body;
    };
    // Every body here is well formed and names a record that exists, so 403 can only come from the
    // ownership check. The expected answer is "Forbidden" and not 404, which a client may take as
    // a sign that the id belongs to someone else.
    const std::vector<Case> forbidden = {
        {"api/remote_storage/get", {{"id", s.storage_id}}},
        {"api/remote_storage/update_status", {{"id", s.storage_id}, {"status", "Active"}}},
        {"api/remote_storage/reauth", {{"id", s.storage_id}, {"config", sealed()}}},
        {"api/backup_config/get", {{"id", s.config_id}}},
        {"api/backup_config/rename", {{"id", s.config_id}, {"display_name", "Mine"}}},
        {"api/backup_config/toggle-active", {{"id", s.config_id}, {"is_active", false}}},
        {"api/backup_job/create",
         {{"backup_config_id", s.config_id}, {"started_at", "2024-05-01T10:00:00Z"}}},
        {"api/backup_job/resumable", {{"backup_config_id", s.config_id}}},
        {"api/remote_file_version/move_to_bin", {{"version_id", version}}},
        {"api/remote_file_version/list_bin", {{"backup_config_id", s.config_id}}},
        {"api/chunk/version-chunks", {{"version_id", version}}},
    };
    for (const auto& c : forbidden) {
        SCOPED_TRACE(c.path);
        expect_error(bob.post(c.path, c.body), 403, "Forbidden");
    }
    // Bob's own devices and storage cannot carry Ada's configuration either.
    Fixture mixed = setup(bob, "machine-1");
    // Only the storage id is exchanged; device and everything else are the second user's own. Each
    // id in a configuration must therefore be checked against the caller, not just the first one.
    mixed.storage_id = s.storage_id;
    expect_error(bob.post("api/backup_config/create", config_body(mixed)), 403, "Forbidden");

    // Bob's lists hold only what is his.
    EXPECT_EQ(bob.ok(bob.post_bare("api/remote_storage/list"))["list"].size(), 1u);
    EXPECT_EQ(bob.ok(bob.post_bare("api/local_device/list-all"))["devices"].size(), 1u);
    EXPECT_EQ(bob.ok(bob.get("api/backup_config/list_all"))["list"].size(), 1u);
    EXPECT_EQ(bob.ok_post("api/backup_config/list_config_with_storage",
                          {{"physical_device_id", "machine-1"}})["list"]
                  .size(),
              1u);
    // Keys are asked for by type and not by id, so there is no foreign record to forbid: the user
    // simply has none, and the answer is 404.
    expect_error(bob.post("api/encrypted_dek/get", {{"key_type", "Password"}}), 404, "NotFound");
    // The first user has one file version by now, so anything above zero here would mean that her
    // file had been counted for him.
    EXPECT_EQ(bob.ok(bob.get("api/dashboard/stats"))["total_files_protected"], 0);
    // Same hash, Bob's own storage: a chunk the catalogue has not seen for him.
    const Fixture own = setup(bob, "machine-2");
    const std::string bob_version = create_version(bob, own, 7, 1);
    // Path 7 and fill 9 are the numbers used for the first user, so the hash is the same. Calling
    // it known would tell one user what another has stored.
    EXPECT_EQ(bob.ok_post("api/chunk/create", chunk_body(bob, own, bob_version, 0, 9))["existed_in_db"],
              false);
    // Bob's collection never hands out Ada's chunks.
    ada.ok_post("api/remote_file_version/move_to_bin", {{"version_id", version}});
    // A retention of zero days makes binned versions due at once, so neither collection has to
    // wait for the clock.
    ada.ok_post("api/gc/update_retention_settings", {{"bin_retention_days", 0}});
    bob.ok_post("api/gc/update_retention_settings", {{"bin_retention_days", 0}});
    // The order of the two runs is the point. The second user collects first, while the other's
    // chunk is already due; that her own run then hands out one chunk proves it was there to be
    // leaked.
    EXPECT_EQ(bob.ok_post("api/gc/collect", json::object())["orphaned_chunks"], json::array());
    EXPECT_EQ(ada.ok_post("api/gc/collect", json::object())["orphaned_chunks"].size(), 1u);
}

// ---- backup configurations ------------------------------------------------------------------------

TEST_F(ServiceStandinTest, BackupConfigurationsAreJoinedToTheirStorageAndDeviceAndChangeInPlace) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    const json config = ada.ok_post("api/backup_config/get", {{"id", s.config_id}})["config"];
    EXPECT_EQ(config["id"], s.config_id);
    EXPECT_EQ(config["user_id"], ada.user_id);
    EXPECT_EQ(config["storage_id"], s.storage_id);
    EXPECT_EQ(config["local_device_id"], s.device_id);
    // The sealed path and the blind index come back as the byte arrays that were sent, 20 bytes of
    // 1 and 32 bytes of 3.
    EXPECT_EQ(config["encrypted_source_dir"], bytes(20, 1));
    EXPECT_EQ(config["source_dir_blind_index"], bytes(32, 3));
    EXPECT_EQ(config["cleanup_type"], "NoCleanup");
    EXPECT_TRUE(config["encrypted_exclusion_config"].is_null());
    EXPECT_TRUE(config["created_at"].is_string());

    const json joined = ada.ok_post("api/backup_config/list_config_with_storage",
                                    {{"physical_device_id", "machine-1"}})["list"];
    ASSERT_EQ(joined.size(), 1u);
    // The joined entry uses other names than the plain record: the configuration's id is
    // "config_id", and "config" holds the storage's sealed settings, which is why it equals
    // sealed().
    EXPECT_EQ(joined[0]["config_id"], s.config_id);
    EXPECT_EQ(joined[0]["display_name"], "Documents");
    EXPECT_EQ(joined[0]["storage_type"], "Aws");
    EXPECT_EQ(joined[0]["config"], sealed());
    EXPECT_EQ(joined[0]["physical_device_id"], "machine-1");
    EXPECT_EQ(joined[0]["is_active"], true);
    // The blind index is left out of the joined form; a caller who needs it has to get the single
    // configuration.
    EXPECT_FALSE(joined[0].contains("source_dir_blind_index"));
    EXPECT_EQ(
        ada.ok_post("api/backup_config/list_config_with_storage", {{"physical_device_id", "other"}})["list"],
        json::array());
    // The account has one device, so the list for all devices and the list for that device must be
    // equal, entry by entry.
    EXPECT_EQ(ada.ok(ada.get("api/backup_config/list_all"))["list"], joined);

    EXPECT_EQ(ada.ok_post("api/backup_config/toggle-active", {{"id", s.config_id}, {"is_active", false}}),
              json({{"id", s.config_id}, {"is_active", false}}));
    EXPECT_EQ(ada.ok_post("api/backup_config/rename", {{"id", s.config_id}, {"display_name", "Papers"}}),
              json({{"id", s.config_id}, {"display_name", "Papers"}}));
    // A clean-up with a day count is an object with one member named after the kind, while
    // "NoCleanup" is a bare string. The answer repeats the value in the same form.
    const json days = {{"DaysAfterLastBackup", 30}};
    EXPECT_EQ(
        ada.ok_post("api/backup_config/update-cleanup-type", {{"id", s.config_id}, {"cleanup_type", days}}),
        json({{"id", s.config_id}, {"cleanup_type", days}}));
    // Unlike the other changes, this one answers with the id alone, so the new exclusions are
    // checked through the list below.
    EXPECT_EQ(
        ada.ok_post("api/backup_config/update-exclusions", {{"id", s.config_id},
                                                            {"encrypted_exclusion_config", bytes(40, 5)},
                                                            {"exclusion_config_nonce", bytes(12, 6)}}),
        json({{"id", s.config_id}}));
    const json changed = ada.ok(ada.get("api/backup_config/list_all"))["list"][0];
    EXPECT_EQ(changed["is_active"], false);
    EXPECT_EQ(changed["display_name"], "Papers");
    EXPECT_EQ(changed["cleanup_type"], days);
    EXPECT_EQ(changed["encrypted_exclusion_config"], bytes(40, 5));
    EXPECT_EQ(changed["exclusion_config_nonce"], bytes(12, 6));
    // The dashboard counts active configurations only; the single one was switched off above, so
    // the number falls to zero although the record still exists.
    EXPECT_EQ(ada.ok(ada.get("api/dashboard/stats"))["active_backup_configs"], 0);
}

TEST_F(ServiceStandinTest, BackupConfigurationBodiesThatBreakTheWireFormAreRefused) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    struct Case {
        const char* what;
        const char* key;
        json value;
    };
    // The cases take single steps over a limit: 11 bytes for a 12-byte nonce, 31 for a 32-byte
    // index, 256 for a byte and 65536 for a day count. In the exclusions case the nonce keeps its
    // null from config_body, so the pair is half filled.
    const std::vector<Case> cases = {
        {"nonce of 11 bytes", "source_dir_nonce", bytes(11, 2)},
        {"blind index of 31 bytes", "source_dir_blind_index", bytes(31, 3)},
        {"byte above 255", "encrypted_source_dir", json::array({1, 2, 256})},
        {"sealed path as text", "encrypted_source_dir", "AAAA"},
        {"day count as a bare name", "cleanup_type", "DaysAfterLastBackup"},
        {"day count out of range", "cleanup_type", {{"DaysAfterLastBackup", 65536}}},
        {"unknown clean-up", "cleanup_type", "Never"},
        {"exclusions without their nonce", "encrypted_exclusion_config", bytes(40, 5)},
        {"upper-case id", "storage_id", "00000000-0000-4000-8000-00000000000A"},
        {"blank name", "display_name", "  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json body = config_body(s);
        body[c.key] = c.value;
        expect_error(ada.post("api/backup_config/create", body), 400, "Validation");
    }
    json unknown = config_body(s);
    // This id has the right form but belongs to no device, so the answer is 404 and not the 400 of
    // the malformed ids.
    unknown["local_device_id"] = "00000000-0000-4000-8000-0000000fffff";
    expect_error(ada.post("api/backup_config/create", unknown), 404, "NotFound");
    json missing = config_body(s);
    missing.erase("exclusion_config_nonce");  // always written, null when absent
    expect_error(ada.post("api/backup_config/create", missing), 400, "Validation");
    // A creation may have both exclusion members null, meaning none, but an update with two nulls
    // is refused. Exclusions cannot be cleared by this call.
    expect_error(ada.post("api/backup_config/update-exclusions", {{"id", s.config_id},
                                                                  {"encrypted_exclusion_config", nullptr},
                                                                  {"exclusion_config_nonce", nullptr}}),
                 400, "Validation");
    // One configuration, from setup, is still all there is after every refused creation.
    EXPECT_EQ(ada.ok(ada.get("api/backup_config/list_all"))["list"].size(), 1u);
}

// ---- backup and restore jobs ------------------------------------------------------------------------

TEST_F(ServiceStandinTest, BackupJobsCollectTheirFilesTotalsAndOutcome) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    // Before the first job the answer is 200 with a null job, not 404, so a client need not treat
    // a new account as an error.
    EXPECT_EQ(ada.ok(ada.get("api/backup_job/latest")), json({{"job", nullptr}}));
    const std::string job =
        ada.ok_post("api/backup_job/create",
                    {{"backup_config_id", s.config_id}, {"started_at", "2024-05-01T10:00:00.250Z"}})["id"];
    // Makes two files of 1000 and 2000 bytes. The number i also fills the name, nonce and blind
    // index, so files[0] can be recognised later by bytes(32, 0).
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i)
        files.push_back(ada.ok_post("api/backup_job/file/create", {{"job_id", job},
                                                                   {"encrypted_name", bytes(20, i)},
                                                                   {"name_nonce", bytes(12, i)},
                                                                   {"blind_index", bytes(32, i)},
                                                                   {"original_size", 1000 * (i + 1)}})["id"]);
    // The first file's numbers add up: 600 bytes uploaded and 400 already present make its 1000.
    // Of its two chunks one was known before.
    const Answer done = ada.post("api/backup_job/file/complete", {{"id", files[0]},
                                                                  {"uploaded_size", 600},
                                                                  {"deduplicated_size", 400},
                                                                  {"total_chunks", 2},
                                                                  {"deduplicated_chunks", 1},
                                                                  {"status", "completed"},
                                                                  {"error_message", nullptr}});
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.text, "");  // no record: an empty body

    // Unfinished, the job is the configuration's resumable job, with the completed file's blind index.
    const json resumable =
        ada.ok_post("api/backup_job/resumable", {{"backup_config_id", s.config_id}})["job"];
    EXPECT_EQ(resumable["job"]["id"], job);
    EXPECT_EQ(resumable["job"]["status"], "running");
    EXPECT_TRUE(resumable["job"]["completed_at"].is_null());
    // Only the finished file is listed, the second having no result yet. The list lets a resumed
    // backup skip what is done, so an unfinished file in it would be left out of the backup.
    EXPECT_EQ(resumable["completed_blind_indexes"], json::array({bytes(32, 0)}));

    ada.ok(ada.post("api/backup_job/file/complete", {{"id", files[1]},
                                                     {"uploaded_size", 0},
                                                     {"deduplicated_size", 0},
                                                     {"total_chunks", 0},
                                                     {"deduplicated_chunks", 0},
                                                     {"status", "failed"},
                                                     {"error_message", "Network error: down"}}));
    // A file's outcome is final. It was reported as failed just above, and even a report of
    // success afterwards is a conflict; the later totals rely on the first report standing.
    expect_error(ada.post("api/backup_job/file/complete", {{"id", files[1]},
                                                           {"uploaded_size", 0},
                                                           {"deduplicated_size", 0},
                                                           {"total_chunks", 0},
                                                           {"deduplicated_chunks", 0},
                                                           {"status", "completed"},
                                                           {"error_message", nullptr}}),
                 409, "Conflict");
    ada.ok(ada.post("api/backup_job/complete", {{"id", job},
                                                {"status", "completed_with_errors"},
                                                {"error_message", "1 file(s) failed during backup"}}));
    // The same holds for the job: once ended, it cannot be ended again with another status.
    expect_error(ada.post("api/backup_job/complete",
                          {{"id", job}, {"status", "completed"}, {"error_message", nullptr}}),
                 409, "Conflict");
    // The clean-up log is sent after the job has ended and is still accepted, so the rule against
    // changes to a finished job does not cover it.
    ada.ok(ada.post("api/backup_job/cleanup/log", {{"job_id", job},
                                                   {"files", json::array({{{"encrypted_name", bytes(20, 0)},
                                                                           {"name_nonce", bytes(12, 0)},
                                                                           {"blind_index", bytes(32, 0)},
                                                                           {"size", 1000}}})}}));

    const json detail = ada.ok_post("api/backup_job/detail", {{"id", job}})["job"];
    EXPECT_EQ(detail["status"], "completed_with_errors");
    EXPECT_EQ(detail["error_message"], "1 file(s) failed during backup");
    EXPECT_EQ(detail["started_at"], "2024-05-01T10:00:00.250Z");
    EXPECT_TRUE(detail["completed_at"].is_string());
    // The totals are summed over the job's files. One file succeeded and one failed, and the
    // original size counts both, 1000 + 2000 = 3000, while the uploaded and deduplicated bytes
    // come from the first file alone.
    EXPECT_EQ(detail["total_files"], 2);
    EXPECT_EQ(detail["total_files_succeeded"], 1);
    EXPECT_EQ(detail["total_files_failed"], 1);
    EXPECT_EQ(detail["original_bytes"], 3000);
    EXPECT_EQ(detail["uploaded_bytes"], 600);
    EXPECT_EQ(detail["deduplicated_bytes"], 400);
    EXPECT_EQ(detail["deduplicated_chunks"], 1);
    ASSERT_EQ(detail["files"].size(), 2u);
    EXPECT_EQ(detail["files"][1]["status"], "failed");
    EXPECT_EQ(detail["files"][1]["error_message"], "Network error: down");
    // Files keep the order in which they were added, so index 0 is the completed one and index 1
    // the failed one.
    EXPECT_EQ(detail["files"][0]["blind_index"], bytes(32, 0));

    // A job that ended with errors has still ended, so there is nothing to resume and the member
    // is null.
    EXPECT_EQ(ada.ok_post("api/backup_job/resumable", {{"backup_config_id", s.config_id}}),
              json({{"job", nullptr}}));
    const json latest = ada.ok(ada.get("api/backup_job/latest"))["job"];
    EXPECT_EQ(latest["id"], job);
    EXPECT_EQ(latest["total_files"], 2);
    const json stats = ada.ok(ada.get("api/dashboard/stats"));
    // The sizes come from the job's files, the failed one's included. No file version was created
    // in this test, so no file counts as protected although a backup job has run.
    EXPECT_EQ(stats, json({{"total_files_protected", 0},
                           {"total_original_bytes", 3000},
                           {"total_uploaded_bytes", 600},
                           {"total_deduplicated_bytes", 400},
                           {"active_backup_configs", 1},
                           {"total_backup_jobs", 1},
                           {"total_restore_jobs", 0}}));
    expect_error(ada.post("api/backup_job/detail", {{"id", "00000000-0000-4000-8000-0000000fffff"}}), 404,
                 "NotFound");
}

TEST_F(ServiceStandinTest, BackupJobListsPageNewestFirstAndStaleJobsAreAbandoned) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    std::vector<std::string> jobs;
    // All five jobs carry the same start time, so the order checked below cannot come from it; the
    // job created last has to come first.
    for (int i = 0; i < 5; ++i)
        jobs.push_back(ada.ok_post("api/backup_job/create", {{"backup_config_id", s.config_id},
                                                             {"started_at", "2024-05-01T10:00:00Z"}})["id"]);
    const json first = ada.ok_post("api/backup_job/list", {{"page", 1}, {"page_size", 2}});
    EXPECT_EQ(first["total_count"], 5);
    ASSERT_EQ(first["jobs"].size(), 2u);
    // With two jobs to a page, page 1 holds jobs 4 and 3, page 2 holds 2 and 1, and page 3 holds
    // job 0 alone. Page 4 lies past the end and is empty, not an error.
    EXPECT_EQ(first["jobs"][0]["id"], jobs[4]);
    EXPECT_EQ(ada.ok_post("api/backup_job/list", {{"page", 3}, {"page_size", 2}})["jobs"][0]["id"], jobs[0]);
    EXPECT_EQ(ada.ok_post("api/backup_job/list", {{"page", 4}, {"page_size", 2}})["jobs"], json::array());
    // A page below 1 is read as the first page, whereas a fraction or a page size of zero is
    // refused.
    EXPECT_EQ(ada.ok_post("api/backup_job/list", {{"page", -1}, {"page_size", 2}})["jobs"], first["jobs"]);
    expect_error(ada.post("api/backup_job/list", {{"page", 1.5}, {"page_size", 2}}), 400, "Validation");
    expect_error(ada.post("api/backup_job/list", {{"page", 1}, {"page_size", 0}}), 400, "Validation");

    ada.ok(ada.post("api/backup_job/complete",
                    {{"id", jobs[0]}, {"status", "completed"}, {"error_message", nullptr}}));
    // Fresh jobs are not stale; an hour without activity makes them so.
    EXPECT_EQ(ada.ok(ada.post_bare("api/backup_job/abandon_stale")), json({{"count", 0}}));
    // One second more than the hour of 3600 seconds. Four of the five jobs are still running and
    // become stale; the one completed above does not.
    standin().advance_clock(3601);
    EXPECT_EQ(ada.ok(ada.post_bare("api/backup_job/abandon_stale")), json({{"count", 4}}));
    // A second call finds nothing, because an abandoned job counts as ended and is not counted
    // twice.
    EXPECT_EQ(ada.ok(ada.post_bare("api/backup_job/abandon_stale")), json({{"count", 0}}));
    EXPECT_EQ(ada.ok_post("api/backup_job/detail", {{"id", jobs[1]}})["job"]["status"], "interrupted");
    EXPECT_EQ(ada.ok_post("api/backup_job/detail", {{"id", jobs[0]}})["job"]["status"], "completed");
}

TEST_F(ServiceStandinTest, TimestampsFromTheClientMustBeUtcInTheirShortestForm) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    // The fraction is written in groups of three digits, as few as the value needs: none, 3, 6 or
    // 9. So .500 passes and .5 does not, .000 should have been left out, and .123000 should have
    // been .123. An offset is refused even though it names a valid moment, and so is a space in
    // place of the T.
    const std::vector<std::pair<std::string, int>> cases = {
        {"2024-05-01T10:00:00Z", 200},           {"2024-05-01T10:00:00.5Z", 400},
        {"2024-05-01T10:00:00.500Z", 200},       {"2024-05-01T10:00:00.000Z", 400},
        {"2024-05-01T10:00:00.123456Z", 200},    {"2024-05-01T10:00:00.123000Z", 400},
        {"2024-05-01T10:00:00.123456789Z", 200}, {"2024-05-01T10:00:00.123456000Z", 400},
        {"2024-05-01T12:00:00+02:00", 400},      {"2024-05-01 10:00:00Z", 400},
    };
    for (const auto& [text, status] : cases) {
        SCOPED_TRACE(text);
        // Only the status is compared. Each accepted time creates another job for the same
        // configuration, which is allowed.
        EXPECT_EQ(ada.post("api/backup_job/create", {{"backup_config_id", s.config_id}, {"started_at", text}})
                      .status,
                  status);
    }
}

TEST_F(ServiceStandinTest, RestoreJobsRecordTheirDestinationFilesAndTotals) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    // A restored file refers to an existing version, so one is made first.
    const std::string version = create_version(ada, s, 1, 1);
    EXPECT_EQ(ada.ok(ada.get("api/restore_job/latest")), json({{"job", nullptr}}));

    // A valid body for a restore into a configured storage. The cases below merge their changes
    // into a copy; update sets a member to null where a case says so and does not remove it.
    const json base = {{"backup_config_id", s.config_id},
                       {"overwrite_behavior", "KeepBoth"},
                       {"destination_type", "configured_storage"},
                       {"destination_storage_id", s.storage_id},
                       {"destination_prefix", "quillmere-restored/" + ada.user_id},
                       {"started_at", "2024-05-01T10:00:00Z"}};
    struct Case {
        const char* what;
        json changes;
    };
    // Destination type, storage id and prefix have to fit together. The third case changes the
    // type alone, so the storage id left over from the base body makes it wrong; the fourth has a
    // custom path with nothing to say where it is.
    const std::vector<Case> refused = {
        {"prefix with a trailing slash", {{"destination_prefix", "quillmere-restored/" + ada.user_id + "/"}}},
        {"storage without its id", {{"destination_storage_id", nullptr}}},
        {"original path with a storage", {{"destination_type", "original_path"}}},
        {"custom path without a folder",
         {{"destination_type", "custom_path"},
          {"destination_storage_id", nullptr},
          {"destination_prefix", nullptr}}},
        {"behaviour in lower case", {{"overwrite_behavior", "keepboth"}}},
        {"unknown destination", {{"destination_type", "elsewhere"}}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        json body = base;
        body.update(c.changes);
        expect_error(ada.post("api/restore_job/create", body), 400, "Validation");
    }
    json custom = base;
    custom.update({{"destination_type", "custom_path"},
                   {"destination_storage_id", nullptr},
                   {"destination_prefix", "~/Restored"}});
    // This job is left running on purpose. It is the second entry in the list further down and
    // makes the dashboard count two restore jobs.
    ada.ok_post("api/restore_job/create", custom);

    const std::string job = ada.ok_post("api/restore_job/create", base)["id"];
    const json file_body = {{"job_id", job},
                            {"remote_file_version_id", version},
                            {"encrypted_name", bytes(20, 1)},
                            {"name_nonce", bytes(12, 1)},
                            {"blind_index", bytes(32, 1)},
                            {"original_size", 100}};
    // The same version goes into the job twice and makes two records with their own ids, so one
    // can be completed and the other skipped.
    const std::string first = ada.ok_post("api/restore_job/file/create", file_body)["id"];
    const std::string second = ada.ok_post("api/restore_job/file/create", file_body)["id"];
    json unknown_version = file_body;
    // The id has the right form but no version has it, so the answer is 404.
    unknown_version["remote_file_version_id"] = "00000000-0000-4000-8000-0000000fffff";
    expect_error(ada.post("api/restore_job/file/create", unknown_version), 404, "NotFound");

    const json done = {{"id", first},
                       {"restored_size", 100},
                       {"total_chunks", 1},
                       {"status", "completed"},
                       {"destination_path", "quillmere-restored/" + ada.user_id + "/a.txt"},
                       {"error_message", nullptr}};
    EXPECT_EQ(ada.post("api/restore_job/file/complete", done).text, "");
    json skipped = done;
    // A skipped file still carries every member of a completion, with zero bytes and zero chunks.
    // The job's totals then show 100 bytes restored out of 200.
    skipped.update({{"id", second}, {"restored_size", 0}, {"total_chunks", 0}, {"status", "skipped"}});
    ada.ok(ada.post("api/restore_job/file/complete", skipped));
    ada.ok(ada.post("api/restore_job/complete",
                    {{"id", job}, {"status", "completed"}, {"error_message", nullptr}}));
    // The job has ended, so adding a file to it is a conflict, although the same body was accepted
    // twice before.
    expect_error(ada.post("api/restore_job/file/create", file_body), 409, "Conflict");

    const json detail = ada.ok_post("api/restore_job/detail", {{"id", job}})["job"];
    EXPECT_EQ(detail["overwrite_behavior"], "KeepBoth");
    EXPECT_EQ(detail["destination_type"], "configured_storage");
    EXPECT_EQ(detail["destination_storage_id"], s.storage_id);
    EXPECT_EQ(detail["status"], "completed");
    EXPECT_EQ(detail["total_files"], 2);
    // A skipped file counts as a success: one completed and one skipped make two, with no
    // failures.
    EXPECT_EQ(detail["total_files_succeeded"], 2);
    EXPECT_EQ(detail["total_files_failed"], 0);
    EXPECT_EQ(detail["original_bytes"], 200);
    EXPECT_EQ(detail["restored_bytes"], 100);
    ASSERT_EQ(detail["files"].size(), 2u);
    EXPECT_EQ(detail["files"][0]["chunks_completed"], 1);
    EXPECT_EQ(detail["files"][1]["status"], "skipped");

    const json list = ada.ok_post("api/restore_job/list", {{"page", 1}, {"page_size", 10}});
    EXPECT_EQ(list["total_count"], 2);
    // Newest first again: the storage restore was created after the custom one, whose prefix is
    // read back at index 1. Both refer to the same configuration.
    EXPECT_EQ(list["jobs"][0]["id"], job);
    EXPECT_EQ(list["jobs"][1]["destination_prefix"], "~/Restored");
    EXPECT_EQ(ada.ok(ada.get("api/restore_job/latest"))["job"]["id"], job);
    EXPECT_EQ(ada.ok(ada.get("api/dashboard/stats"))["total_restore_jobs"], 2);
}

// ---- file versions and the bin ---------------------------------------------------------------------

TEST_F(ServiceStandinTest, ARepeatedVersionNumberIsRefusedUnlessATestAllowsIt) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    create_version(ada, s, 1, 1);
    expect_error(ada.post("api/remote_file_version/create", version_body(s, 1, 1)), 409, "Conflict");
    standin().control("repeated_versions", {{"accept", true}});
    create_version(ada, s, 1, 1);
    standin().control("repeated_versions", {{"accept", false}});
    expect_error(ada.post("api/remote_file_version/create", version_body(s, 1, 1)), 409, "Conflict");
    const json files = ada.ok_post("api/remote_file_version/list_backed_up_files",
                                   {{"backup_config_id", s.config_id}, {"cursor", nullptr}, {"limit", 10}});
    ASSERT_EQ(files["files"].size(), 1u);
    // Two records with the same version number now stand under one file. That is the state a
    // client test can reach only through the switch.
    EXPECT_EQ(files["files"][0]["versions"].size(), 2u);
}

TEST_F(ServiceStandinTest, FileVersionsGroupIntoFilesByBlindIndexAndPageWithAnOpaqueCursor) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    // Two versions of file 1 and one each of files 2 and 3 give four versions but three files,
    // which is what the page sizes below are reckoned from.
    const std::string a1 = create_version(ada, s, 1, 1);
    const std::string a2 = create_version(ada, s, 1, 2);
    create_version(ada, s, 2, 1);
    create_version(ada, s, 3, 1);
    expect_error(ada.post("api/remote_file_version/create", version_body(s, 1, 2)), 409, "Conflict");
    // A failed upload carries its reason, so this status is an object with one member; the others
    // used here are plain strings. The bare name is refused further down for lack of the reason.
    EXPECT_EQ(ada.post("api/remote_file_version/update_status",
                       {{"id", a2}, {"status", {{"UploadFailed", "disk full"}}}})
                  .text,
              "");
    ada.ok(ada.post("api/remote_file_version/update_status",
                    {{"id", a1}, {"status", "VerifiedOnRemoteStorage"}}));
    expect_error(ada.post("api/remote_file_version/update_status", {{"id", a1}, {"status", "UploadFailed"}}),
                 400, "Validation");
    expect_error(ada.post("api/remote_file_version/update_status", {{"id", a1}, {"status", "uploading"}}),
                 400, "Validation");

    const json page_one = ada.ok_post("api/remote_file_version/list_backed_up_files",
                                      {{"backup_config_id", s.config_id}, {"cursor", nullptr}, {"limit", 2}});
    // With a limit of 2 and three files, the first page holds files 1 and 2 and says there is
    // more. The limit counts files, not versions: file 1 brings both of its versions along.
    EXPECT_EQ(page_one["has_more"], true);
    EXPECT_EQ(page_one["total_files"], 3);
    ASSERT_EQ(page_one["files"].size(), 2u);
    const json file = page_one["files"][0];
    EXPECT_FALSE(file.contains("path"));  // the service never knows plain paths
    EXPECT_EQ(file["blind_index"], bytes(32, 1));
    EXPECT_EQ(file["size"], 200);  // the latest version's
    ASSERT_EQ(file["versions"].size(), 2u);
    // The creation time cannot be known beforehand, so it is copied from the answer itself; the
    // rest of the entry is still compared exactly.
    EXPECT_EQ(file["versions"][0], json({{"version_id", a1},
                                         {"version", 1},
                                         {"size", 100},
                                         {"status", "VerifiedOnRemoteStorage"},
                                         {"created_at", file["versions"][0]["created_at"]}}));
    // Versions stand in rising order, so index 1 is the failed version 2. It is still listed, and
    // the file takes its size of 200 from it.
    EXPECT_EQ(file["versions"][1]["status"], json({{"UploadFailed", "disk full"}}));
    ASSERT_TRUE(page_one["next_cursor"].is_array());

    // The cursor is handed back just as it came; a client must not look inside it. What remains is
    // file 3, and a last page has a null cursor.
    const json page_two =
        ada.ok_post("api/remote_file_version/list_backed_up_files",
                    {{"backup_config_id", s.config_id}, {"cursor", page_one["next_cursor"]}, {"limit", 2}});
    EXPECT_EQ(page_two["has_more"], false);
    EXPECT_TRUE(page_two["next_cursor"].is_null());
    ASSERT_EQ(page_two["files"].size(), 1u);
    EXPECT_EQ(page_two["files"][0]["blind_index"], bytes(32, 3));
    // A file that comes after a run of pages is in the next listing.
    create_version(ada, s, 4, 1);
    const json again = ada.ok_post("api/remote_file_version/list_backed_up_files",
                                   {{"backup_config_id", s.config_id}, {"cursor", nullptr}, {"limit", 2}});
    EXPECT_EQ(again["total_files"], 4);
    // Three bytes that no listing gave out are refused, so a damaged cursor does not quietly start
    // over at the first page.
    expect_error(ada.post("api/remote_file_version/list_backed_up_files",
                          {{"backup_config_id", s.config_id}, {"cursor", bytes(3, 7)}, {"limit", 2}}),
                 400, "Validation");
    expect_error(ada.post("api/remote_file_version/list_backed_up_files",
                          {{"backup_config_id", s.config_id}, {"limit", 2}}),
                 400, "Validation");  // "cursor" is always written, null for the first page
    // Four files are counted although five versions exist by now, since the count goes by file.
    EXPECT_EQ(ada.ok(ada.get("api/dashboard/stats"))["total_files_protected"], 4);

    struct Case {
        const char* what;
        const char* key;
        json value;
    };
    // The version limit is tried with 4294967296, which is 2 to the power 32 and the first number
    // that no longer fits in 32 bits. A sealed name of 15 bytes cannot even hold its 16-byte tag.
    const std::vector<Case> refused = {
        {"status other than Uploading", "status", "UploadCompleted"},
        {"blind index of 31 bytes", "name_blind_index", bytes(31, 1)},
        {"negative version", "version", -1},
        {"version beyond 32 bits", "version", 4294967296LL},
        {"sealed name shorter than its tag", "encrypted_name", bytes(15, 1)},
        {"time with an offset", "local_file_updated_at", "2024-05-01T12:00:00+02:00"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // Path 9 is used by no accepted version, so the cases cannot run into the conflict for
        // repeated versions.
        json body = version_body(s, 9, 1);
        body[c.key] = c.value;
        expect_error(ada.post("api/remote_file_version/create", body), 400, "Validation");
    }
    // A version goes to its configuration's storage.
    const std::string other_storage =
        ada.ok_post("api/remote_storage/create",
                    {{"name", "Other"}, {"storage_type", "LocalFilesystem"}, {"config", sealed()}})["id"];
    json elsewhere = version_body(s, 9, 1);
    // The other storage exists and belongs to the same user, so this is neither 403 nor 404: the
    // version merely disagrees with its configuration, and that is a 400.
    elsewhere["storage_id"] = other_storage;
    expect_error(ada.post("api/remote_file_version/create", elsewhere), 400, "Validation");
}

TEST_F(ServiceStandinTest, VersionsMoveIntoTheBinAndBackOut) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    // File 1 has two versions and file 2 has one. The test bins them in two ways, by version and
    // by file, and then brings back a single version of file 1.
    const std::string a1 = create_version(ada, s, 1, 1);
    const std::string a2 = create_version(ada, s, 1, 2);
    const std::string b1 = create_version(ada, s, 2, 1);
    const json bin_of = {{"backup_config_id", s.config_id}};
    EXPECT_EQ(ada.ok_post("api/remote_file_version/list_bin", bin_of), json({{"files", json::array()}}));

    EXPECT_EQ(ada.post("api/remote_file_version/move_to_bin", {{"version_id", b1}}).text, "");
    json bin = ada.ok_post("api/remote_file_version/list_bin", bin_of)["files"];
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(bin[0]["versions"][0]["version_id"], b1);
    EXPECT_EQ(bin[0]["versions"][0]["status"], "MovedToBin");
    // Reads the live files anew at each call, with a limit well above the two files, so that
    // paging plays no part.
    auto listed = [&] {
        return ada.ok_post("api/remote_file_version/list_backed_up_files",
                           {{"backup_config_id", s.config_id}, {"cursor", nullptr}, {"limit", 50}})["files"];
    };
    // File 2's only version is in the bin, so the file leaves the listing altogether.
    ASSERT_EQ(listed().size(), 1u);

    // This moves a whole file, found by its blind index within the configuration, so both versions
    // go with one call.
    ada.ok(ada.post("api/remote_file_version/move_all_to_bin",
                    {{"backup_config_id", s.config_id}, {"name_blind_index", bytes(32, 1)}}));
    EXPECT_EQ(listed(), json::array());
    bin = ada.ok_post("api/remote_file_version/list_bin", bin_of)["files"];
    ASSERT_EQ(bin.size(), 2u);
    // File 1 stands first in the bin although it was moved there after file 2; the order is not
    // that of binning.
    EXPECT_EQ(bin[0]["versions"].size(), 2u);
    expect_error(ada.post("api/remote_file_version/move_all_to_bin",
                          {{"backup_config_id", s.config_id}, {"name_blind_index", bytes(32, 8)}}),
                 404, "NotFound");

    ada.ok(ada.post("api/remote_file_version/restore_from_bin", {{"version_id", a2}}));
    // The version is no longer in the bin, so a second restore is refused with 400; the record
    // itself exists, hence no 404.
    expect_error(ada.post("api/remote_file_version/restore_from_bin", {{"version_id", a2}}), 400,
                 "Validation");
    // After the restore file 1 appears on both sides: live with version 2 and in the bin with
    // version 1. Its status is "Restored" and not the one it had before.
    const json back = listed();
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0]["versions"].size(), 1u);
    EXPECT_EQ(back[0]["versions"][0]["version_id"], a2);
    EXPECT_EQ(back[0]["versions"][0]["status"], "Restored");
    bin = ada.ok_post("api/remote_file_version/list_bin", bin_of)["files"];
    ASSERT_EQ(bin.size(), 2u);
    ASSERT_EQ(bin[0]["versions"].size(), 1u);
    EXPECT_EQ(bin[0]["versions"][0]["version_id"], a1);
    expect_error(ada.post("api/remote_file_version/move_to_bin",
                          {{"version_id", "00000000-0000-4000-8000-0000000fffff"}}),
                 404, "NotFound");
}

// ---- chunk catalogue --------------------------------------------------------------------------------

TEST_F(ServiceStandinTest, TheChunkCatalogueKnowsAChunkByStorageAndHash) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    // The two versions belong to different files of one configuration, so they share a storage
    // and, with it, a chunk catalogue.
    const std::string v1 = create_version(ada, s, 1, 1);
    const std::string v2 = create_version(ada, s, 2, 1);

    // Registered out of order; listed in chunk index order.
    const json second = ada.ok_post("api/chunk/create", chunk_body(ada, s, v1, 1, 0xbb));
    const json first = ada.ok_post("api/chunk/create", chunk_body(ada, s, v1, 0, 0xaa));
    EXPECT_EQ(first["existed_in_db"], false);
    EXPECT_EQ(second["existed_in_db"], false);
    EXPECT_NE(first["id"], second["id"]);

    // The same content in another version is known, under the same id, with its stored metadata kept.
    json again_body = chunk_body(ada, s, v2, 0, 0xaa);
    // Without encryption the metadata says that the object was found and not written by this
    // client. The stored metadata must win, or the nonce needed to open the object would be lost.
    again_body["storage_meta"] = object_meta(ada, 0xaa, false);
    const json again = ada.ok_post("api/chunk/create", again_body);
    EXPECT_EQ(again, json({{"id", first["id"]}, {"existed_in_db", true}}));
    // Registering the same index of a version again with the same chunk is harmless; another is not.
    EXPECT_EQ(ada.ok_post("api/chunk/create", chunk_body(ada, s, v2, 0, 0xaa))["id"], first["id"]);
    // Index 0 of this version is already taken by the chunk 0xaa, so another hash for the same
    // place is a conflict; otherwise the version's content would change without notice.
    expect_error(ada.post("api/chunk/create", chunk_body(ada, s, v2, 0, 0xcc)), 409, "Conflict");

    const json chunks = ada.ok_post("api/chunk/version-chunks", {{"version_id", v1}})["chunks"];
    ASSERT_EQ(chunks.size(), 2u);
    // The entry for index 0 was registered second. Its size is 1000 + 170, as 0xaa is 170.
    EXPECT_EQ(chunks[0], json({{"chunk_id", first["id"]},
                               {"chunk_index", 0},
                               {"hash", bytes(32, 0xaa)},
                               {"size", 1000 + 0xaa},
                               {"storage_meta", object_meta(ada, 0xaa)}}));
    EXPECT_EQ(chunks[1]["chunk_index"], 1);
    // The second version reads the full metadata, encryption included, although its own
    // registration came without it.
    EXPECT_EQ(ada.ok_post("api/chunk/version-chunks", {{"version_id", v2}})["chunks"][0]["storage_meta"],
              object_meta(ada, 0xaa));
    const std::string empty = create_version(ada, s, 3, 1);
    // A version without chunks gives an empty list; it exists, so 404 would be wrong.
    EXPECT_EQ(ada.ok_post("api/chunk/version-chunks", {{"version_id", empty}}),
              json({{"chunks", json::array()}}));

    // A rewrite corrects the stored metadata, which every version then reads.
    json fresh = object_meta(ada, 0xaa);
    // Key and hash stay and only the nonce changes, as when the same content is sealed and written
    // again. The versions refer to the one chunk record, so a single update serves them all.
    fresh["ObjectStore"]["encryption"]["nonce"] = bytes(12, 0x11);
    EXPECT_EQ(
        ada.post("api/chunk/update-storage-meta", {{"chunk_id", first["id"]}, {"storage_meta", fresh}}).text,
        "");
    EXPECT_EQ(ada.ok_post("api/chunk/version-chunks", {{"version_id", v2}})["chunks"][0]["storage_meta"],
              fresh);
    expect_error(ada.post("api/chunk/update-storage-meta",
                          {{"chunk_id", first["id"]}, {"storage_meta", object_meta(ada, 0xbb)}}),
                 400, "Validation");  // another chunk's key and hash
    expect_error(ada.post("api/chunk/update-storage-meta",
                          {{"chunk_id", "00000000-0000-4000-8000-0000000fffff"}, {"storage_meta", fresh}}),
                 404, "NotFound");

    // Another storage of the same user has its own catalogue.
    const std::string other =
        ada.ok_post("api/remote_storage/create",
                    {{"name", "Other"}, {"storage_type", "LocalFilesystem"}, {"config", sealed()}})["id"];
    // Keeps the device and exchanges storage and configuration. The same content then counts as
    // new, because the object is not in that other storage.
    Fixture moved = s;
    moved.storage_id = other;
    moved.config_id = ada.ok_post("api/backup_config/create", config_body(moved))["id"];
    const std::string v3 = create_version(ada, moved, 1, 1);
    EXPECT_EQ(ada.ok_post("api/chunk/create", chunk_body(ada, moved, v3, 0, 0xaa))["existed_in_db"], false);
}

TEST_F(ServiceStandinTest, ChunkRegistrationsThatBreakTheWireFormAreRefused) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    const std::string v = create_version(ada, s, 1, 1);
    // Leaving "encryption" out is allowed, as the other tests show, but writing it as null is not;
    // the two forms are kept apart here.
    json meta_null_encryption = object_meta(ada, 0xaa);
    meta_null_encryption["ObjectStore"]["encryption"] = nullptr;
    json meta_wrong_key = object_meta(ada, 0xaa);
    // The hash alone, without the user id and the slash in front, is not a valid key even though
    // the hash matches.
    meta_wrong_key["ObjectStore"]["key"] = hex_of(0xaa);
    json meta_upper_hash = object_meta(ada, 0xaa);
    meta_upper_hash["ObjectStore"]["hash"] = std::string(64, 'A');
    json meta_short_nonce = object_meta(ada, 0xaa);
    meta_short_nonce["ObjectStore"]["encryption"]["nonce"] = bytes(11, 1);
    struct Case {
        const char* what;
        const char* key;
        json value;
    };
    // The cases cover the hash, the numbers, the metadata and the status history. Where the
    // metadata is at fault, the whole prepared record replaces the good one, so the rest of it is
    // still right.
    const std::vector<Case> cases = {
        {"hash as text", "hash", hex_of(0xaa)},
        {"hash of 31 bytes", "hash", bytes(31, 0xaa)},
        {"negative index", "chunk_index", -1},
        {"fractional size", "size", 1.5},
        {"encryption written as null", "storage_meta", meta_null_encryption},
        {"key without the user id", "storage_meta", meta_wrong_key},
        {"hash text in upper case", "storage_meta", meta_upper_hash},
        {"nonce of 11 bytes", "storage_meta", meta_short_nonce},
        {"meta as a bare name", "storage_meta", "ObjectStore"},
        {"meta under another tag", "storage_meta", {{"Local", object_meta(ada, 0xaa)["ObjectStore"]}}},
        {"empty status history", "status_history", json::array()},
        {"unknown chunk status", "status_history",
         json::array({{{"timestamp", "2024-05-01T10:00:00Z"}, {"status", "Uploaded"}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json body = chunk_body(ada, s, v, 0, 0xaa);
        body[c.key] = c.value;
        expect_error(ada.post("api/chunk/create", body), 400, "Validation");
    }
    // Nothing may remain of the refused registrations. The version has no chunks, and the good
    // body that follows is answered as new, so the catalogue did not learn the hash either.
    EXPECT_EQ(ada.ok_post("api/chunk/version-chunks", {{"version_id", v}})["chunks"], json::array());
    EXPECT_EQ(ada.ok_post("api/chunk/create", chunk_body(ada, s, v, 0, 0xaa))["existed_in_db"], false);
}

// ---- garbage collection -----------------------------------------------------------------------------

TEST_F(ServiceStandinTest, CollectionHandsOutChunksNoLiveVersionUsesAndConfirmationDropsThem) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    // The three versions are set against each other: chunk 1 belongs to the doomed version alone,
    // chunk 2 is shared with the kept one, and chunk 3 belongs to a version that is binned later.
    // Only chunk 1 may be handed out.
    const std::string doomed = create_version(ada, s, 1, 1);
    const std::string kept = create_version(ada, s, 2, 1);
    const std::string binned = create_version(ada, s, 3, 1);
    const std::string only_doomed =
        ada.ok_post("api/chunk/create", chunk_body(ada, s, doomed, 0, 0x01))["id"];
    const std::string shared = ada.ok_post("api/chunk/create", chunk_body(ada, s, doomed, 1, 0x02))["id"];
    ada.ok_post("api/chunk/create", chunk_body(ada, s, kept, 0, 0x02));
    ada.ok_post("api/chunk/create", chunk_body(ada, s, binned, 0, 0x03));

    EXPECT_EQ(ada.ok(ada.post_bare("api/gc/retention_settings")), json({{"bin_retention_days", 30}}));
    ada.ok(ada.post("api/remote_file_version/move_to_bin", {{"version_id", doomed}}));
    // Within the retention period nothing is collected; a run with nothing to delete ends at once.
    const json idle = ada.ok_post("api/gc/collect", json::object());
    // The version was binned a moment ago and the default retention is 30 days, so this run finds
    // nothing and has no confirmation to wait for.
    EXPECT_EQ(idle["versions_deleted"], 0);
    EXPECT_EQ(idle["orphaned_chunks"], json::array());
    EXPECT_EQ(ada.ok_post("api/gc/run_detail", {{"gc_run_id", idle["gc_run_id"]}})["run"]["status"],
              "Completed");

    // 31 days take the first binned version past its 30. The other one is binned only after the
    // jump, so its own period has just begun and its chunk must stay.
    standin().advance_clock(31 * 86400);
    ada.ok(ada.post("api/remote_file_version/move_to_bin", {{"version_id", binned}}));  // binned just now
    const json run = ada.ok_post("api/gc/collect", json::object());
    // One version is deleted but just one of its two chunks is orphaned. The size of 1001 shows
    // that it is the chunk with fill 1.
    EXPECT_EQ(run["versions_deleted"], 1);
    ASSERT_EQ(run["orphaned_chunks"].size(), 1u);
    EXPECT_EQ(run["orphaned_chunks"][0], json({{"chunk_id", only_doomed},
                                               {"storage_id", s.storage_id},
                                               {"size", 1001},
                                               {"storage_meta", object_meta(ada, 0x01)}}));
    // The version goes when the run starts, before any object is deleted; the run waits as
    // "Running" for the confirmation.
    expect_error(ada.post("api/chunk/version-chunks", {{"version_id", doomed}}), 404, "NotFound");
    const std::string run_id = run["gc_run_id"];
    EXPECT_EQ(ada.ok_post("api/gc/run_detail", {{"gc_run_id", run_id}})["run"]["status"], "Running");

    // The shared chunk exists and is the user's own, but this run did not hand it out. The refusal
    // must leave the run open, as the proper confirmation right after it succeeds.
    expect_error(ada.post("api/gc/confirm_chunk_deletions",
                          {{"gc_run_id", run_id}, {"chunk_ids", json::array({shared})}}),
                 400, "Validation");  // not handed out by this run
    // The freed bytes are the size of the one chunk, 1000 + 1.
    EXPECT_EQ(ada.ok_post("api/gc/confirm_chunk_deletions",
                          {{"gc_run_id", run_id}, {"chunk_ids", json::array({only_doomed})}}),
              json({{"chunks_deleted", 1}, {"storage_freed_bytes", 1001}}));
    // The run ended with that confirmation, so even one that names no chunk is a conflict.
    expect_error(
        ada.post("api/gc/confirm_chunk_deletions", {{"gc_run_id", run_id}, {"chunk_ids", json::array()}}),
        409, "Conflict");

    // The dropped chunk is unknown to the catalogue again; the shared one is still known.
    const std::string fresh = create_version(ada, s, 4, 1);
    EXPECT_EQ(ada.ok_post("api/chunk/create", chunk_body(ada, s, fresh, 0, 0x01))["existed_in_db"], false);
    EXPECT_EQ(ada.ok_post("api/chunk/create", chunk_body(ada, s, fresh, 1, 0x02))["id"], shared);

    const json detail = ada.ok_post("api/gc/run_detail", {{"gc_run_id", run_id}});
    // The run's record outlives what it deleted: the sealed name and the size of the version can
    // still be read here, although the version itself now gives 404.
    EXPECT_EQ(detail["run"]["status"], "Completed");
    EXPECT_EQ(detail["run"]["versions_deleted"], 1);
    EXPECT_EQ(detail["run"]["chunks_deleted"], 1);
    EXPECT_EQ(detail["run"]["storage_freed_bytes"], 1001);
    EXPECT_TRUE(detail["run"]["error_message"].is_null());
    EXPECT_TRUE(detail["run"]["completed_at"].is_string());
    ASSERT_EQ(detail["versions"].size(), 1u);
    EXPECT_EQ(detail["versions"][0], json({{"file_version_id", doomed},
                                           {"encrypted_name", bytes(20, 1)},
                                           {"name_nonce", bytes(12, 1)},
                                           {"version", 1},
                                           {"size", 100}}));
    EXPECT_EQ(detail["chunks"], json::array({{{"chunk_id", only_doomed},
                                              {"storage_id", s.storage_id},
                                              {"size", 1001},
                                              {"deleted_from_storage", true}}}));

    const json runs = ada.ok_post("api/gc/list_runs", {{"limit", nullptr}})["runs"];
    // The idle run is kept in the history too, so there are two. A null limit sets no bound that
    // matters here, while leaving the member out is refused below.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["id"], run_id);  // newest first
    EXPECT_EQ(ada.ok_post("api/gc/list_runs", {{"limit", 1}})["runs"].size(), 1u);
    expect_error(ada.post("api/gc/list_runs", {{"limit", -1}}), 400, "Validation");
    expect_error(ada.post("api/gc/list_runs", json::object()), 400,
                 "Validation");  // "limit" is always written
    expect_error(ada.post("api/gc/run_detail", {{"gc_run_id", "00000000-0000-4000-8000-0000000fffff"}}), 404,
                 "NotFound");
}

// What the client recognises the refusal by.
constexpr const char* kChunkHeld =
    "This chunk is held by a garbage-collection run that may be deleting its object; register it again "
    "once the run has ended.";

TEST_F(ServiceStandinTest, AChunkACollectionHandedOutIsTakenUpByNoBackupUntilTheRunConfirmsIt) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    // This setup brings its own storage and configuration as well as the second device. Only the
    // device is wanted, so the other two are exchanged below.
    const Fixture other = setup(ada, "machine-2");  // another computer of the account
    const std::string old_version = create_version(ada, s, 1, 1);
    const std::string chunk = ada.ok_post("api/chunk/create", chunk_body(ada, s, old_version, 0, 0x05))["id"];
    ada.ok(ada.post("api/remote_file_version/move_to_bin", {{"version_id", old_version}}));
    ada.ok(ada.post("api/gc/update_retention_settings", {{"bin_retention_days", 0}}));
    // With zero days of retention the version is due at once; its one chunk is handed out, and
    // from here until the confirmation it is held.
    const json run = ada.ok_post("api/gc/collect", json::object());
    ASSERT_EQ(run["orphaned_chunks"].size(), 1u);

    // Found in storage or written again, from this computer or another: refused, and not linked.
    Fixture same_storage = other;
    // Puts the second device on the first storage. The hold is on the chunk in its storage, so a
    // backup from another computer has to meet it as well.
    same_storage.storage_id = s.storage_id;
    same_storage.config_id = ada.ok_post("api/backup_config/create", config_body(same_storage))["id"];
    const std::string new_version = create_version(ada, same_storage, 1, 1);
    // Both kinds of registration are tried: without encryption for an object found in storage,
    // with it for one just written. Either could refer to an object that the collecting computer
    // is about to delete.
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "written" : "found");
        json body = chunk_body(ada, same_storage, new_version, 0, 0x05);
        body["storage_meta"] = object_meta(ada, 0x05, written);
        const Answer refused = ada.post("api/chunk/create", body);
        expect_error(refused, 409, "Conflict");
        // The text is compared in full because a client tells this conflict from others by it, for
        // instance from an index already taken. A change of wording has to be made on both sides.
        EXPECT_EQ(refused.body["data"]["message"], kChunkHeld);
    }
    // Metadata cannot be changed during the hold either, so a client cannot get round it by
    // declaring the object rewritten.
    expect_error(ada.post("api/chunk/update-storage-meta",
                          {{"chunk_id", chunk}, {"storage_meta", object_meta(ada, 0x05)}}),
                 409, "Conflict");
    // The refused registrations must not have linked the chunk; a link would make the version
    // refer to an object that may soon be gone.
    EXPECT_EQ(ada.ok_post("api/chunk/version-chunks", {{"version_id", new_version}})["chunks"],
              json::array());

    // A second collection takes the hold over: the first run's confirmation no longer drops the row,
    // and the chunk stays held until the newest holder confirms it.
    const json second = ada.ok_post("api/gc/collect", json::object());
    // The chunk is handed out a second time, since no live version uses it, and the new run
    // becomes its holder.
    ASSERT_EQ(second["orphaned_chunks"].size(), 1u);
    // The older run may still confirm without an error, but it drops nothing, and the zeros tell
    // it so. The chunk now belongs to the second run.
    EXPECT_EQ(ada.ok_post("api/gc/confirm_chunk_deletions",
                          {{"gc_run_id", run["gc_run_id"]}, {"chunk_ids", json::array({chunk})}}),
              json({{"chunks_deleted", 0}, {"storage_freed_bytes", 0}}));
    expect_error(ada.post("api/chunk/create", chunk_body(ada, same_storage, new_version, 0, 0x05)), 409,
                 "Conflict");
    EXPECT_EQ(ada.ok_post("api/gc/confirm_chunk_deletions",
                          {{"gc_run_id", second["gc_run_id"]}, {"chunk_ids", json::array({chunk})}}),
              json({{"chunks_deleted", 1}, {"storage_freed_bytes", 1005}}));

    // Confirmed, the row is gone: the chunk registers as new.
    const json fresh = ada.ok_post("api/chunk/create", chunk_body(ada, same_storage, new_version, 0, 0x05));
    // A new id, not just a new flag: the old record is gone, and nothing of it is taken up again.
    EXPECT_EQ(fresh["existed_in_db"], false);
    EXPECT_NE(fresh["id"], chunk);
}

TEST_F(ServiceStandinTest, AHoldEndsWithItsLeaseAndLeavesTheChunkToBeWrittenAgainOrCollectedLater) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    const std::string old_version = create_version(ada, s, 1, 1);
    std::map<int, std::string> ids;  // fill -> chunk id
    // The fills 5, 6 and 7 take the indexes 0, 1 and 2. Each chunk goes its own way after the
    // lease: the first is found, the second is written anew and the third is left alone.
    for (const int fill : {0x05, 0x06, 0x07})
        ids[fill] = ada.ok_post("api/chunk/create", chunk_body(ada, s, old_version, fill - 5, fill))["id"];
    ada.ok(ada.post("api/remote_file_version/move_to_bin", {{"version_id", old_version}}));
    ada.ok(ada.post("api/gc/update_retention_settings", {{"bin_retention_days", 0}}));
    // Shortens the hold to a minute. It has to be set before the run starts here, so that the run
    // is made with it.
    standin().control("gc_lease", {{"seconds", 60}});
    const json run = ada.ok_post("api/gc/collect", json::object());
    ASSERT_EQ(run["orphaned_chunks"].size(), 3u);
    const std::string held_version = create_version(ada, s, 2, 1);
    expect_error(ada.post("api/chunk/create", chunk_body(ada, s, held_version, 0, 0x05)), 409, "Conflict");

    // The collecting computer stopped; its lease runs out and its confirmation comes too late.
    standin().advance_clock(60);
    // Accepting a late confirmation would drop a record that a backup may have taken up since the
    // lease ran out, hence the conflict.
    expect_error(ada.post("api/gc/confirm_chunk_deletions",
                          {{"gc_run_id", run["gc_run_id"]}, {"chunk_ids", json::array({ids[0x05]})}}),
                 409, "Conflict");
    const json detail = ada.ok_post("api/gc/run_detail", {{"gc_run_id", run["gc_run_id"]}})["run"];
    // A run that outlives its lease is shown as failed with a text for the user, both in its
    // detail and in the list.
    EXPECT_EQ(detail["status"], "Failed");
    EXPECT_TRUE(detail["error_message"].is_string());
    EXPECT_EQ(ada.ok_post("api/gc/list_runs", {{"limit", 1}})["runs"][0]["status"], "Failed");

    // The objects may be gone. Found in storage: the chunk counts as new until a client has written
    // the object again and recorded its seal.
    const std::string v = create_version(ada, s, 3, 1);
    json found = chunk_body(ada, s, v, 0, 0x05);
    found["storage_meta"] = object_meta(ada, 0x05, false);
    // The id is the old one, but the flag says new, which tells the client to write the object
    // again and not rely on what it found.
    EXPECT_EQ(ada.ok_post("api/chunk/create", found), json({{"id", ids[0x05]}, {"existed_in_db", false}}));
    const std::string v2 = create_version(ada, s, 4, 1);
    found["remote_file_version_id"] = v2;
    // Asking does not settle the matter: a second version gets the same answer as long as nobody
    // has recorded a seal for the object.
    EXPECT_EQ(ada.ok_post("api/chunk/create", found)["existed_in_db"], false);
    json rewritten = object_meta(ada, 0x05);
    rewritten["ObjectStore"]["encryption"]["nonce"] = bytes(12, 0x22);
    // Recording the new seal is the step that ends the doubt; from the next registration on, the
    // chunk counts as known.
    EXPECT_EQ(
        ada.post("api/chunk/update-storage-meta", {{"chunk_id", ids[0x05]}, {"storage_meta", rewritten}})
            .text,
        "");
    found["remote_file_version_id"] = create_version(ada, s, 5, 1);
    EXPECT_EQ(ada.ok_post("api/chunk/create", found)["existed_in_db"], true);

    // Written anew (the object was gone): its seal is taken at once.
    json written = chunk_body(ada, s, v, 1, 0x06);
    written["storage_meta"]["ObjectStore"]["encryption"]["nonce"] = bytes(12, 0x33);
    // The body carries encryption, so it reports a finished write. The answer still says new, but
    // no separate metadata update is needed afterwards.
    EXPECT_EQ(ada.ok_post("api/chunk/create", written), json({{"id", ids[0x06]}, {"existed_in_db", false}}));
    // Index 1 because this version already has the found chunk at index 0. The nonce must be the
    // new one, as the old one does not open the rewritten object.
    EXPECT_EQ(ada.ok_post("api/chunk/version-chunks", {{"version_id", v}})["chunks"][1]["storage_meta"],
              written["storage_meta"]);
    written["remote_file_version_id"] = v2;
    EXPECT_EQ(ada.ok_post("api/chunk/create", written)["existed_in_db"], true);

    // What nobody took up is handed out again, and this time confirmed.
    const json later = ada.ok_post("api/gc/collect", json::object());
    // Fills 5 and 6 are used by live versions again, so the chunk with fill 7 is all that is left,
    // and it frees 1007 bytes.
    ASSERT_EQ(later["orphaned_chunks"].size(), 1u);
    EXPECT_EQ(later["orphaned_chunks"][0]["chunk_id"], ids[0x07]);
    EXPECT_EQ(ada.ok_post("api/gc/confirm_chunk_deletions",
                          {{"gc_run_id", later["gc_run_id"]}, {"chunk_ids", json::array({ids[0x07]})}}),
              json({{"chunks_deleted", 1}, {"storage_freed_bytes", 1007}}));
}

// A confirmation speaks for the run's chunks of its storage: those it names are dropped, the others
// (their deletion failed, or the run stopped deleting) are let go at once instead of at the lease's
// end. Their objects may be gone all the same, so a registration takes them as new until a client has
// written the object again. Chunks of a storage the run has not confirmed stay held.
TEST_F(ServiceStandinTest, AConfirmationLetsGoOfTheChunksOfItsStorageThatItDidNotDelete) {
    Api ada = user("ada@example.test");
    const Fixture s = setup(ada);
    const Fixture t = setup(ada, "machine-2");  // a second storage of the account
    std::map<int, std::string> ids;             // fill -> chunk id
    // Both are version 1 of path 1, which is no conflict because they belong to different
    // configurations.
    const std::string old_s = create_version(ada, s, 1, 1), old_t = create_version(ada, t, 1, 1);
    for (const int fill : {0x05, 0x06, 0x07})
        ids[fill] = ada.ok_post("api/chunk/create", chunk_body(ada, s, old_s, fill - 5, fill))["id"];
    // The one chunk in the second storage; the other three are in the first. It shows whether a
    // confirmation reaches beyond its own storage.
    ids[0x08] = ada.ok_post("api/chunk/create", chunk_body(ada, t, old_t, 0, 0x08))["id"];
    for (const auto& v : {old_s, old_t})
        ada.ok(ada.post("api/remote_file_version/move_to_bin", {{"version_id", v}}));
    ada.ok(ada.post("api/gc/update_retention_settings", {{"bin_retention_days", 0}}));
    const json run = ada.ok_post("api/gc/collect", json::object());
    // One run hands out chunks of both storages, three and one, although each storage is confirmed
    // by a call of its own.
    ASSERT_EQ(run["orphaned_chunks"].size(), 4u);
    // Naming one chunk of the first storage speaks for all three there: fill 5 is dropped, while 6
    // and 7 are let go without being deleted.
    EXPECT_EQ(ada.ok_post("api/gc/confirm_chunk_deletions",
                          {{"gc_run_id", run["gc_run_id"]}, {"chunk_ids", json::array({ids[0x05]})}}),
              json({{"chunks_deleted", 1}, {"storage_freed_bytes", 1005}}));

    // Found in storage: taken as new, not refused; the client then writes it and records its seal.
    const std::string v = create_version(ada, s, 2, 1);
    json found = chunk_body(ada, s, v, 0, 0x06);
    found["storage_meta"] = object_meta(ada, 0x06, false);
    // The registration is taken though the run has not ended, with the old id and the flag for
    // new, just as after a lease that ran out.
    EXPECT_EQ(ada.ok_post("api/chunk/create", found), json({{"id", ids[0x06]}, {"existed_in_db", false}}));
    EXPECT_EQ(ada.post("api/chunk/update-storage-meta",
                       {{"chunk_id", ids[0x06]}, {"storage_meta", object_meta(ada, 0x06)}})
                  .text,
              "");
    // A further version sees the effect of the recorded seal: the chunk is known again.
    found["remote_file_version_id"] = create_version(ada, s, 3, 1);
    EXPECT_EQ(ada.ok_post("api/chunk/create", found)["existed_in_db"], true);
    // The other storage's chunk is still held: its deletions are not confirmed yet.
    const std::string w = create_version(ada, t, 2, 1);
    // The second storage has had no confirmation, so its deletion may still be under way and the
    // chunk must not be taken up.
    expect_error(ada.post("api/chunk/create", chunk_body(ada, t, w, 0, 0x08)), 409, "Conflict");

    // The other storage's confirmation drops its chunk; what was let go and nobody took up is handed
    // out by the next run.
    EXPECT_EQ(ada.ok_post("api/gc/confirm_chunk_deletions",
                          {{"gc_run_id", run["gc_run_id"]}, {"chunk_ids", json::array({ids[0x08]})}}),
              json({{"chunks_deleted", 1}, {"storage_freed_bytes", 1008}}));
    const json later = ada.ok_post("api/gc/collect", json::object());
    // Fill 6 is in use again and fills 5 and 8 are gone, which leaves fill 7 for the next run.
    ASSERT_EQ(later["orphaned_chunks"].size(), 1u);
    EXPECT_EQ(later["orphaned_chunks"][0]["chunk_id"], ids[0x07]);
}

TEST_F(ServiceStandinTest, RetentionSettingsArePerUserAndChecked) {
    Api ada = user("ada@example.test");
    Api bob = user("bob@example.test");
    EXPECT_EQ(ada.post("api/gc/update_retention_settings", {{"bin_retention_days", 7}}).text, "");
    EXPECT_EQ(ada.ok(ada.post_bare("api/gc/retention_settings")), json({{"bin_retention_days", 7}}));
    // The other account still has the default of 30 days, so the 7 days were stored for one user
    // only.
    EXPECT_EQ(bob.ok(bob.post_bare("api/gc/retention_settings")), json({{"bin_retention_days", 30}}));
    // The upper case is 2147483648, one more than a signed 32-bit number can hold. The others are
    // negative, a fraction, a text and null.
    for (const json& bad : {json(-1), json(2147483648LL), json(7.5), json("7"), json(nullptr)}) {
        SCOPED_TRACE(bad.dump());
        expect_error(ada.post("api/gc/update_retention_settings", {{"bin_retention_days", bad}}), 400,
                     "Validation");
    }
    // The value from before the loop still stands, so a refused update does not fall back to the
    // default.
    EXPECT_EQ(ada.ok(ada.post_bare("api/gc/retention_settings")), json({{"bin_retention_days", 7}}));
}

// ---- policies ---------------------------------------------------------------------------------------

TEST_F(ServiceStandinTest, PoliciesArePendingUntilAcceptedAndSkipsAreCounted) {
    Api ada = user("ada@example.test");
    Api bob = user("bob@example.test");
    // A reset service has no policies, so nothing is pending for a new account.
    EXPECT_EQ(ada.ok(ada.get("api/policy/pending")), json({{"list", json::array()}}));
    // The first policy may be skipped once and the second not at all. Their ids come back in the
    // order given, which is how the two are told apart below.
    const json ids = standin().set_policies(json::array({{{"policy_type", "privacy_policy"},
                                                          {"policy_title", "Privacy"},
                                                          {"version", 2},
                                                          {"content", "We keep little."},
                                                          {"max_skips", 1}},
                                                         {{"policy_type", "terms_of_service"},
                                                          {"policy_title", "Terms"},
                                                          {"version", 1},
                                                          {"content", "Be kind."},
                                                          {"max_skips", 0}}}));
    const std::string privacy = ids[0];
    const std::string terms = ids[1];
    const json pending = ada.ok(ada.get("api/policy/pending"))["list"];
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0], json({{"policy_version_id", privacy},
                                {"policy_type", "privacy_policy"},
                                {"policy_title", "Privacy"},
                                {"version", 2},
                                {"content", "We keep little."},
                                {"max_skips", 1},
                                {"times_skipped", 0}}));

    // All four members are written, null where there is nothing to say; a body with the id alone
    // is refused further down.
    auto decision = [](const std::string& id) {
        return json{{"policy_version_id", id},
                    {"ip_address", nullptr},
                    {"user_agent", nullptr},
                    {"physical_device_id", nullptr}};
    };
    const json skipped = ada.ok_post("api/policy/skip", decision(privacy));
    EXPECT_TRUE(skipped["id"].is_string());
    // One skip was allowed and is now used, so none remain. The policy stays in the pending list,
    // with its count raised to one.
    EXPECT_EQ(skipped["remaining_skips"], 0);
    EXPECT_EQ(ada.ok(ada.get("api/policy/pending"))["list"][0]["times_skipped"], 1);
    // Two ways of having no skip left: the first policy has used its only one, and the second
    // started with a maximum of zero.
    expect_error(ada.post("api/policy/skip", decision(privacy)), 400, "Validation");
    expect_error(ada.post("api/policy/skip", decision(terms)), 400, "Validation");

    EXPECT_TRUE(ada.ok_post("api/policy/accept", decision(terms))["id"].is_string());
    // Accepting is final, and a second time is a conflict. An unknown policy id gives 404 further
    // down.
    expect_error(ada.post("api/policy/accept", decision(terms)), 409, "Conflict");
    const json left = ada.ok(ada.get("api/policy/pending"))["list"];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["policy_version_id"], privacy);
    // Bob's decisions are his own.
    EXPECT_EQ(bob.ok(bob.get("api/policy/pending"))["list"].size(), 2u);
    EXPECT_EQ(bob.ok(bob.get("api/policy/pending"))["list"][0]["times_skipped"], 0);

    expect_error(ada.post("api/policy/accept", decision("00000000-0000-4000-8000-0000000fffff")), 404,
                 "NotFound");
    expect_error(ada.post("api/policy/accept", {{"policy_version_id", privacy}}), 400, "Validation");
    json with_texts = decision(privacy);
    // The optional members are accepted with texts too. That a policy has no skips left does not
    // stand in the way of accepting it, and the pending list is empty afterwards.
    with_texts.update(
        {{"ip_address", "10.0.0.1"}, {"user_agent", "QuillMere"}, {"physical_device_id", "m-1"}});
    ada.ok_post("api/policy/accept", with_texts);
    EXPECT_EQ(ada.ok(ada.get("api/policy/pending"))["list"], json::array());
}

// ---- kept connections -------------------------------------------------------------------------------

// One TCP connection to the stand-in, written and read byte for byte as a client that keeps it.
class RawConnection {
  public:
    // Opens the connection at once and owns the socket until the destructor closes it. A failed
    // connect does not throw; the test has to ask connected() before it sends. Port and address
    // are put into network byte order, as the socket calls require.
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }

    void send(const std::string& bytes) const {
        // One send call may take only part of a large text, so the loop goes on from where it
        // stopped. MSG_NOSIGNAL turns a connection closed by the other side into an error that
        // ASSERT_GT reports; otherwise SIGPIPE could end the whole test program.
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += static_cast<std::size_t>(n);
        }
    }
    // Closes the writing direction only, so answers still on their way can be read afterwards.
    void end_writing() const { ::shutdown(fd_, SHUT_WR); }

    // The next answer's status and body; status 0 when the connection ended first.
    Answer answer() {
        std::size_t head_end;
        // First waits for the blank line that ends the headers. Bytes may already be there from an
        // earlier read, so the buffer is searched before the socket is asked.
        while ((head_end = read_.find("\r\n\r\n")) == std::string::npos)
            if (!receive()) return {};
        const std::string head = read_.substr(0, head_end);
        const std::size_t length_at = head.find("Content-Length: ");
        // The 16 skips the header's name, its colon and the space. An answer without the header is
        // taken to have no body.
        const std::size_t length =
            length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
        // The whole answer takes the head, 4 bytes for the blank line and the body. With a head of
        // 100 bytes and a length of 20, the buffer must hold 124 bytes before it is cut.
        while (read_.size() < head_end + 4 + length)
            if (!receive()) return {};
        Answer a;
        // In "HTTP/1.1 200 OK" the version takes 8 characters and a space follows, so the status
        // is the three digits from offset 9.
        a.status = std::stoi(head.substr(9, 3));
        a.text = read_.substr(head_end + 4, length);
        a.body = a.text.empty() ? json() : json::parse(a.text);
        // Removes this answer and no more. What follows in the buffer may be the beginning of the
        // next one, which the next call needs.
        read_.erase(0, head_end + 4 + length);
        return a;
    }
    // Whether the stand-in closed the connection, with nothing more to read.
    bool closed_by_peer() { return read_.empty() && !receive(); }

  private:
    bool receive() {
        char buffer[64 * 1024];
        // Blocks until something arrives. The end of the connection and an error both give false,
        // which callers treat alike.
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        read_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    std::string read_;
};

std::string post(const std::string& path, const json& body) {
    // The length is taken from the finished text, in bytes. No Connection header is written, since
    // HTTP/1.1 keeps a connection open unless told otherwise. The path needs its leading slash
    // here, unlike the paths given to Api.
    const std::string text = body.dump();
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// The stand-in waits for a kept connection's next request in its own loop and reads it through its own
// buffer: requests that come together, in pieces, larger than a read or after the connection sat idle
// are each answered, in order, on the one connection.
TEST(ServiceStandinConnections, AKeptConnectionAnswersEachRequestInOrderHoweverItsBytesArrive) {
    StandinOptions options;
    options.request_log = false;
    options.keep_alive_seconds = 600;  // the idle while below never outlasts it, however slow the machine
    ServiceStandin standin(options);
    RawConnection c(standin.port());
    ASSERT_TRUE(c.connected());
    const auto signup = [](const std::string& email, const std::string& password) {
        return post("/auth/signup", {{"name", "N"}, {"email", email}, {"password", password}});
    };
    const auto login = [](const std::string& email, const std::string& password) {
        return post("/auth/login", {{"email", email}, {"password", password}});
    };

    // Two requests in one write.
    c.send(signup("ada@example.test", "pw") + login("ada@example.test", "wrong"));
    const Answer created = c.answer();
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(created.body["email"], "ada@example.test");
    EXPECT_EQ(c.answer().status, 401);

    // One request in pieces: the line, the headers, the body.
    const std::string pieces = login("ada@example.test", "pw");
    // The offset just past the blank line, where the body begins. The first piece of 10 characters
    // is "POST /auth", which breaks off inside the request line.
    const std::size_t body_at = pieces.find("\r\n\r\n") + 4;
    c.send(pieces.substr(0, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send(pieces.substr(10, body_at - 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send(pieces.substr(body_at));
    EXPECT_EQ(c.answer().status, 403);  // the password matched; the address is not confirmed

    // Idle for longer than the loop's wait between its looks whether the server stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The connection is the same as before the pause; an answer shows that idling did not close it
    // or upset the reading of the next request.
    c.send(login("ada@example.test", "pw"));
    EXPECT_EQ(c.answer().status, 403);

    // A body far larger than a read, followed in the same write by a request that needs it whole.
    const std::string long_password(300 * 1024, 'p');
    // The password has 307200 characters, and the last sign-in leaves out the first of them. If
    // the body had been cut or shifted, the full password would not match with 403 or the shorter
    // one would not fail with 401.
    c.send(signup("bob@example.test", long_password) + login("bob@example.test", long_password) +
           login("bob@example.test", long_password.substr(1)));
    EXPECT_EQ(c.answer().status, 200);
    EXPECT_EQ(c.answer().status, 403);
    EXPECT_EQ(c.answer().status, 401);

    // The caller closing its side ends the connection.
    c.end_writing();
    // True only when the buffer is empty as well, so this also shows that no unexpected extra
    // answer was sent.
    EXPECT_TRUE(c.closed_by_peer());
}

}  // namespace
}  // namespace quillmere_testing
