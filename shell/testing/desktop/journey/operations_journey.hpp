#pragma once

// What the operation journeys share: a folder of documents, a person signed up with a configuration of
// it on a local storage, and ways to reach the tree's rows and the runs' panels. For the journey test
// programs, over the page fixture.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/testing/desktop/journey_fixture.hpp"
#include "testing/fixtures.hpp"

namespace shell::desktop::gui_test {

inline std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

inline std::string text_of(const fs::path& file) {
    const auto bytes = quillmere_testing::read_file(file);
    return {bytes.begin(), bytes.end()};
}

// Every regular file below `root`, relative to it.
inline std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), root).string());
    return out;
}

class OperationsJourney : public PageJourney {
  protected:
    const fs::path documents = shared_ / "Documents";
    const fs::path storage = shared_ / "backup-drive";
    const fs::path elsewhere = shared_ / "Restored";
    const std::string note = "Dear diary, today the backup ran.\n";
    const std::string day = "Sand, sun, a little rain.\n";
    // Bytes no compressor shrinks to nothing, the same in every run of the program.
    const std::vector<std::uint8_t> photo = [] {
        std::vector<std::uint8_t> bytes(3 * 1024 * 1024 + 123);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
        return bytes;
    }();
    const std::string item = "#config-list li[id^=config-]";

    void prepare_documents() {
        for (const auto& folder : {documents / "photos" / "trip", documents / "cache", storage, elsewhere})
            fs::create_directories(folder);
        quillmere_testing::write_file(documents / "note.txt", bytes_of(note));
        quillmere_testing::write_file(documents / "photos" / "beach.raw", photo);
        quillmere_testing::write_file(documents / "photos" / "trip" / "day1.txt", bytes_of(day));
        quillmere_testing::write_file(documents / "cache" / "session.log", bytes_of("left out\n"));
    }

    // Signs up and makes a configuration of the documents on a local storage, the folder chosen in the
    // dialog.
    bool set_up(const std::string& email) {
        prepare_documents();
        if (!sign_up_and_unlock(email) || !add_local_storage("Backup drive", storage) ||
            !open_view("backups"))
            return false;
        if (!wait_for("document.getElementById('config-storage').options.length === 1", "the storages"))
            return false;
        picker_.answer(documents);
        click("#config-pick");
        if (!wait_for("document.getElementById('config-source').value === " + js(documents.string()),
                      "choosing the folder"))
            return false;
        fill("config-name", "My documents");
        click("#new-config-form button[type=submit]");
        return wait_for("document.querySelectorAll(" + js(item) + ").length === 1",
                        "creating the configuration");
    }

    // Ticks a checkbox as a person would, with the change event that follows.
    void tick_box(const std::string& selector) {
        const json done = page("(() => { const b = document.querySelector(" + js(selector) +
                               "); if (!b || b.disabled || !b.offsetParent) return false; b.click(); "
                               "return b.checked; })()");
        EXPECT_EQ(done, true) << "no box to tick at " << selector;
    }

    // Records what the run's panel shows each time it changes: bar value, counts and current file.
    void record_run_panel() {
        page(
            "(() => { window.__seen = []; new MutationObserver(() => { "
            "const p = document.querySelector('#config-list .run'); if (!p) return; "
            "const c = p.querySelector('.run-current'); "
            "window.__seen.push({ value: p.querySelector('progress').value, "
            "title: p.querySelector('.run-title').textContent, "
            "counts: p.querySelector('.run-counts').textContent, current: c ? c.textContent : '' }); })"
            ".observe(document.getElementById('config-list'), { subtree: true, childList: true }); "
            "return true; })()");
    }

    bool backed_up(const std::string& step) {
        return wait_for(
            "document.querySelector('#config-list .run.run-done, #config-list .run.run-failed') "
            "!== null",
            step);
    }

    std::string file_row(const fs::path& path) const {
        return "#file-tree li.file[data-path=\"" + path.string() + "\"]";
    }
    std::string folder_box(const fs::path& path) const {
        return "#file-tree li.folder[data-path=\"" + path.string() + "\"] > details > summary input.pick";
    }

    // On the new computer, signed in: it was named after its host ("New desktop", machine
    // "new-desktop-machine-id"), and the Files view offers the old computer's configuration, named by its
    // device and restored to Downloads by default. Takes the picture `picture`.
    bool finds_the_old_computers_files(const std::string& picture) {
        const json devices = standin_.requests_to("api/local_device/get-or-create");
        if (devices.empty()) {
            ADD_FAILURE() << "the new computer was not identified";
            return false;
        }
        const json named = json::parse(devices.back()["body"].get<std::string>());
        EXPECT_EQ(named["physical_device_id"], "new-desktop-machine-id") << named.dump();
        EXPECT_EQ(named["display_name"], "New desktop") << named.dump();
        if (!open_view("files") || !wait_for("document.querySelectorAll('#file-tree li.file').length === 4",
                                             "the old computer's files"))
            return false;
        EXPECT_EQ(texts("#files-config option"), std::vector<std::string>{"My documents (from Old laptop)"});
        EXPECT_EQ(page("document.getElementById('restore-destination').value"), "DownloadFolder");
        snapshot(picture);
        return !::testing::Test::HasFailure();
    }

    bool restored(const std::string& step) {
        return wait_for(
            "document.querySelector('#restore.run-done, #restore.run-failed') !== null && "
            "document.querySelectorAll('#restore-results li').length > 0",
            step);
    }
};

}  // namespace shell::desktop::gui_test
