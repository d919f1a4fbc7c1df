#include "core/applications/restore/destination_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/fixtures.hpp"

namespace quillmere_core::applications::restore {
namespace {

namespace fs = std::filesystem;
using quillmere_testing::TempDir;

TEST(DestinationFolders, EachFolderIsOpenedOnceAndFewAreHeld) {
    TempDir dir;
    DestinationFolders folders(dir / "base", 3);
    auto first = folders.open("a/b", true);
    ASSERT_TRUE(first && *first) << first.error().to_string();
    auto again = folders.open("a/b", true);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(first->get(), again->get());  // the same descriptor, not a second walk
    EXPECT_EQ((*first)->path, dir / "base/a/b");
    EXPECT_TRUE(fs::is_directory(dir / "base/a/b"));

    for (int i = 0; i < 10; ++i) ASSERT_TRUE(folders.open("a/b/c" + std::to_string(i), true));
    EXPECT_LE(folders.held(), 4u);  // three below the base, and the base
    // A handle a caller holds stays usable after the cache let it go.
    EXPECT_EQ(::faccessat((*first)->fd.get(), ".", F_OK, 0), 0);

    // Without create a missing folder is no error, and nothing is made.
    auto missing = folders.open("not/there", false);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, nullptr);
    EXPECT_FALSE(fs::exists(dir / "base/not"));
}

TEST(DestinationFolders, LinksBelowTheBaseAndSharedFoldersAreRefused) {
    TempDir dir;
    fs::create_directories(dir / "base");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "base/link");
    fs::create_directories(dir / "base/shared");
    ::chmod((dir / "base/shared").c_str(), 0777);

    DestinationFolders folders(dir / "base");
    auto linked = folders.open("link/inner", true);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(),
              "restore destination path goes through a symbolic link: " + (dir / "base/link").string());
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

    auto shared = folders.open("shared/x", true);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message(),
              "restore destination folder is writable by everyone: " + (dir / "base/shared").string());
    EXPECT_FALSE(fs::exists(dir / "base/shared/x"));
}

TEST(DestinationFolders, OnlyEmptyFoldersThisJobMadeAreRemoved) {
    TempDir dir;
    fs::create_directories(dir / "base/kept_empty");
    DestinationFolders folders(dir / "base");
    ASSERT_TRUE(folders.open("x/y/deep", true));
    ASSERT_TRUE(folders.open("x/z", true));
    ASSERT_TRUE(folders.open("kept_empty/made", true));
    quillmere_testing::write_file(dir / "base/x/z/file", std::vector<std::uint8_t>{1, 2, 3});

    folders.remove_empty_made();
    EXPECT_FALSE(fs::exists(dir / "base/x/y"));
    EXPECT_TRUE(fs::exists(dir / "base/x/z/file"));
    EXPECT_FALSE(fs::exists(dir / "base/kept_empty/made"));
    EXPECT_TRUE(fs::is_directory(dir / "base/kept_empty"));  // it was there before
    // The cache forgot what went: the folder is made again on demand.
    auto remade = folders.open("x/y", true);
    ASSERT_TRUE(remade && *remade);
    EXPECT_TRUE(fs::is_directory(dir / "base/x/y"));
}

}  // namespace
}  // namespace quillmere_core::applications::restore
