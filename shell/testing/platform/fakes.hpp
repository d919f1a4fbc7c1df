/*
 * Stands in for the opener, the folder picker, start at login, the standard folders and the
 * keychain, behind the same interfaces the real ones implement. A test sets public fields, runs
 * the code under test, then reads back what was recorded. Where a fake has `fail_with`, its text
 * comes back as the error and the stored state stays as it was. Nothing resets itself: a set
 * failure lasts until the test clears it. There is no locking, so the test and the calls have to
 * share a thread.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/platform/folder_picker.hpp"
#include "shell/platform/keychain.hpp"
#include "shell/platform/opener.hpp"
#include "shell/platform/standard_dirs.hpp"
#include "shell/platform/start_at_login.hpp"

// In-memory platform services for headless tests: they record what they were asked and answer what the
// test set.
namespace shell::platform::fakes {

// The three requests differ only in the list they land in; `record` decides for all of them
// whether they succeed.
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
    std::expected<void, std::string> record(std::vector<std::string>& into, const std::string& item) {
        // Checked before the push, so a failed request leaves no trace in the lists and they hold
        // successes only.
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
    int shown = 0;

    // Calls `done` before returning, so the caller must have its own state ready when it asks.
    // `shown` also counts the requests that are dropped.
    void pick_folder(std::function<void(std::optional<std::string>)> done) override {
        ++shown;
        if (!drop) done(choice);
    }
};

class FakeStartAtLogin final : public StartAtLogin {
  public:
    // Both the test's starting value and the result; a failing enable or disable leaves it alone.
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
        // Without a home no folder is found, even one present in `named`.
        if (!home_dir) return std::nullopt;
        if (auto it = named.find(dir); it != named.end()) return it->second;
        return std::nullopt;
    }
};

// Items in memory by domain and name. `status_value` is what the status query answers; `fail_with` makes
// every operation fail, `refuse_read` only the reads (the user cancelled the prompt).
class FakeKeychain final : public Keychain {
  public:
    // May hold an error itself; `status()` returns it as it stands, whatever `fail_with` says.
    std::expected<BiometryStatus, std::string> status_value = BiometryStatus{};
    std::optional<std::string> fail_with;
    std::optional<std::string> refuse_read;
    // Keyed by the pair, so "a" with "bc" and "ab" with "c" stay two items.
    std::map<std::pair<std::string, std::string>, foundation::SecretBytes> items;
    std::vector<std::string> reasons;  // of every read, in order

    std::expected<BiometryStatus, std::string> status() override { return status_value; }
    std::expected<void, std::string> store(std::string_view domain, std::string_view name,
                                           const foundation::SecretBytes& data) override {
        if (fail_with) return std::unexpected(*fail_with);
        // Storing under an existing key replaces the data.
        items[{std::string(domain), std::string(name)}] = data;
        return {};
    }
    std::expected<foundation::SecretBytes, std::string> read(std::string_view domain, std::string_view name,
                                                             std::string_view reason) override {
        // Noted before the checks below, so refused, failed and missing reads appear in `reasons`
        // too.
        reasons.emplace_back(reason);
        // When both are set, `fail_with` wins over `refuse_read`.
        if (fail_with) return std::unexpected(*fail_with);
        if (refuse_read) return std::unexpected(*refuse_read);
        auto it = items.find({std::string(domain), std::string(name)});
        if (it == items.end()) return std::unexpected(std::string("The specified item could not be found"));
        return it->second;
    }
    std::expected<void, std::string> remove(std::string_view domain, std::string_view name) override {
        if (fail_with) return std::unexpected(*fail_with);
        // `erase` returns how many items went, so removing the same item twice fails the second
        // time.
        if (items.erase({std::string(domain), std::string(name)}) == 0)
            return std::unexpected(std::string("The specified item could not be found"));
        return {};
    }
    // Puts raw text in place of an item's data, as another program might have.
    void put_text(std::string_view domain, std::string_view name, std::string_view text) {
        // Bypasses `fail_with`. The length comes from the view, so zero bytes inside the text are
        // kept and no terminator is added.
        items[{std::string(domain), std::string(name)}] = foundation::SecretBytes(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
};

}  // namespace shell::platform::fakes
