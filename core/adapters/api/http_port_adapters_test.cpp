// One contract for every service port adapter, checked on the wire at the service stand-in: method,
// path, body and content type of each operation, how its answer is decoded, and how failures arrive.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_env/app_env.hpp"
#include "testing/fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

namespace quillmere_core::adapters::api {
namespace {

using app_env::AppEnv;
using foundation::url::Url;
using nlohmann::json;
using ports::api::ApiClientError;

namespace rv = api_types::remote_file_version;

// sign_in() registers this pair, and the test that signs in a second time must use the same one.
constexpr const char* kEmail = "ada@example.test";
constexpr const char* kPassword = "correct horse";

// Checked at compile time, so an adapter that loses its port breaks the build here with a clear
// message. The table below relies on the same relation when it binds each AppEnv field to a
// reference to its port.
static_assert(std::is_base_of_v<ports::api::UserApiPort, HttpUserApi>);
static_assert(std::is_base_of_v<ports::api::EncryptedDekApiPort, HttpEncryptedDekApi>);
static_assert(std::is_base_of_v<ports::api::LocalDeviceApiPort, HttpLocalDeviceApi>);
static_assert(std::is_base_of_v<ports::api::BackupJobApiPort, HttpBackupJobApi>);
static_assert(std::is_base_of_v<ports::api::RemoteFileVersionApiPort, HttpRemoteFileVersionApi>);
static_assert(std::is_base_of_v<ports::api::BackupConfigApiPort, HttpBackupConfigApi>);
static_assert(std::is_base_of_v<ports::api::GcApiPort, HttpGcApi>);
static_assert(std::is_base_of_v<ports::api::RemoteStorageApiPort, HttpRemoteStorageApi>);
static_assert(std::is_base_of_v<ports::api::RestoreJobApiPort, HttpRestoreJobApi>);
static_assert(std::is_base_of_v<ports::api::ChunkApiPort, HttpChunkApi>);
static_assert(std::is_base_of_v<ports::api::DashboardApiPort, HttpDashboardApi>);
static_assert(std::is_base_of_v<ports::api::PolicyApiPort, HttpPolicyApi>);

// The answer as JSON text ("null" for an operation without a record), so that one table covers all.
template <class R>
ApiResult<std::string> as_text(ApiResult<R> result) {
    // A failure passes through with its error untouched, so the tests can examine kind and content
    // as if they had called the operation directly.
    if (!result) return std::unexpected(std::move(result.error()));
    // ApiResult<void> has no value to encode, so the branch must be chosen at compile time; the
    // other one would not compile for void.
    if constexpr (std::is_void_v<R>) {
        return std::string("null");
    } else {
        return foundation::json::to_json_text(*result);
    }
}

// Decodes a JSON text that the test itself wrote. A bad text is recorded as a failure and a
// default T is returned, because the fatal ASSERT macros can't be used in a function that returns
// a value.
template <class T>
T read(const std::string& text) {
    auto value = foundation::json::from_json_text<T>(text);
    EXPECT_TRUE(value.has_value()) << text << ": " << value.error().message;
    return value ? std::move(*value) : T{};
}

// Takes the type of a port method apart. Only const methods with no parameter or one parameter
// match a specialisation; the primary template has no definition, so any other shape fails to
// compile when it is put in the table.
template <class>
struct OpTraits;
template <class P, class R>
struct OpTraits<ApiResult<R> (P::*)() const> {
    using Port = P;
    using Answer = R;
};
// Only this specialisation has a Request member, and op() tests for its presence to decide whether
// there is a record to build and send.
template <class P, class R, class A>
struct OpTraits<ApiResult<R> (P::*)(A) const> {
    using Port = P;
    using Answer = R;
    using Request = A;
};

struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::optional<std::string> body;  // exactly what goes on the wire; none: no body, no content type
    bool unit = false;                // answers with nothing
    std::string answer;               // a 2xx body the operation decodes; empty for unit operations
    // Takes the AppEnv as an argument instead of capturing one, so that a row can be run with a
    // signed-in environment, one without a session and one with another base. The answer comes
    // back as text, which gives operations with different records one signature.
    std::function<ApiResult<std::string>(const AppEnv&)> call;
};

// An operation of a port, called through the port interface on the client that AppEnv holds.
// `text` is the request record as JSON for operations that take one (default: a default record), or
// the fixed wire body of one that takes none. `answer` defaults to a default answer record.
template <auto Field, auto Op>
Case op(std::string name, std::string method, std::string path, std::optional<std::string> text = {},
        std::optional<std::string> answer = {}) {
    using T = OpTraits<decltype(Op)>;
    using Port = typename T::Port;
    using Answer = typename T::Answer;
    // For an operation without a request record this body is final: "gc collect" passes "{}" and
    // expects exactly that, while "device list-all" passes nothing and expects no body at all.
    // With a request record it is set again below.
    Case c{std::move(name), std::move(method), std::move(path), text, std::is_void_v<Answer>, "", {}};
    if constexpr (!std::is_void_v<Answer>) {
        // A default record encoded to JSON is an answer that should decode again, which spares
        // most rows from spelling one out. Rows give their own text where particular values are
        // wanted, such as {"count":3}.
        c.answer = answer ? *answer : foundation::json::to_json_text(Answer{});
    }
    if constexpr (requires { typename T::Request; }) {
        using Request = typename T::Request;
        // Without a given text the default record's encoding serves as the expectation, so such a
        // row checks that the adapter sends the record's own encoding and not some variation of
        // it.
        const std::string request_text = text ? *text : foundation::json::to_json_text(Request{});
        c.body = request_text;
        // The text is captured by value, because the lambda outlives this call as part of the
        // returned Case.
        c.call = [request_text](const AppEnv& env) {
            // Binding to the port type makes the call go through the virtual interface, as callers
            // of the port would make it, and not directly to the adapter class.
            const Port& port = env.*Field;
            // The text is decoded to a record here and encoded again by the adapter, and the body
            // is later compared as a string. Texts in the table must therefore have the encoder's
            // own form: the same key order, no spaces, and nulls written out. A value such as
            // "page_size":-5 also shows that the adapter does not correct its input.
            return as_text((port.*Op)(read<Request>(request_text)));
        };
    } else {
        // Nothing needs capturing here: Field and Op are template arguments, and there is no
        // request text to keep.
        c.call = [](const AppEnv& env) {
            const Port& port = env.*Field;
            return as_text((port.*Op)());
        };
    }
    return c;
}

// Must be a valid UUID, since it is both placed in JSON texts that are decoded to records and
// parsed directly for the configuration read.
const std::string kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Builds the table of operations that need a session; the account operations have a test of their
// own at the end. Some operations appear twice to cover different encodings, for example list_runs
// with a null limit and with 20, or a version status that is a bare string and one that carries a
// text.
std::vector<Case> authenticated_cases() {
    using namespace ports::api;
    std::vector<Case> cases = {
        // wrapped data keys
        op<&AppEnv::encrypted_dek_api, &EncryptedDekApiPort::store>("dek store", "POST",
                                                                    "api/encrypted_dek/store"),
        op<&AppEnv::encrypted_dek_api, &EncryptedDekApiPort::get>("dek get", "POST", "api/encrypted_dek/get",
                                                                  R"({"key_type":"Recovery"})"),
        // devices
        op<&AppEnv::local_device_api, &LocalDeviceApiPort::create>(
            "device create", "POST", "api/local_device/create",
            R"({"physical_device_id":"m-1","display_name":null,"platform":"linux"})"),
        op<&AppEnv::local_device_api, &LocalDeviceApiPort::get_by_physical_id>(
            "device get", "POST", "api/local_device/get", R"({"physical_device_id":"m-1"})"),
        op<&AppEnv::local_device_api, &LocalDeviceApiPort::get_or_create>(
            "device get-or-create", "POST", "api/local_device/get-or-create",
            R"({"physical_device_id":"m-1","display_name":"Desk","platform":"linux"})"),
        op<&AppEnv::local_device_api, &LocalDeviceApiPort::list_by_platform>(
            "device list-by-platform", "POST", "api/local_device/list-by-platform",
            R"({"platform":"linux"})"),
        op<&AppEnv::local_device_api, &LocalDeviceApiPort::list_all>("device list-all", "POST",
                                                                     "api/local_device/list-all"),
        // backup jobs
        op<&AppEnv::backup_job_api, &BackupJobApiPort::create_job>("backup job create", "POST",
                                                                   "api/backup_job/create"),
        op<&AppEnv::backup_job_api, &BackupJobApiPort::create_job_file>("backup job file create", "POST",
                                                                        "api/backup_job/file/create"),
        op<&AppEnv::backup_job_api, &BackupJobApiPort::complete_job_file>("backup job file complete", "POST",
                                                                          "api/backup_job/file/complete"),
        op<&AppEnv::backup_job_api, &BackupJobApiPort::complete_job>("backup job complete", "POST",
                                                                     "api/backup_job/complete"),
        op<&AppEnv::backup_job_api, &BackupJobApiPort::list_jobs>(
            "backup job list", "POST", "api/backup_job/list", R"({"page":0,"page_size":-5})"),
        op<&AppEnv::backup_job_api, &BackupJobApiPort::get_job_detail>("backup job detail", "POST",
                                                                       "api/backup_job/detail"),
        op<&AppEnv::backup_job_api, &BackupJobApiPort::get_latest_job>(
            "backup job latest", "GET", "api/backup_job/latest", std::nullopt, R"({"job":null})"),
        op<&AppEnv::backup_job_api, &BackupJobApiPort::get_resumable_job>("backup job resumable", "POST",
                                                                          "api/backup_job/resumable"),
        op<&AppEnv::backup_job_api, &BackupJobApiPort::log_cleanup_files>(
            "backup job cleanup log", "POST", "api/backup_job/cleanup/log",
            R"({"job_id":")" + kId + R"(","files":[]})"),
        op<&AppEnv::backup_job_api, &BackupJobApiPort::abandon_stale_jobs>("backup job abandon stale", "POST",
                                                                           "api/backup_job/abandon_stale",
                                                                           std::nullopt, R"({"count":3})"),
        // file versions and the bin
        op<&AppEnv::remote_file_version_api, &RemoteFileVersionApiPort::create>(
            "version create", "POST", "api/remote_file_version/create", std::nullopt,
            R"({"id":")" + kId + R"("})"),
        op<&AppEnv::remote_file_version_api, &RemoteFileVersionApiPort::update_status>(
            "version status, with a text", "POST", "api/remote_file_version/update_status",
            R"({"id":")" + kId + R"(","status":{"UploadFailed":"disk gone"}})"),
        op<&AppEnv::remote_file_version_api, &RemoteFileVersionApiPort::update_status>(
            "version status, bare", "POST", "api/remote_file_version/update_status",
            R"({"id":")" + kId + R"(","status":"VerifiedOnRemoteStorage"})"),
        op<&AppEnv::remote_file_version_api, &RemoteFileVersionApiPort::list_backed_up_files>(
            "version list files, first page", "POST", "api/remote_file_version/list_backed_up_files",
            R"({"backup_config_id":")" + kId + R"(","cursor":null,"limit":0})",
            R"({"files":[],"has_more":false,"next_cursor":null,"total_files":null})"),
        op<&AppEnv::remote_file_version_api, &RemoteFileVersionApiPort::list_backed_up_files>(
            "version list files, next page", "POST", "api/remote_file_version/list_backed_up_files",
            R"({"backup_config_id":")" + kId + R"(","cursor":[0,7,255],"limit":50})",
            R"({"files":[],"has_more":true,"next_cursor":[1,2],"total_files":120})"),
        op<&AppEnv::remote_file_version_api, &RemoteFileVersionApiPort::move_to_bin>(
            "version move to bin", "POST", "api/remote_file_version/move_to_bin"),
        op<&AppEnv::remote_file_version_api, &RemoteFileVersionApiPort::move_all_to_bin>(
            "version move all to bin", "POST", "api/remote_file_version/move_all_to_bin"),
        op<&AppEnv::remote_file_version_api, &RemoteFileVersionApiPort::restore_from_bin>(
            "version restore from bin", "POST", "api/remote_file_version/restore_from_bin"),
        op<&AppEnv::remote_file_version_api, &RemoteFileVersionApiPort::list_bin_versions>(
            "version list bin", "POST", "api/remote_file_version/list_bin"),
        // backup configurations
        op<&AppEnv::backup_config_api, &BackupConfigApiPort::create>("config create", "POST",
                                                                     "api/backup_config/create"),
        op<&AppEnv::backup_config_api, &BackupConfigApiPort::list_all>(
            "config list all", "GET", "api/backup_config/list_all", std::nullopt, R"({"list":[]})"),
        op<&AppEnv::backup_config_api, &BackupConfigApiPort::toggle_active>(
            "config toggle", "POST", "api/backup_config/toggle-active"),
        op<&AppEnv::backup_config_api, &BackupConfigApiPort::rename>("config rename", "POST",
                                                                     "api/backup_config/rename"),
        op<&AppEnv::backup_config_api, &BackupConfigApiPort::update_cleanup_type>(
            "config cleanup type", "POST", "api/backup_config/update-cleanup-type",
            R"({"id":")" + kId + R"(","cleanup_type":{"DaysAfterLastBackup":30}})",
            R"({"id":")" + kId + R"(","cleanup_type":"NoCleanup"})"),
        op<&AppEnv::backup_config_api, &BackupConfigApiPort::update_exclusion_config>(
            "config exclusions", "POST", "api/backup_config/update-exclusions"),
        // garbage collection
        op<&AppEnv::gc_api, &GcApiPort::collect>("gc collect", "POST", "api/gc/collect", "{}"),
        op<&AppEnv::gc_api, &GcApiPort::confirm_chunk_deletions>("gc confirm", "POST",
                                                                 "api/gc/confirm_chunk_deletions"),
        op<&AppEnv::gc_api, &GcApiPort::list_runs>("gc list runs, no limit", "POST", "api/gc/list_runs",
                                                   R"({"limit":null})"),
        op<&AppEnv::gc_api, &GcApiPort::list_runs>("gc list runs, limit", "POST", "api/gc/list_runs",
                                                   R"({"limit":20})"),
        op<&AppEnv::gc_api, &GcApiPort::get_run_detail>("gc run detail", "POST", "api/gc/run_detail"),
        op<&AppEnv::gc_api, &GcApiPort::get_retention_settings>("gc retention", "POST",
                                                                "api/gc/retention_settings", std::nullopt,
                                                                R"({"bin_retention_days":30})"),
        op<&AppEnv::gc_api, &GcApiPort::update_retention_settings>(
            "gc update retention", "POST", "api/gc/update_retention_settings", R"({"bin_retention_days":7})"),
        // storages
        op<&AppEnv::remote_storage_api, &RemoteStorageApiPort::create>("storage create", "POST",
                                                                       "api/remote_storage/create"),
        op<&AppEnv::remote_storage_api, &RemoteStorageApiPort::get_by_id>(
            "storage get", "POST", "api/remote_storage/get", R"({"id":")" + kId + R"("})"),
        op<&AppEnv::remote_storage_api, &RemoteStorageApiPort::list>("storage list", "POST",
                                                                     "api/remote_storage/list"),
        op<&AppEnv::remote_storage_api, &RemoteStorageApiPort::update_status>(
            "storage status", "POST", "api/remote_storage/update_status",
            R"({"id":")" + kId + R"(","status":"AuthTokenExpired"})", R"({"success":true})"),
        op<&AppEnv::remote_storage_api, &RemoteStorageApiPort::reauth>("storage reauth", "POST",
                                                                       "api/remote_storage/reauth"),
        // restore jobs
        op<&AppEnv::restore_job_api, &RestoreJobApiPort::create_job>("restore job create", "POST",
                                                                     "api/restore_job/create"),
        op<&AppEnv::restore_job_api, &RestoreJobApiPort::create_job_file>("restore job file create", "POST",
                                                                          "api/restore_job/file/create"),
        op<&AppEnv::restore_job_api, &RestoreJobApiPort::complete_job_file>(
            "restore job file complete", "POST", "api/restore_job/file/complete"),
        op<&AppEnv::restore_job_api, &RestoreJobApiPort::complete_job>("restore job complete", "POST",
                                                                       "api/restore_job/complete"),
        op<&AppEnv::restore_job_api, &RestoreJobApiPort::list_jobs>("restore job list", "POST",
                                                                    "api/restore_job/list"),
        op<&AppEnv::restore_job_api, &RestoreJobApiPort::get_job_detail>("restore job detail", "POST",
                                                                         "api/restore_job/detail"),
        op<&AppEnv::restore_job_api, &RestoreJobApiPort::get_latest_job>(
            "restore job latest", "GET", "api/restore_job/latest", std::nullopt, R"({"job":null})"),
        // chunks
        op<&AppEnv::chunk_api, &ChunkApiPort::create>("chunk create", "POST", "api/chunk/create",
                                                      std::nullopt,
                                                      R"({"id":")" + kId + R"(","existed_in_db":true})"),
        op<&AppEnv::chunk_api, &ChunkApiPort::get_chunks_for_version>(
            "chunk version chunks", "POST", "api/chunk/version-chunks", R"({"version_id":")" + kId + R"("})",
            R"({"chunks":[]})"),
        op<&AppEnv::chunk_api, &ChunkApiPort::update_storage_meta>("chunk storage meta", "POST",
                                                                   "api/chunk/update-storage-meta"),
        // dashboard and policies
        op<&AppEnv::dashboard_api, &DashboardApiPort::get_stats>(
            "dashboard stats", "GET", "api/dashboard/stats", std::nullopt,
            R"({"total_files_protected":1,"total_original_bytes":2,"total_uploaded_bytes":3,)"
            R"("total_deduplicated_bytes":4,"active_backup_configs":5,"total_backup_jobs":6,)"
            R"("total_restore_jobs":7})"),
        op<&AppEnv::policy_api, &PolicyApiPort::get_pending_policies>(
            "policy pending", "GET", "api/policy/pending", std::nullopt, R"({"list":[]})"),
        op<&AppEnv::policy_api, &PolicyApiPort::accept_policy>(
            "policy accept", "POST", "api/policy/accept",
            R"({"policy_version_id":")" + kId +
                R"(","ip_address":null,"user_agent":null,"physical_device_id":null})"),
        op<&AppEnv::policy_api, &PolicyApiPort::skip_policy>("policy skip", "POST", "api/policy/skip"),
    };

    // The two configuration reads take a bare value and wrap it in their request record.
    Case by_id{"config get",
               "POST",
               "api/backup_config/get",
               R"({"id":")" + kId + R"("})",
               false,
               foundation::json::to_json_text(api_types::backup_config::GetBackupConfigResponse{}),
               {}};
    // op() would derive both the argument and the body from one text, but here they differ: the
    // argument is the bare UUID while the body is an object with an "id" key. Hence the row is
    // written by hand, and kId must be used in both places.
    by_id.call = [](const AppEnv& env) {
        const ports::api::BackupConfigApiPort& port = env.backup_config_api;
        return as_text(port.get_by_id(*foundation::Uuid::parse(kId)));
    };
    Case with_storage{"config list with storage",
                      "POST",
                      "api/backup_config/list_config_with_storage",
                      R"({"physical_device_id":"m-1"})",
                      false,
                      R"({"list":[]})",
                      {}};
    // The argument must stay the same "m-1" that the expected body above names.
    with_storage.call = [](const AppEnv& env) {
        const ports::api::BackupConfigApiPort& port = env.backup_config_api;
        return as_text(port.list_with_remote_storage("m-1"));
    };
    cases.push_back(std::move(by_id));
    cases.push_back(std::move(with_storage));
    return cases;
}

