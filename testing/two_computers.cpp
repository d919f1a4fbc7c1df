/*
 * Lets one test program play two computers, each with an environment and a local index of its own.
 * ChildComputer starts the running program again with a test filter, and the two processes
 * exchange text lines over a pair of pipes. The child takes its settings from environment
 * variables, which child_side turns into a signed-in environment.
 */
#include "testing/two_computers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "core/adapters/sqlite_local_index.hpp"
#include "foundation/encoding/encoding.hpp"

extern char** environ;

namespace quillmere_testing {

quillmere_core::Result<quillmere_core::ports::BoxedStoragePort> ComputerEnv::storage_factory(
    const api_types::remote_storage::RemoteStorageConfig& config, const foundation::Uuid& id) const {
    // A failed creation is returned as it is, so wrap only ever receives a working port.
    auto port = quillmere_core::adapters::storage::create_storage_port(config, id, false, factory);
    if (!port || !wrap) return port;
    return wrap(std::move(*port));
}

ComputerEnv computer(const std::string& url, const std::filesystem::path& index,
                     const std::optional<std::string>& s3_endpoint) {
    // SQLite creates a missing database file but not a missing folder.
    std::filesystem::create_directories(index.parent_path());
    ComputerEnv env(*foundation::url::Url::parse(url),
                    std::make_shared<quillmere_core::adapters::SqliteLocalIndex>(
                        quillmere_core::adapters::SqliteLocalIndex::open(index).value()));
    if (s3_endpoint) env.factory.s3_endpoint = *s3_endpoint;
    return env;
}

namespace {

// A variable set to the empty text counts as unset.
const char* env_or_null(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

// With the prefix "T" this reads T_CHILD, T_DEK and T_INDEX, which are required, and
// T_S3_ENDPOINT, which is optional. The account must already exist on the service, since the child
// only logs in.
std::optional<ChildSide> child_side(const std::string& prefix) {
    const char* url = env_or_null(prefix + "_CHILD");
    const char* dek_hex = env_or_null(prefix + "_DEK");
    const char* index = env_or_null(prefix + "_INDEX");
    if (url == nullptr || dek_hex == nullptr || index == nullptr) return std::nullopt;
    const auto bytes = foundation::encoding::hex_decode(dek_hex);
    // The fixed-size span below requires exactly 32 bytes, which is 64 hex digits.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    const char* s3 = env_or_null(prefix + "_S3_ENDPOINT");
    ChildSide side{computer(url, index, s3 ? std::optional<std::string>(s3) : std::nullopt),
                   quillmere_core::domain::Dek(std::span<const std::uint8_t, 32>(bytes->data(), 32))};
    if (!side.env.user_api.login({kTwoComputersEmail, kTwoComputersPassword})) return std::nullopt;
    return side;
}

// A write may take only part of the text, so the loop goes on from where it stopped. An error ends
// it without a report.
void write_line(int fd, const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Reading one byte at a time leaves whatever follows the newline in the pipe for the next call. An
// empty line, end of file and an error all give an empty string.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

bool ChildComputer::start(const std::string& gtest_filter, const std::vector<std::string>& extra) {
    int up[2], down[2];
    // Close-on-exec keeps these descriptors out of the child; the copies made by dup2 below lose
    // the flag and stay open there.
    if (::pipe2(up, O_CLOEXEC) != 0) return false;
    if (::pipe2(down, O_CLOEXEC) != 0) {
        ::close(up[0]);
        ::close(up[1]);
        return false;
    }
    // The extra variables come first because getenv returns the first match, so they win over
    // inherited ones of the same name.
    std::vector<std::string> vars = extra;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    // Pointers are taken only once vars is complete, since a growing vector may move its strings.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + gtest_filter;
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, up[1], kChildToParent);
    posix_spawn_file_actions_adddup2(&actions, down[0], kParentToChild);
    const int spawned = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(up[1]);
    ::close(down[0]);
    // The parent's copies of the child's ends are closed by now; with its own write end still
    // open, it would never see end of file after the child exits.
    from_child_ = up[0];
    to_child_ = down[1];
    if (spawned != 0) {
        // With no process to wait for, end only closes the two pipe ends.
        pid_ = -1;
        (void)end(false);
    }
    return spawned == 0;
}

// Reads up to an empty line or end of file before waiting, so the child is not stuck on a full
// pipe. A child that wrote "ready" and then "done" gives "done"; a killed one gives an empty
// string. A second call finds everything at -1 and does nothing.
std::string ChildComputer::end(bool kill) {
    std::string last;
    if (pid_ > 0) {
        if (kill) ::kill(pid_, SIGKILL);
        for (std::string line; !(line = read_line(from_child_)).empty();) last = line;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (from_child_ >= 0) ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
    from_child_ = to_child_ = -1;
    return kill ? std::string() : last;
}

}  // namespace quillmere_testing
