// The service stand-in driven over real HTTP with plain requests and raw JSON, so that its answers are
// checked apart from the client's adapters and record types.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/http/http.hpp"
#include "testing/service_standin_launcher.hpp"

namespace quillmere_testing {
namespace {

using foundation::http::Method;
using nlohmann::json;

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
        if (!token.empty()) request.headers.set("Authorization", "Bearer " + token, true);
        if (body) {
            request.headers.set("Content-Type", "application/json");
            request.body.assign(body->begin(), body->end());
        }
        auto response = client_.send(request);
        if (!response) throw std::runtime_error("stand-in unreachable: " + response.error().to_string());
        Answer answer{response->status, response->body_text(), nullptr};
        if (!answer.text.empty()) answer.body = json::parse(answer.text);
        return answer;
    }

    Answer post(const std::string& path, const json& body) const {
        return send(Method::Post, path, body.dump());
    }
    Answer post_bare(const std::string& path) const { return send(Method::Post, path, std::nullopt); }
    Answer get(const std::string& path) const { return send(Method::Get, path, std::nullopt); }

    // The answer's body after checking a 200 status.
    json ok(const Answer& answer) const {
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

json bytes(std::size_t n, int fill) {
    return json(std::vector<int>(n, fill));
}

// A sealed value in the client's wire form: a 12-byte nonce and 48 bytes of ciphertext and tag.
json sealed(char fill = 'A') {
    return {
        {"nonce", std::string(16, fill)}, {"ciphertext", std::string(64, fill)}, {"algorithm", "Aes256Gcm"}};
}

std::string hex_of(int fill) {
    static const char* digits = "0123456789abcdef";
    std::string one{digits[fill >> 4], digits[fill & 15]};
    std::string out;
    for (int i = 0; i < 32; ++i) out += one;
    return out;
}

// A user's device, storage and backup configuration, made through the endpoints themselves.
struct Fixture {
    std::string device_id;
    std::string storage_id;
    std::string config_id;
};

class ServiceStandinTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        standin_ = std::make_unique<ServiceStandin>();
        client_ = std::make_unique<foundation::http::Client>(*foundation::http::Client::create());
    }
    static void TearDownTestSuite() {
        client_.reset();
        standin_.reset();
    }
    void SetUp() override { standin_->reset(); }

    static const ServiceStandin& standin() { return *standin_; }

    Api anonymous() const { return Api(*standin_, *client_); }

    Api user(const std::string& email) const {
        Api api = anonymous();
        const json signup = api.ok_post("auth/signup", {{"name", "N"}, {"email", email}, {"password", "pw"}});
        const json login = api.ok_post("auth/login", {{"email", email}, {"password", "pw"}});
        api.token = login["access_token"];
        api.user_id = signup["id"];
        return api;
    }

    static json object_meta(const Api& api, int fill, bool with_encryption = true) {
        json meta = {{"key", api.user_id + "/" + hex_of(fill)}, {"hash", hex_of(fill)}};
        if (with_encryption) meta["encryption"] = {{"nonce", bytes(12, fill)}, {"algorithm", "Aes256Gcm"}};
        return {{"ObjectStore", meta}};
    }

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

    static json config_body(const Fixture& s) {
        return {{"storage_id", s.storage_id},       {"display_name", "Documents"},
                {"local_device_id", s.device_id},   {"encrypted_source_dir", bytes(20, 1)},
                {"source_dir_nonce", bytes(12, 2)}, {"source_dir_blind_index", bytes(32, 3)},
                {"cleanup_type", "NoCleanup"},      {"encrypted_exclusion_config", nullptr},
                {"exclusion_config_nonce", nullptr}};
    }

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

    static std::string create_version(const Api& api, const Fixture& s, int path, std::int64_t version) {
        return api.ok_post("api/remote_file_version/create", version_body(s, path, version))["id"];
    }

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
    static inline std::unique_ptr<ServiceStandin> standin_;
    static inline std::unique_ptr<foundation::http::Client> client_;
};

// ---- authentication and routing ---------------------------------------------------------------------

