/*
 * Checks the exclusion preview against small folder trees built on disk. Tests write files of
 * known sizes under a temporary source folder, run the real walk over it and compare counters,
 * sampled entries and errors with totals worked out by hand. Most go through the fixture's helper,
 * which expects success; the failure cases call the preview directly.
 */
#include "core/applications/backup/preview_exclusions.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/applications/backup/exclusions.hpp"
#include "testing/fixtures.hpp"

namespace quillmere_core::applications::backup {
namespace {

namespace stdfs = std::filesystem;
using api_types::backup_config::BackupExclusionConfig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class PreviewTest : public ::testing::Test {
  protected:
    // The source folder exists from the start, so a preview without any written file would see an
    // empty folder and not a missing one.
    PreviewTest() { stdfs::create_directories(src_); }

    // Makes the parent folders first, because opening an output stream does not create them. The
    // stream is a temporary and closes at the end of its statement, so the full size is on disk
    // before a preview reads it.
    void write(const std::string& rel, std::size_t size) {
        stdfs::create_directories((src_ / rel).parent_path());
        std::ofstream(src_ / rel, std::ios::binary) << std::string(size, 'x');
    }
    // A failed preview is recorded as a test failure with its error text, and an empty response is
    // returned so that the caller's checks can go on without reading a value that is not there.
    PreviewBackupExclusionsResponse preview(std::vector<BackupExclusionEntry> entries,
                                            std::uint64_t limit = 100) {
        auto r = preview_backup_exclusions({src_.string(), BackupExclusionConfig{std::move(entries)}, limit});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r ? std::move(*r) : PreviewBackupExclusionsResponse{};
    }

    quillmere_testing::TempDir tmp_;
    // Built from `tmp_`, so it has to stay declared after it: members are initialised in
    // declaration order.
    stdfs::path src_ = tmp_ / "src";
};

TEST_F(PreviewTest, FilesInsideAMatchedFolderCountOnTheirOwnPaths) {
    write("app/node_modules/a.js", 10);
    write("app/node_modules/sub/b.js", 20);
    write("app/main.js", 5);
    write("secret/inside.txt", 7);  // the folder matches the name rule, the file does not
    write("notes/x.log", 3);

    const auto r = preview(
        {BackupExclusionEntry::preset(BackupExclusionPreset::DeveloperDependencies),
         BackupExclusionEntry::custom({"1", true, BackupExclusionRuleKind::FileOrFolderName, "secret"}),
         BackupExclusionEntry::custom({"2", true, BackupExclusionRuleKind::FileExtension, ".log"})});
    // Excluded are a.js, b.js and x.log, 10 + 20 + 3 = 33 bytes; included are main.js and
    // inside.txt, 5 + 7 = 12.
    EXPECT_EQ(r.excluded_files, 3u);
    EXPECT_EQ(r.excluded_bytes, 33u);
    EXPECT_EQ(r.included_files, 2u);
    EXPECT_EQ(r.included_bytes, 12u);
    EXPECT_THAT(r.errors, IsEmpty());
    EXPECT_THAT(
        r.sample_excluded_files,
        UnorderedElementsAre(PreviewExcludedFile{"app/node_modules/a.js", 10, "**/node_modules/**"},
                             PreviewExcludedFile{"app/node_modules/sub/b.js", 20, "**/node_modules/**"},
                             PreviewExcludedFile{"notes/x.log", 3, "**/*.log"}));
}

TEST_F(PreviewTest, SampleLimitAndMatchedRuleOfTheFirstPattern) {
    write(".DS_Store", 1);
    write("deep/.DS_Store", 2);
    const std::vector<BackupExclusionEntry> os = {
        BackupExclusionEntry::preset(BackupExclusionPreset::OsMetadata)};

    // The limit of 10 is above the two matches, so this sample is complete and serves as the
    // reference for the calls below.
    const auto all = preview(os, 10);
    EXPECT_THAT(all.sample_excluded_files,
                UnorderedElementsAre(PreviewExcludedFile{".DS_Store", 1, ".DS_Store"},
                                     PreviewExcludedFile{"deep/.DS_Store", 2, "**/.DS_Store"}));
    // The source folder named with a trailing "/" gives the same relative paths.
    auto slashed = preview_backup_exclusions({src_.string() + "/", BackupExclusionConfig{os}, 10});
    ASSERT_TRUE(slashed);
    EXPECT_EQ(slashed->sample_excluded_files, all.sample_excluded_files);
    // A limit of 0 is raised to 1, so both rounds list one entry. The counters do not depend on
    // the limit and still report both files.
    for (std::uint64_t limit : {0u, 1u}) {
        const auto one = preview(os, limit);
        EXPECT_EQ(one.sample_excluded_files.size(), 1u) << limit;
        EXPECT_EQ(one.excluded_files, 2u) << limit;
        EXPECT_EQ(one.sample_excluded_files[0], all.sample_excluded_files[0]) << "walk order";
    }
}

TEST_F(PreviewTest, LinksAreNotFollowedAndCountWithTheirOwnSize) {
    write("big.iso", 4096);
    stdfs::create_symlink("big.iso", src_ / "link.iso");
    stdfs::create_symlink(".", src_ / "self");  // a loop only if followed
    // The glob matches the link by its own name, "link.iso", whatever it points to. Had the link
    // been followed, its target's 4096 bytes would have been counted twice.
    const auto r = preview({BackupExclusionEntry::glob("*.iso")});
    EXPECT_EQ(r.excluded_files, 2u);
    EXPECT_EQ(r.excluded_bytes, 4096u + 7u);  // the link's own text "big.iso"
    EXPECT_EQ(r.included_files, 1u);          // the link "self"
    EXPECT_THAT(r.errors, IsEmpty());
}

TEST_F(PreviewTest, NoEntriesIncludesEverythingThatIsNotAFolder) {
    write("a", 1);
    write("b/c", 2);
    stdfs::create_directories(src_ / "empty");
    const auto r = preview({});
    // The files "a" and "b/c" give 1 + 2 = 3 bytes; the folders "b" and "empty" are on neither
    // side of the count.
    EXPECT_EQ(r.included_files, 2u);
    EXPECT_EQ(r.included_bytes, 3u);
    EXPECT_EQ(r.excluded_files, 0u);
    EXPECT_THAT(r.sample_excluded_files, IsEmpty());
}

TEST_F(PreviewTest, MissingFolderIsOneErrorAndBadPatternFails) {
    auto missing = preview_backup_exclusions({(tmp_ / "absent").string(), {}, 5});
    ASSERT_TRUE(missing);
    ASSERT_EQ(missing->errors.size(), 1u);
    EXPECT_THAT(missing->errors[0], ::testing::HasSubstr((tmp_ / "absent").string()));
    EXPECT_EQ(
        missing->included_files + missing->excluded_files + missing->included_bytes + missing->excluded_bytes,
        0u);

    write("x", 1);
    // The folder exists and holds a file here, so the failure can come only from the pattern,
    // whose brace is not closed.
    auto bad = preview_backup_exclusions(
        {src_.string(), BackupExclusionConfig{{BackupExclusionEntry::glob("{a")}}, 5});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(bad.error().message(),
              "Invalid exclusion glob pattern `{a`: unclosed alternate group; missing '}'");
}

}  // namespace
}  // namespace quillmere_core::applications::backup
