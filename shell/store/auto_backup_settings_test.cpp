/*
 * Runs loading and saving of the auto-backup choice against real files in temporary folders: a
 * round trip down to the exact bytes, a table of stored texts, and the two ways a save can fail.
 * Where a test plants a store file, it does so before the first open, since an opened store stays
 * in memory and is not read again.
 */
#include "shell/store/auto_backup_settings.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "foundation/log/log.hpp"
#include "testing/fixtures.hpp"

namespace shell::store {
namespace {

using models::AutoBackupSettings;
using quillmere_testing::TempDir;

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AutoBackupSettingsStore, SavedChoiceReadsBackAndReplacesTheOldOneWhole) {
    TempDir tmp;
    Stores stores(tmp.path());
    EXPECT_EQ(load_auto_backup_settings(stores), std::nullopt);  // nothing saved yet

    ASSERT_TRUE(save_auto_backup_settings(stores, {true, 15}));
    // Differs from the first save in both fields, so a field left over from the old value would
    // show.
    ASSERT_TRUE(save_auto_backup_settings(stores, {false, 60}));
    EXPECT_EQ(load_auto_backup_settings(stores), (AutoBackupSettings{false, 60}));
    EXPECT_EQ(file_text(tmp / "auto-backup.json"), R"({"settings":{"enabled":false,"interval_minutes":60}})");

    // After a restart.
    Stores restarted(tmp.path());
    // The new Stores has nothing in memory yet, so this value can come only from the file.
    EXPECT_EQ(load_auto_backup_settings(restarted), (AutoBackupSettings{false, 60}));
}

TEST(AutoBackupSettingsStore, StoredValuesThatDoNotReadLoadAsNoneSilently) {
    // The first three rows do load: an extra member is ignored, an array fills the fields in
    // order, and members may come in either order. 18446744073709551615 is 2^64 - 1, the largest
    // unsigned 64-bit value.
    const struct {
        std::string file;
        std::optional<AutoBackupSettings> loaded;
    } cases[] = {
        {R"({"settings":{"enabled":true,"interval_minutes":30,"extra":[1]}})", AutoBackupSettings{true, 30}},
        {R"({"settings":[true,18446744073709551615]})", AutoBackupSettings{true, 18446744073709551615u}},
        {R"({"settings":{"interval_minutes":30,"enabled":false}})", AutoBackupSettings{false, 30}},
        {R"({"settings":{"enabled":true,"interval_minutes":-1}})", std::nullopt},
        {R"({"settings":{"enabled":true,"interval_minutes":1.5}})", std::nullopt},
        {R"({"settings":{"enabled":true,"interval_minutes":"30"}})", std::nullopt},
        {R"({"settings":{"enabled":"yes","interval_minutes":30}})", std::nullopt},
        {R"({"settings":{"enabled":true}})", std::nullopt},
        {R"({"settings":null})", std::nullopt},
        {R"({"other":{"enabled":true,"interval_minutes":30}})", std::nullopt},
        {R"({"settings":)", std::nullopt},  // a file that does not parse
    };
    for (const auto& c : cases) {
        TempDir tmp;
        std::ofstream(tmp / "auto-backup.json") << c.file;
        auto capture = foundation::log::install_capture();
        Stores stores(tmp.path());
        EXPECT_EQ(load_auto_backup_settings(stores), c.loaded) << c.file;
        EXPECT_TRUE(capture->records().empty());
    }
}

TEST(AutoBackupSettingsStore, FailuresAreInternalCommandErrors) {
    TempDir tmp;
    // Valid JSON but not an object, so the save fails at opening, before anything is set or
    // written.
    std::ofstream(tmp / "auto-backup.json") << "[]";
    Stores unreadable(tmp.path());
    auto opened = save_auto_backup_settings(unreadable, {true, 15});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), error::CommandError::Kind::Internal);
    EXPECT_TRUE(opened.error().message().starts_with("Failed to open auto-backup store: ")) << opened.error();
    EXPECT_EQ(file_text(tmp / "auto-backup.json"), "[]");  // untouched

    // A regular file where the folder should be. Opening below it fails with ENOTDIR, which counts
    // as an empty store, so the error comes only from the write.
    std::ofstream(tmp / "not-a-folder") << "x";
    Stores nowhere(tmp / "not-a-folder");
    auto saved = save_auto_backup_settings(nowhere, {true, 15});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with("Failed to save auto-backup store: ")) << saved.error();
}

}  // namespace
}  // namespace shell::store