class PortAdapters : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { standin_ = std::make_unique<quillmere_testing::ServiceStandin>(); }
    static void TearDownTestSuite() { standin_.reset(); }

    void SetUp() override {
        // Clears the requests and queued answers an earlier test may have left, which the test
        // that expects an empty log depends on.
        standin_->reset();
        index_ = open_index();
    }

    const quillmere_testing::ServiceStandin& standin() const { return *standin_; }

    // Each call makes an AppEnv with a session of its own; only the local index is shared. The
    // base has to parse as a URL, even where a test wants it to be refused later.
    AppEnv make_env(const std::string& base) const { return AppEnv(*Url::parse(base), index_); }
    AppEnv make_env() const { return make_env(standin_->url()); }

    // Creates the account at the stand-in and signs in through the env's user client; the stand-in's
    // state and log start afresh first, so that every case counts its own requests.
    std::string sign_in(const AppEnv& env) const {
        // This also drops answers still queued, so answer_next() must come after sign_in(), not
        // before.
        standin_->reset();
        // The account set-up leaves three entries in the log: this sign-up, the confirmation and
        // the login. Tests that count requests or look at the account paths have to allow for
        // them.
        httplib::Client raw("127.0.0.1", standin_->port());
        const json body = {{"name", "Ada"}, {"email", kEmail}, {"password", kPassword}};
        auto created = raw.Post("/auth/signup", body.dump(), "application/json");
        EXPECT_TRUE(created && created->status == 200);
        standin_->confirm_address(kEmail);
        auto login = env.user_api.login({kEmail, kPassword});
        EXPECT_TRUE(login.has_value()) << login.error();
        // On failure the empty string is returned after the failure has been recorded, because a
        // function with a result can't use the fatal assertions.
        return login ? login->access_token : std::string();
    }

    // The logged requests to one path as a JSON array, oldest first, each with its method,
    // authorization, body and content type. An absent header appears as null, while an absent body
    // appears as an empty string.
    json calls(const std::string& path) const { return standin_->requests_to(path); }

  private:
    AppEnv::LocalIndex open_index() {
        auto index = SqliteLocalIndex::open(dir_ / "local_index.db");
        EXPECT_TRUE(index.has_value());
        return std::make_shared<SqliteLocalIndex>(std::move(*index));
    }

    // Declared before index_, so the index is released before the directory that holds its file.
    quillmere_testing::TempDir dir_;
    AppEnv::LocalIndex index_;
    // Static because SetUpTestSuite runs without a fixture object; inline lets it be defined
    // inside the class.
    static inline std::unique_ptr<quillmere_testing::ServiceStandin> standin_;
};

