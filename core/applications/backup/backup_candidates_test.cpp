#include "core/applications/backup/backup_candidates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/adapters/sqlite_local_index.hpp"
#include "testing/fixtures.hpp"

namespace quillmere_core::applications::backup {
namespace {

using ::testing::ElementsAre;

class CandidatesTest : public ::testing::Test {
  protected:
    void add(const std::string& path, std::int64_t size, std::optional<std::int32_t> version, bool synced,
             const foundation::Uuid& config) {
        model::LocalIndexEntry e;
        e.backup_config_id = config;
        e.path = path;
        e.size = size;
        e.mtime = foundation::time::now();
        e.encrypted_name = {1, 2, 3};
        e.encrypted_name_nonce = std::vector<std::uint8_t>(12, 4);
        e.blind_index = std::vector<std::uint8_t>(32, 5);
        e.last_backed_up_version = version;
        if (synced) e.synced_at = foundation::time::now();
        ASSERT_TRUE(index.upsert_file(e));
    }

    quillmere_testing::TempDir tmp;
    adapters::SqliteLocalIndex index = adapters::SqliteLocalIndex::open(tmp / "i.db").value();
    foundation::Uuid config = foundation::Uuid::new_v4();
};

TEST_F(CandidatesTest, PicksNewAndChangedEntriesInByteOrderWithTheirNextVersion) {
    add("/src/b_new", 10, std::nullopt, false, config);
    add("/src/B_changed", 20, 3, false, config);   // changed since version 3
    add("/src/a_unchanged", 30, 2, true, config);  // backed up and unchanged
    add("/src/c_failed_attempt", 40, std::nullopt, false, config);
    add("/src/other_config", 60, std::nullopt, false, foundation::Uuid::new_v4());

    const auto candidates = find_backup_candidates(index, config, "/src").value();
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& c : candidates) got.emplace_back(c.path, c.version);
    // Upper case sorts before lower case.
    EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::uint32_t>{"/src/B_changed", 4},
                                 std::pair<std::string, std::uint32_t>{"/src/b_new", 1},
                                 std::pair<std::string, std::uint32_t>{"/src/c_failed_attempt", 1}));
    EXPECT_EQ(candidates[0].size, 20u);
    EXPECT_EQ(candidates[0].encrypted_name, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(candidates[0].blind_index, std::vector<std::uint8_t>(32, 5));
}

}  // namespace
}  // namespace quillmere_core::applications::backup