TEST_F(ServiceStandinTest, EveryApiEndpointNeedsAValidBearerToken) {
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
    Api expired = user("ada@example.test");
    standin().expire_tokens();
    for (const auto& [method, path] : endpoints) {
        SCOPED_TRACE(path);
        const std::optional<std::string> body =
            method == Method::Get ? std::nullopt : std::optional<std::string>("{}");
        for (const Api* api : {&none, &wrong, &expired}) {
            const Answer answer = api->send(method, path, body);
            EXPECT_EQ(answer.status, 401);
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
        EXPECT_NE(answer.status, 401) << answer.text;
        if (answer.status == 404) {
            EXPECT_NE(answer.body["data"]["resource"], "endpoint") << answer.text;
        }
    }
}

TEST_F(ServiceStandinTest, UnknownPathsWrongMethodsAndBadBodiesAreRefusedInTheErrorForm) {
    Api ada = user("ada@example.test");
    expect_error(ada.post("api/no/such", json::object()), 404, "NotFound");
    expect_error(ada.post("api/dashboard/stats", json::object()), 405, "Validation");
    expect_error(ada.get("api/remote_storage/create"), 405, "Validation");
    expect_error(ada.send(Method::Post, "api/remote_storage/create", std::string("not json")), 400,
                 "Validation");
    expect_error(ada.send(Method::Post, "api/remote_storage/create", std::string("[1,2]")), 400,
                 "Validation");
    expect_error(ada.post_bare("api/gc/collect"), 400, "Validation");
}

// ---- wrapped keys -----------------------------------------------------------------------------------

TEST_F(ServiceStandinTest, WrappedKeysAreKeptOnePerKeyTypeAndTheLastStoreWins) {
    Api ada = user("ada@example.test");
    expect_error(ada.post("api/encrypted_dek/get", {{"key_type", "Password"}}), 404, "NotFound");

    const std::string salt_one(22, 'a');
    const std::string salt_two = "abcdefghijklmnopqrstu/";
    const json first =
        ada.ok_post("api/encrypted_dek/store",
                    {{"key_type", "Password"}, {"encrypted_key", sealed('A')}, {"salt", salt_one}});
    EXPECT_TRUE(first["id"].is_string());
    ada.ok_post("api/encrypted_dek/store",
                {{"key_type", "Password"}, {"encrypted_key", sealed('B')}, {"salt", salt_two}});
    EXPECT_EQ(ada.ok_post("api/encrypted_dek/get", {{"key_type", "Password"}}),
              json({{"encrypted_key", sealed('B')}, {"salt", salt_two}}));
    expect_error(ada.post("api/encrypted_dek/get", {{"key_type", "Recovery"}}), 404, "NotFound");
    ada.ok_post("api/encrypted_dek/store",
                {{"key_type", "Recovery"}, {"encrypted_key", sealed('C')}, {"salt", "recovery"}});
    EXPECT_EQ(ada.ok_post("api/encrypted_dek/get", {{"key_type", "Recovery"}})["encrypted_key"], sealed('C'));

    // Encryption counts as set up once a password copy is stored.
    EXPECT_EQ(ada.ok_post("auth/login",
                          {{"email", "ada@example.test"}, {"password", "pw"}})["encryption_setup_required"],
              false);
}

TEST_F(ServiceStandinTest, WrappedKeyStoresWithAMalformedFieldAreRefused) {
    Api ada = user("ada@example.test");
    const json good = {{"key_type", "Password"}, {"encrypted_key", sealed()}, {"salt", std::string(22, 'a')}};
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
    json recovery = good;
    recovery["key_type"] = "Recovery";
    expect_error(ada.post("api/encrypted_dek/store", recovery), 400,
                 "Validation");  // salt of 8 letters wanted
    json no_salt = good;
    no_salt.erase("salt");
    expect_error(ada.post("api/encrypted_dek/store", no_salt), 400, "Validation");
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
    EXPECT_FALSE(created.contains("was_created"));

    expect_error(ada.post("api/local_device/create",
                          {{"physical_device_id", "m-1"}, {"display_name", "Again"}, {"platform", "macos"}}),
                 409, "Conflict");
    EXPECT_EQ(ada.ok_post("api/local_device/get", {{"physical_device_id", "m-1"}}), created);
    expect_error(ada.post("api/local_device/get", {{"physical_device_id", "m-2"}}), 404, "NotFound");

    json again =
        ada.ok_post("api/local_device/get-or-create",
                    {{"physical_device_id", "m-1"}, {"display_name", "Other"}, {"platform", "macos"}});
    EXPECT_EQ(again["was_created"], false);
    EXPECT_EQ(again["id"], created["id"]);
    const json fresh =
        ada.ok_post("api/local_device/get-or-create",
                    {{"physical_device_id", ""}, {"display_name", "Laptop"}, {"platform", "linux"}});
    EXPECT_EQ(fresh["was_created"], true);
    EXPECT_EQ(fresh["display_name"], "Laptop");

    const json all = ada.ok(ada.post_bare("api/local_device/list-all"))["devices"];
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], created);
    const json macs = ada.ok_post("api/local_device/list-by-platform", {{"platform", "macos"}})["devices"];
    ASSERT_EQ(macs.size(), 1u);
    EXPECT_EQ(macs[0]["id"], created["id"]);
    EXPECT_EQ(ada.ok_post("api/local_device/list-by-platform", {{"platform", "MACOS"}})["devices"],
              json::array());

    // The client always writes "display_name", null when there is none.
    expect_error(ada.post("api/local_device/create", {{"physical_device_id", "m-3"}, {"platform", "macos"}}),
                 400, "Validation");
    expect_error(
        ada.post("api/local_device/create", {{"physical_device_id", "m-3"}, {"display_name", nullptr}}), 400,
        "Validation");
}