// Text for failure messages that works for either outcome. It is needed where a test expects an
// error: its message is printed just when there is none, and error() may not be called on a result
// that holds a value.
std::string prefix_of(const ApiResult<std::string>& r) {
    if (r) return "success " + *r;
    return r.error().debug();
}

// The main check of the table: for each row exactly one request leaves, with the expected method,
// token and body, and the queued answer comes back decoded.
TEST_F(PortAdapters, EachOperationSendsItsRequestAndDecodesItsAnswer) {
    const AppEnv env = make_env();
    for (const Case& c : authenticated_cases()) {
        SCOPED_TRACE(c.name);
        // Signing in again for each row resets the log, so the counts below belong to this row
        // alone. The same env is used throughout, and each login replaces its token, so the one
        // returned here is the one to expect.
        const std::string token = sign_in(env);
        standin().answer_next(c.path, 200, c.answer);
        const auto result = c.call(env);
        ASSERT_TRUE(result.has_value()) << result.error().debug();
        if (c.unit) {
            EXPECT_EQ(*result, "null");
        } else {
            // Both sides are parsed, so key order and spacing do not count; a field lost or
            // changed while decoding does.
            EXPECT_EQ(json::parse(*result), json::parse(c.answer));
        }

        const json sent = calls(c.path);
        // Fatal, because the lines below index the first entry.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["method"], c.method);
        EXPECT_EQ(sent[0]["authorization"], "Bearer " + token);
        if (c.body) {
            // A string comparison on purpose: the body has to match byte for byte, not just as
            // equivalent JSON.
            EXPECT_EQ(sent[0]["body"], *c.body);
            EXPECT_EQ(sent[0]["content_type"], "application/json");
        } else {
            EXPECT_EQ(sent[0]["body"], "");
            EXPECT_TRUE(sent[0]["content_type"].is_null()) << sent[0]["content_type"];
        }
        // Nothing else reached the service: the account set-up (sign-up and confirmation), the sign-in
        // and this one call.
        EXPECT_EQ(standin().requests().size(), 4u);
    }
}

