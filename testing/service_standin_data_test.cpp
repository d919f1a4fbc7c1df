// The stand-in's data file: files it cannot use stop it with the file and the reason and are left as
// they were; a full disk stops it before the call is answered, and a restart finds the state before.
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/adapters/sqlite/sqlite.hpp"
#include "testing/fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

namespace quillmere_testing {
namespace {

namespace stdfs = std::filesystem;
namespace sqlite = quillmere_core::adapters::sqlite;
using nlohmann::json;

constexpr uid_t kNobody = 65534;

std::string read_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const stdfs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A database made by another program: `application_id` and `user_version` as given.
void make_database(const stdfs::path& path, std::int64_t application_id, std::int64_t user_version) {
    auto db = sqlite::Connection::open({.path = path.string()}).value();
    ASSERT_TRUE(db->execute_script("PRAGMA application_id = " + std::to_string(application_id) +
                                   "; PRAGMA user_version = " + std::to_string(user_version) +
                                   "; CREATE TABLE t (x); INSERT INTO t VALUES (42);"));
}

struct Ended {
    int status = 0;
    std::string error_text;
};

// Runs the stand-in on `file` until it ends by itself; as an unprivileged user when `unprivileged`
// (root writes everywhere). A stand-in that starts serving is a failure: it is killed.
Ended run_on(const stdfs::path& file, const stdfs::path& error_file, bool unprivileged) {
    std::string program = service_standin_program();
    if (unprivileged && geteuid() == 0) {
        // The build may lie where that user cannot go (a clone in root's home): the program is run
        // from beside the error file, whose folder the test opens to everyone.
        const stdfs::path reachable = error_file.parent_path() / "service_standin";
        std::error_code linked;
        stdfs::create_hard_link(program, reachable, linked);
        if (linked) stdfs::copy_file(program, reachable, stdfs::copy_options::overwrite_existing);
        program = reachable.string();
    }
    const std::string data = file.string();
    const std::string errors = error_file.string();
    const pid_t child = fork();
    if (child == 0) {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd >= 0) dup2(fd, STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        if (unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(126);
        alarm(60);  // one that serves instead of stopping ends here
        execl(program.c_str(), program.c_str(), "--data", data.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return {status, read_text(error_file)};
}

struct RefusedCase {
    const char* name;
    // Prepares the folder; answers the data file's path.
    std::function<stdfs::path(const stdfs::path& folder)> prepare;
    const char* reason;
    bool unprivileged = false;
};

TEST(ServiceStandinDataFile, FilesItCannotUseStopItNamingTheFileAndTheReasonAndStayAsTheyWere) {
    const std::vector<RefusedCase> cases = {
        {"a text file",
         [](const stdfs::path& folder) {
             write_text(folder / "data", "notes, not a database\n");
             return folder / "data";
         },
         "not an SQLite database"},
        {"another program's database",
         [](const stdfs::path& folder) {
             make_database(folder / "data", 0, 0);
             return folder / "data";
         },
         "belongs to another program"},
        {"a database of a newer stand-in",
         [](const stdfs::path& folder) {
             make_database(folder / "data", 0x514d5354, 2);
             return folder / "data";
         },
         "newer stand-in (schema 2"},
        {"an empty file",
         [](const stdfs::path& folder) {
             write_text(folder / "data", "");
             return folder / "data";
         },
         "empty"},
        {"a folder",
         [](const stdfs::path& folder) {
             stdfs::create_directories(folder / "data" / "inside");
             return folder / "data";
         },
         "not a regular file"},
        {"a missing folder", [](const stdfs::path& folder) { return folder / "missing" / "data"; },
         "does not exist"},
        {"a new file in a read-only folder",
         [](const stdfs::path& folder) {
             stdfs::permissions(folder, stdfs::perms::owner_read | stdfs::perms::owner_exec |
                                            stdfs::perms::group_read | stdfs::perms::group_exec |
                                            stdfs::perms::others_read | stdfs::perms::others_exec);
             return folder / "data";
         },
         "is read-only", true},
        {"its own file, read-only",
         [](const stdfs::path& folder) {
             { ServiceStandin made(on_data_file(folder / "data")); }
             stdfs::permissions(folder / "data", stdfs::perms::owner_read | stdfs::perms::group_read |
                                                     stdfs::perms::others_read);
             stdfs::permissions(folder, stdfs::perms::all);
             return folder / "data";
         },
         "read-only", true},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        stdfs::permissions(tmp.path(), stdfs::perms::all);  // an unprivileged run must reach it
        const stdfs::path folder = tmp / "folder";
        stdfs::create_directories(folder);
        const stdfs::path file = c.prepare(folder);
        const bool is_file = stdfs::is_regular_file(file);
        const std::string before = is_file ? read_text(file) : std::string();
        const Ended ended = run_on(file, tmp / "errors", c.unprivileged);
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 2) << ended.status;
        EXPECT_NE(ended.error_text.find(file.string()), std::string::npos) << ended.error_text;
        EXPECT_NE(ended.error_text.find(c.reason), std::string::npos) << ended.error_text;
        if (is_file) {
            EXPECT_EQ(read_text(file), before);
        }
        EXPECT_EQ(stdfs::exists(file), is_file || stdfs::is_directory(file));
        stdfs::permissions(folder, stdfs::perms::all);  // so that the folder can be removed
    }
}

TEST(ServiceStandinDataFile, ASecondStandInOnTheSameFileIsRefusedWhileTheFirstServes) {
    TempDir tmp;
    ServiceStandin first(on_data_file(tmp / "data"));
    const Ended second = run_on(tmp / "data", tmp / "errors", false);
    EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 2) << second.status;
    EXPECT_NE(second.error_text.find("another stand-in is using it"), std::string::npos) << second.error_text;
    httplib::Client client("127.0.0.1", first.port());
    EXPECT_TRUE(client.Post("/_standin/records", "{}", "application/json"));
}

struct Session {
    httplib::Client client;
    std::string token;

    explicit Session(const ServiceStandin& standin) : client("127.0.0.1", standin.port()) {}

    httplib::Result post(const std::string& path, const json& body) {
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        return client.Post("/" + path, headers, body.dump(), "application/json");
    }

    void sign_in(const std::string& email) {
        auto login = post("auth/login", {{"email", email}, {"password", "pw"}});
        ASSERT_TRUE(login && login->status == 200);
        token = json::parse(login->body)["access_token"];
    }

    json device(const std::string& physical_id, const std::string& name) {
        auto res = post("api/local_device/create",
                        {{"physical_device_id", physical_id}, {"display_name", name}, {"platform", "linux"}});
        if (!res) return nullptr;
        return json{{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
    }
};

// Ada's account, confirmed and signed in, with the device "machine-1" under that name.
void sign_up_with_a_device(const ServiceStandin& standin, Session& session, const std::string& name) {
    ASSERT_TRUE(
        session.post("auth/signup", {{"name", "Ada"}, {"email", "ada@example.com"}, {"password", "pw"}}));
    standin.confirm_address("ada@example.com");
    session.sign_in("ada@example.com");
    ASSERT_EQ(session.device("machine-1", name)["status"], 200);
}

TEST(ServiceStandinDataFile, AFullDiskStopsItBeforeTheCallIsAnsweredAndARestartFindsTheStateBefore) {
    TempDir tmp;
    StandinOptions options = on_data_file(tmp / "data");
    options.stderr_file = tmp / "errors";
    std::string token;
    {
        ServiceStandin standin(options);
        Session session(standin);
        sign_up_with_a_device(standin, session, "small");
        if (HasFatalFailure()) return;
        token = session.token;

        standin.control("data_limit", {{"pages", 1}});  // no room for anything more
        EXPECT_EQ(session.device("machine-2", std::string(200'000, 'x')), nullptr);  // never answered
        const int status = standin.wait_for_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        const std::string errors = read_text(tmp / "errors");
        EXPECT_NE(errors.find((tmp / "data").string()), std::string::npos) << errors;
        EXPECT_NE(errors.find("disk is full"), std::string::npos) << errors;
    }

    // The account and the first device are kept, the refused call left nothing, and tokens are
    // forgotten: the program signs in again at every start.
    ServiceStandin standin(options);
    Session session(standin);
    session.token = token;
    auto stale = session.post("api/local_device/list-all", json::object());
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 401);
    session.sign_in("ada@example.com");
    auto listed = session.post("api/local_device/list-all", json::object());
    ASSERT_TRUE(listed && listed->status == 200);
    const json devices = json::parse(listed->body)["devices"];
    ASSERT_EQ(devices.size(), 1u) << devices;
    EXPECT_EQ(devices[0]["physical_device_id"], "machine-1");
    // New records go on from where the file left off, never reusing an id.
    const json second = session.device("machine-2", "second");
    ASSERT_EQ(second["status"], 200);
    EXPECT_GT(second["body"]["id"].get<std::string>(), devices[0]["id"].get<std::string>());
}

// A call's writes are one transaction: a kill after some of its rows leaves the file as before the call.
TEST(ServiceStandinDataFile, AKillInTheMiddleOfACallsWriteLeavesTheFileAsBeforeTheCall) {
    TempDir tmp;
    const StandinOptions options = on_data_file(tmp / "data");
    json before;
    {
        ServiceStandin standin(options);
        Session session(standin);
        sign_up_with_a_device(standin, session, "first");
        if (HasFatalFailure()) return;
        before = standin.control("records");
        standin.control("kill_in_write", {{"rows", 1}});  // one of the device's row and the id counter's
        EXPECT_EQ(session.device("machine-2", "second"), nullptr);  // never answered
        const int status = standin.wait_for_exit();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    ServiceStandin standin(options);
    EXPECT_EQ(standin.control("records"), before);
    Session session(standin);
    session.sign_in("ada@example.com");
    EXPECT_EQ(session.device("machine-2", "second")["status"], 200);
}

// Calls that come together share a write: every call that was answered is in the file, whatever moment
// of the writes the program is killed at.
TEST(ServiceStandinDataFile, EveryAnsweredCallOfManyAtOnceOutlivesAKillAmongThem) {
    TempDir tmp;
    const StandinOptions options = on_data_file(tmp / "data");
    std::set<std::string> answered;
    {
        ServiceStandin standin(options);
        Session session(standin);
        sign_up_with_a_device(standin, session, "first");
        if (HasFatalFailure()) return;
        std::mutex mutex;
        std::atomic<int> count{0}, finished{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 8; ++t) {
            callers.emplace_back([&, t] {
                Session own(standin);
                own.token = session.token;
                for (int i = 0; i < 50; ++i) {
                    const std::string id = "machine-" + std::to_string(t) + "-" + std::to_string(i);
                    const json made = own.device(id, id);
                    if (made.is_null()) break;  // killed
                    if (made["status"] != 200) continue;
                    std::lock_guard lock(mutex);
                    answered.insert(id);
                    ++count;
                }
                ++finished;
            });
        }
        while (count < 60 && finished < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        standin.stop(SIGKILL);
        for (auto& caller : callers) caller.join();
    }
    ServiceStandin standin(options);
    Session session(standin);
    session.sign_in("ada@example.com");
    auto listed = session.post("api/local_device/list-all", json::object());
    ASSERT_TRUE(listed && listed->status == 200);
    std::set<std::string> kept;
    const json devices = json::parse(listed->body)["devices"];
    for (const auto& device : devices) kept.insert(device["physical_device_id"]);
    for (const auto& id : answered) EXPECT_TRUE(kept.contains(id)) << id;
}

}  // namespace
}  // namespace quillmere_testing
