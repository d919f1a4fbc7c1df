/*
 * Test doubles for the opener, folder picker, start-at-login and standard-folder interfaces,
 * driven through public fields that a test sets before a call and reads after it. In the opener
 * and the start-at-login switch, a set `fail_with` turns each call into that error until the test
 * clears it. The fields have no lock, so a test that calls from another thread must order its
 * reads and writes itself.
 */
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/platform/folder_picker.hpp"
#include "shell/platform/opener.hpp"
#include "shell/platform/standard_dirs.hpp"
#include "shell/platform/start_at_login.hpp"

// In-memory platform services for headless tests: they record what they were asked and answer what the
// test set.
namespace shell::platform::fakes {

class FakeOpener final : public Opener {
  public:
    std::vector<std::string> opened_paths, opened_urls, revealed;
    std::optional<std::string> fail_with;

    std::expected<void, std::string> open_path(const std::string& path) override {
        return record(opened_paths, path);
    }
    std::expected<void, std::string> open_url(const std::string& url) override {
        return record(opened_urls, url);
    }
    std::expected<void, std::string> reveal_path(const std::string& path) override {
        return record(revealed, path);
    }

  private:
    // The failure check comes first, so a refused item never appears in the lists.
    std::expected<void, std::string> record(std::vector<std::string>& into, const std::string& item) {
        if (fail_with) return std::unexpected(*fail_with);
        into.push_back(item);
        return {};
    }
};

// Answers the set choice; with `drop` it lets go of the callback without calling it.
class FakeFolderPicker final : public FolderPicker {
  public:
    std::optional<std::string> choice;
    bool drop = false;
    // Counts dropped requests too, as it goes up before `drop` is looked at.
    int shown = 0;

    void pick_folder(std::function<void(std::optional<std::string>)> done) override {
        ++shown;
        // Runs `done` on the caller's thread before pick_folder returns, so the caller must not
        // hold a lock that the callback takes.
        if (!drop) done(choice);
    }
};

class FakeStartAtLogin final : public StartAtLogin {
  public:
    bool enabled = false;
    std::optional<std::string> fail_with;

    std::expected<void, std::string> enable() override { return set(true); }
    std::expected<void, std::string> disable() override { return set(false); }
    std::expected<bool, std::string> is_enabled() override {
        if (fail_with) return std::unexpected(*fail_with);
        return enabled;
    }

  private:
    std::expected<void, std::string> set(bool value) {
        // A failed change leaves `enabled` as it was.
        if (fail_with) return std::unexpected(*fail_with);
        enabled = value;
        return {};
    }
};

class FakeStandardDirs final : public StandardDirs {
  public:
    std::optional<std::filesystem::path> home_dir;
    std::map<StandardDir, std::filesystem::path> named;

    std::optional<std::filesystem::path> home() override { return home_dir; }
    std::optional<std::filesystem::path> folder(StandardDir dir) override {
        // Without a home folder, entries in `named` are ignored too.
        if (!home_dir) return std::nullopt;
        if (auto it = named.find(dir); it != named.end()) return it->second;
        return std::nullopt;
    }
};

}  // namespace shell::platform::fakes