// Runs each row against five 200 answers and checks how strictly the body is read. An operation
// without a record accepts an empty body or null, even with white space around it, and rejects
// "{}" and "[]"; one with a record rejects an empty body, null and "[]".
TEST_F(PortAdapters, UnitOperationsTakeOnlyAnEmptyBodyOrNull) {
    const AppEnv env = make_env();
    struct Answer {
        std::string body;
        bool unit_ok;
        std::string unit_error;    // for operations without a record
        std::string record_error;  // for the others
    };
    // An empty error text stands for a combination that has no expected failure: the first three
    // rows succeed for unit operations, and the "{}" row is skipped for the others.
    const std::vector<Answer> answers = {
        {"", true, "", "Failed to parse empty response: "},
        {"null", true, "", "Failed to parse response: "},
        {" null\n", true, "", "Failed to parse response: "},
        {"{}", false, "Failed to parse response: ", ""},
        {"[]", false, "Failed to parse response: ", "Failed to parse response: "},
    };
    for (const Case& c : authenticated_cases()) {
        // One sign-in serves all five answers, since this test does not count requests.
        sign_in(env);
        for (const Answer& a : answers) {
            SCOPED_TRACE(c.name + " answered '" + a.body + "'");
            const std::string& expected = c.unit ? a.unit_error : a.record_error;
            if (!c.unit && expected.empty()) continue;  // "{}" may well be a whole record
            standin().answer_next(c.path, 200, a.body);
            const auto result = c.call(env);
            if (c.unit && a.unit_ok) {
                EXPECT_TRUE(result.has_value()) << prefix_of(result);
                continue;
            }
            ASSERT_FALSE(result.has_value()) << prefix_of(result);
            // An answer that can't be decoded arrives under the InvalidUrl kind, with the reason
            // in its text. Code that tells errors apart by kind has to know that this one covers
            // more than URLs.
            ASSERT_EQ(result.error().kind(), ApiClientError::Kind::InvalidUrl) << result.error().debug();
            // rfind with position 0 can match only at the start, so this tests for a prefix; the
            // decoder's own message may follow it.
            EXPECT_EQ(std::get<ports::api::InvalidUrl>(result.error()).text.rfind(expected, 0), 0u)
                << result.error().debug();
        }
    }
}