// ---- storages ---------------------------------------------------------------------------------------

TEST_F(ServiceStandinTest, StoragesKeepTheirSealedSettingsVerbatimAndCarryAStatus) {
    Api ada = user("ada@example.test");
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
    EXPECT_EQ(list[0], json({{"id", id},
                             {"name", "Photos"},
                             {"storage_type", "Sftp"},
                             {"status", "Active"},
                             {"created_at", storage["created_at"]}}));

    EXPECT_EQ(ada.ok_post("api/remote_storage/update_status", {{"id", id}, {"status", "AuthTokenExpired"}}),
              json({{"success", true}}));
    EXPECT_EQ(ada.ok(ada.post_bare("api/remote_storage/list"))["list"][0]["status"], "AuthTokenExpired");

    EXPECT_EQ(ada.ok_post("api/remote_storage/reauth", {{"id", id}, {"config", sealed('Z')}}),
              json({{"success", true}}));
    EXPECT_EQ(ada.ok_post("api/remote_storage/get", {{"id", id}})["storage"]["config"], sealed('Z'));
    EXPECT_EQ(ada.ok(ada.post_bare("api/remote_storage/list"))["list"][0]["status"], "Active");

    const std::string unknown = "00000000-0000-4000-8000-00000000ffff";
    expect_error(ada.post("api/remote_storage/get", {{"id", unknown}}), 404, "NotFound");
    expect_error(ada.post("api/remote_storage/update_status", {{"id", id}, {"status", "Expired"}}), 400,
                 "Validation");
    expect_error(ada.post("api/remote_storage/get", {{"id", "00000000-0000-4000-8000-00000000FFFF"}}), 400,
                 "Validation");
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
    const Fixture s = setup(ada);
    const std::string version = create_version(ada, s, 7, 1);
    ada.ok_post("api/chunk/create", chunk_body(ada, s, version, 0, 9));
    ada.ok_post("api/encrypted_dek/store",
                {{"key_type", "Password"}, {"encrypted_key", sealed()}, {"salt", std::string(22, 'a')}});

    struct Case {
        const char* path;
        json body;
    };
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
    expect_error(bob.post("api/encrypted_dek/get", {{"key_type", "Password"}}), 404, "NotFound");
    EXPECT_EQ(bob.ok(bob.get("api/dashboard/stats"))["total_files_protected"], 0);
    // Same hash, Bob's own storage: a chunk the catalogue has not seen for him.
    const Fixture own = setup(bob, "machine-2");
    const std::string bob_version = create_version(bob, own, 7, 1);
    EXPECT_EQ(bob.ok_post("api/chunk/create", chunk_body(bob, own, bob_version, 0, 9))["existed_in_db"],
              false);
    // Bob's collection never hands out Ada's chunks.
    ada.ok_post("api/remote_file_version/move_to_bin", {{"version_id", version}});
    ada.ok_post("api/gc/update_retention_settings", {{"bin_retention_days", 0}});
    bob.ok_post("api/gc/update_retention_settings", {{"bin_retention_days", 0}});
    EXPECT_EQ(bob.ok_post("api/gc/collect", json::object())["orphaned_chunks"], json::array());
    EXPECT_EQ(ada.ok_post("api/gc/collect", json::object())["orphaned_chunks"].size(), 1u);
}

}  // namespace
}  // namespace quillmere_testing
