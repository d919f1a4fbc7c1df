#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Small helpers for tests that work with real files and real tools.
namespace quillmere_testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output only
};

// Runs a command line through /bin/sh; `input` goes to its standard input.
CommandResult run_command(const std::string& command_line, const std::string& input = {});

// Single-quoted for /bin/sh.
std::string shell_quote(const std::string& text);

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// Every regular file below `root`, by its path relative to `root`, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> read_tree(const std::filesystem::path& root);

// Runs `work` in a child process as the unprivileged user "nobody" (root passes every permission
// check) and answers the text it returned; nothing when the child could not drop its privileges.
std::optional<std::string> output_as_nobody(const std::function<std::string()>& work);

// While it lives, the calling thread, and every thread it starts meanwhile, meets permission bits
// like any other user even as root (who otherwise reads every folder): the two capabilities that pass
// those checks leave its effective set, and come back at the end. Not `active` where they could not
// be given up.
class WithoutFileRights {
  public:
    WithoutFileRights();
    ~WithoutFileRights();
    WithoutFileRights(const WithoutFileRights&) = delete;
    WithoutFileRights& operator=(const WithoutFileRights&) = delete;

    bool active() const { return active_; }

  private:
    bool active_ = false;
    bool dropped_ = false;
    std::uint32_t saved_effective_ = 0;
};

// Deterministic bytes that do not compress.
std::vector<std::uint8_t> noise_bytes(std::size_t size, std::uint32_t seed);

}  // namespace quillmere_testing