// Separates two kinds of failure: an error body the service's format allows becomes an Api error
// with its data, and one that can't be read as such becomes a Transport error.
TEST_F(PortAdapters, ServiceErrorsAndBrokenErrorBodiesArriveUnchanged) {
    const AppEnv env = make_env();
    for (const Case& c : authenticated_cases()) {
        SCOPED_TRACE(c.name);
        sign_in(env);
        standin().answer_next(c.path, 404, R"({"type":"NotFound","data":{"resource":"thing"}})");
        auto missing = c.call(env);
        ASSERT_FALSE(missing.has_value());
        ASSERT_EQ(missing.error().kind(), ApiClientError::Kind::Api) << missing.error().debug();
        // Compares the whole error, so the resource name "thing" must survive decoding as well as
        // the type.
        EXPECT_EQ(std::get<ports::api::Api>(missing.error()).error,
                  api_types::error::ApiError(api_types::error::NotFound{"thing"}));

        standin().answer_next(c.path, 500, "<html>down</html>");
        auto broken = c.call(env);
        ASSERT_FALSE(broken.has_value());
        EXPECT_EQ(broken.error().kind(), ApiClientError::Kind::Transport) << broken.error().debug();
        // Two entries for two calls: one for the 404 and one for the 500.
        EXPECT_EQ(calls(c.path).size(), 2u);  // neither is retried
    }
}

