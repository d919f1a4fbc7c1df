/*
 * Gives tests scratch folders, shell commands, whole-file reads and writes, and two ways to meet
 * permission bits without root's exemption. A command's input and output travel through files in a
 * scratch folder that is gone when the call returns, and reading a tree reuses the single-file
 * reader. One permission route changes the user of a forked child and brings its text back through
 * a pipe. The other edits the capability set of the calling thread and puts it back in the
 * destructor.
 */
#include "testing/fixtures.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quillmere_testing {

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so the name has to be a writable string and
    // is stored only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have locked the folder itself, and removal must be able to list it and write to
    // it. Errors are swallowed because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

CommandResult run_command(const std::string& command_line, const std::string& input) {
    TempDir scratch;
    const auto in_path = scratch / "stdin";
    const auto out_path = scratch / "stdout";
    {
        std::ofstream in(in_path, std::ios::binary);
        in << input;
    }
    // The parentheses make the redirections cover the whole command line. For "a; b" they would
    // otherwise apply to b alone.
    const std::string full =
        "(" + command_line + ") <" + shell_quote(in_path.string()) + " >" + shell_quote(out_path.string());
    const int status = std::system(full.c_str());
    CommandResult result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream out(out_path, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(out), {});
    return result;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // In blocks: a byte-wise iterator takes seconds for tens of MiB under the sanitizers.
    std::vector<std::uint8_t> bytes;
    std::array<char, 1 << 16> block;
    // The last short block fails the read but still counts its bytes: 70000 bytes arrive as 65536
    // and then 4464.
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
        bytes.insert(bytes.end(), block.begin(), block.begin() + in.gcount());
        if (!in) break;
    }
    return bytes;
}

std::map<std::string, std::vector<std::uint8_t>> read_tree(const std::filesystem::path& root) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), root).string()] = read_file(entry.path());
    return files;
}

std::vector<std::uint8_t> noise_bytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> out(size);
    // Xorshift stays at zero once it is there. The 32-bit seed changes only the low half of the
    // constant, so the state starts non-zero for every seed.
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

std::optional<std::string> output_as_nobody(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        // The group goes first, because after setuid the process may no longer change it.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        const std::string out = work();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // The pipe is drained before waitpid, since a child with more text than the pipe holds blocks
    // until someone reads.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

namespace {

// The thread's own sets: the raw calls act on the calling thread alone, where libc's would act on all.
bool capabilities(__user_cap_data_struct (&data)[2], bool set) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

constexpr std::uint32_t kFileRights = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

}  // namespace

WithoutFileRights::WithoutFileRights() {
    __user_cap_data_struct data[2]{};
    if (!capabilities(data, false)) return;
    saved_effective_ = data[0].effective;
    // Only the effective set shrinks. The permitted set is left alone, which is what lets the
    // destructor raise the rights again.
    data[0].effective &= ~kFileRights;
    dropped_ = (saved_effective_ & kFileRights) != 0 && capabilities(data, true);
    // A thread that had neither right is active too, but has nothing to restore.
    active_ = dropped_ || (saved_effective_ & kFileRights) == 0;
}

WithoutFileRights::~WithoutFileRights() {
    if (!dropped_) return;
    __user_cap_data_struct data[2]{};
    if (!capabilities(data, false)) return;
    data[0].effective = saved_effective_;
    (void)capabilities(data, true);
}

}  // namespace quillmere_testing