// Follows a rejected token through renewal: the first request gets a 401, one call to auth/refresh
// brings a new token, and the same request goes out again with it.
TEST_F(PortAdapters, A401IsRenewedAndResentOnceWithTheSameBody) {
    const AppEnv env = make_env();
    for (const Case& c : authenticated_cases()) {
        SCOPED_TRACE(c.name);
        const std::string first_token = sign_in(env);
        // Queued answers are used in order, so the first attempt meets the 401 and the resend
        // meets the 200.
        standin().answer_next(c.path, 401, R"({"type":"Unauthorized"})");
        standin().answer_next(c.path, 200, c.answer);
        const auto result = c.call(env);
        ASSERT_TRUE(result.has_value()) << result.error().debug();
        const json sent = calls(c.path);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(calls("auth/refresh").size(), 1u);
        EXPECT_EQ(sent[0]["authorization"], "Bearer " + first_token);
        // The token must change while method, body and content type stay the same; the request
        // therefore has to be kept until the resend is done.
        EXPECT_NE(sent[1]["authorization"], sent[0]["authorization"]);
        EXPECT_EQ(sent[1]["method"], sent[0]["method"]);
        EXPECT_EQ(sent[1]["body"], sent[0]["body"]);
        EXPECT_EQ(sent[1]["content_type"], sent[0]["content_type"]);

        // A second 401 is the service's answer, not a reason to renew again.
        standin().answer_next(c.path, 401, R"({"type":"Unauthorized"})", 2);
        const auto refused = c.call(env);
        ASSERT_FALSE(refused.has_value());
        ASSERT_EQ(refused.error().kind(), ApiClientError::Kind::Api) << refused.error().debug();
        EXPECT_EQ(calls(c.path).size(), 4u);
        EXPECT_EQ(calls("auth/refresh").size(), 2u);
    }
}

// Covers failures that are decided on the client's side, before anything goes out.
TEST_F(PortAdapters, NothingIsSentWithoutASessionOrToAnUnusableBase) {
    const AppEnv unsigned_env = make_env();
    // Plain http away from loopback is refused while the URL is formed, before the token is looked at.
    const AppEnv away = make_env("http://api.example.com/");
    for (const Case& c : authenticated_cases()) {
        SCOPED_TRACE(c.name);
        auto no_session = c.call(unsigned_env);
        ASSERT_FALSE(no_session.has_value());
        // The exact error is compared, because this text is what tells a missing session from the
        // other InvalidUrl errors.
        EXPECT_EQ(no_session.error(), ApiClientError::invalid_url("Not authenticated"));

        auto refused = c.call(away);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), ApiClientError::Kind::InvalidUrl);
        // The away environment has no session either, so getting a different error shows that the
        // base is checked before the session.
        EXPECT_NE(refused.error(), ApiClientError::invalid_url("Not authenticated"));
    }
    EXPECT_TRUE(standin().requests().empty());
}

// Answers that are valid JSON but don't fit the record must fail instead of being filled with
// defaults. Besides absent fields this covers a count of -1 and a null where a job is required.
TEST_F(PortAdapters, AnswersThatLackARequiredFieldFail) {
    const AppEnv env = make_env();
    sign_in(env);
    struct Broken {
        std::string path;
        std::string body;
        std::function<ApiResult<std::string>(const AppEnv&)> call;
    };
    const std::vector<Broken> cases = {
        {"api/chunk/create", R"({"id":")" + kId + R"("})",
         [](const AppEnv& e) { return as_text(e.chunk_api.create({})); }},
        {"api/backup_job/abandon_stale", R"({"count":-1})",
         [](const AppEnv& e) { return as_text(e.backup_job_api.abandon_stale_jobs()); }},
        {"api/backup_job/detail", R"({"job":null})",
         [](const AppEnv& e) { return as_text(e.backup_job_api.get_job_detail({})); }},
        {"api/backup_config/list_all", "{}",
         [](const AppEnv& e) { return as_text(e.backup_config_api.list_all()); }},
        {"api/dashboard/stats", R"({"total_files_protected":1})",
         [](const AppEnv& e) { return as_text(e.dashboard_api.get_stats()); }},
    };
    for (const Broken& b : cases) {
        SCOPED_TRACE(b.path + " answered " + b.body);
        standin().answer_next(b.path, 200, b.body);
        auto result = b.call(env);
        ASSERT_FALSE(result.has_value()) << prefix_of(result);
        ASSERT_EQ(result.error().kind(), ApiClientError::Kind::InvalidUrl);
        // Only the prefix is fixed; the rest depends on which field could not be read.
        EXPECT_EQ(
            std::get<ports::api::InvalidUrl>(result.error()).text.rfind("Failed to parse response: ", 0), 0u);
    }
    // Optional jobs may be absent; unknown keys are skipped.
    standin().answer_next("api/backup_job/resumable", 200, R"({"extra":1})");
    // The counterpart to the failures above: this answer has no "job" key and one unknown key, yet
    // decodes to a record without a job.
    auto resumable = env.backup_job_api.get_resumable_job({});
    ASSERT_TRUE(resumable.has_value()) << resumable.error();
    EXPECT_FALSE(resumable->job.has_value());
}

// ---- the account operations: no token at all ----

TEST_F(PortAdapters, AccountOperationsCarryNoTokenAndTouchNoSession) {
    const AppEnv env = make_env();
    // A session is present on purpose, since only then does the absence of a token in the requests
    // below show anything.
    sign_in(env);
    // Read through the chunk client, although the sign-in went through the user client; both see
    // the same session.
    const auto token_before = env.chunk_api.http().get_access_token();
    ASSERT_TRUE(token_before.has_value());

    struct Plain {
        std::string path;
        std::string body;
        std::string answer;
        std::function<ApiResult<std::string>(const AppEnv&)> call;
    };
    const std::vector<Plain> cases = {
        {"auth/signup", R"({"name":"Bo","email":"bo@example.test","password":"pw"})",
         R"({"id":")" + kId + R"(","name":"Bo","email":"bo@example.test","email_verified":false})",
         [](const AppEnv& e) {
             return as_text(e.user_api.create_user(read<api_types::user::UserCreateRequest>(
                 R"({"name":"Bo","email":"bo@example.test","password":"pw"})")));
         }},
        {"auth/verify-email", R"({"email":"bo@example.test","code":"123456"})",
         R"({"message":"ok","verified":true})",
         [](const AppEnv& e) {
             return as_text(e.user_api.verify_email({"bo@example.test", "123456"}));
         }},
        {"auth/resend-verification", R"({"email":"bo@example.test"})", R"({"message":"sent"})",
         [](const AppEnv& e) { return as_text(e.user_api.resend_verification({"bo@example.test"})); }},
    };
    // Each operation is called three times, with a good answer, a 401 and an unreadable answer,
    // and the log is examined afterwards.
    for (const Plain& p : cases) {
        SCOPED_TRACE(p.path);
        standin().answer_next(p.path, 200, p.answer);
        auto ok = p.call(env);
        ASSERT_TRUE(ok.has_value()) << ok.error().debug();
        EXPECT_EQ(json::parse(*ok), json::parse(p.answer));

        // A 401 is final here: no renewal, no resend; an unreadable 2xx answer quotes the body.
        standin().answer_next(p.path, 401, R"({"type":"Unauthorized"})");
        auto refused = p.call(env);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), ApiClientError::Kind::Api);
        // "{}" lacks the fields that each of these records requires, so decoding fails although
        // the status is 200.
        standin().answer_next(p.path, 200, "{}");
        auto unreadable = p.call(env);
        ASSERT_FALSE(unreadable.has_value());
        const auto& text = std::get<ports::api::InvalidUrl>(unreadable.error()).text;
        EXPECT_EQ(text.rfind("Failed to parse response: ", 0), 0u) << text;
        EXPECT_NE(text.find(". Body: {}"), std::string::npos) << text;

        json sent = calls(p.path);
        // The fixture's own account set-up came first.
        if (p.path == "auth/signup" || p.path == "auth/verify-email") sent.erase(sent.begin());
        // One entry per call above, so the 401 caused no resend. For sign-up and verification the
        // log held four before the set-up's entry was removed; resend-verification is not part of
        // the set-up and needs no removal.
        ASSERT_EQ(sent.size(), 3u);
        for (const auto& s : sent) {
            EXPECT_TRUE(s["authorization"].is_null());
            EXPECT_EQ(s["method"], "POST");
            EXPECT_EQ(s["content_type"], "application/json");
            // Parsed before comparing, so here the order of the keys does not matter, unlike in
            // the table test.
            EXPECT_EQ(json::parse(s["body"].get<std::string>()), json::parse(p.body));
        }
    }
    EXPECT_TRUE(calls("auth/refresh").empty());
    // The session's token is the same as before, so neither a refused nor a successful account
    // call replaced or cleared it.
    EXPECT_EQ(env.chunk_api.http().get_access_token(), token_before);
}

TEST_F(PortAdapters, SignInThroughOneCopyServesEveryClientOfEveryCopy) {
    const AppEnv env = make_env();
    // Cloned before any sign-in, so it can get a token only through a session it shares with env,
    // not from a copy made at cloning time.
    const AppEnv early = env.clone_env();
    const std::string first = sign_in(env);
    // A second sign-in replaces the pair for all of them.
    auto again = env.user_api.login({kEmail, kPassword});
    ASSERT_TRUE(again.has_value()) << again.error();
    // Without two different tokens the last check could not tell whether the clone uses the new
    // one or has kept the first.
    ASSERT_NE(again->access_token, first);
    standin().answer_next("api/dashboard/stats", 200,
                          foundation::json::to_json_text(api_types::dashboard::GetDashboardStatsResponse{}));
    ASSERT_TRUE(early.dashboard_api.get_stats().has_value());
    // The request went out through the early clone, yet it carries the token from the second login
    // made through env.
    EXPECT_EQ(calls("api/dashboard/stats")[0]["authorization"], "Bearer " + again->access_token);
    EXPECT_TRUE(calls("auth/login")[0]["authorization"].is_null());
}

}  // namespace
}  // namespace quillmere_core::adapters::api
