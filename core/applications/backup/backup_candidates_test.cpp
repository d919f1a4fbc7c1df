/*
 * Checks which index entries become backup candidates, in what order and with which version,
 * against a real SQLite index in a temporary directory. The first test gathers all candidates at
 * once. The second pulls them in small pages while marking each one as backed up, as a running job
 * would, and does so once through the SQLite index and once through a wrapper that forwards only
 * part of the port's operations.
 */
#include "core/applications/backup/backup_candidates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/adapters/sqlite_local_index.hpp"
#include "testing/fixtures.hpp"

namespace quillmere_core::applications::backup {
namespace {

using model::LocalIndexEntry;
using ::testing::ElementsAre;

// Gives each test its own database file and a fresh configuration id.
class CandidatesTest : public ::testing::Test {
  protected:
    // Writes one row straight into the index, without a scan. The sealed name, nonce and blind
    // index are fixed filler bytes, which is enough because nothing here opens them. The ASSERT
    // leaves only this helper: a failed insert marks the test as failed, but the test body runs
    // on.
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
        // Left unset otherwise, which is what makes the entry count as unsynced.
        if (synced) e.synced_at = foundation::time::now();
        ASSERT_TRUE(index.upsert_file(e));
    }

    // Declared before the index, whose file lies inside it, so the index is destroyed first.
    quillmere_testing::TempDir tmp;
    adapters::SqliteLocalIndex index = adapters::SqliteLocalIndex::open(tmp / "i.db").value();
    foundation::Uuid config = foundation::Uuid::new_v4();
};

// Covers a new file, a changed one, an unchanged one and one of another configuration; rows are
// added out of order so that the sorting shows.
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

// The index's own operations only, so that the port's paging over list_by_prefix is what answers.
class PlainIndex final : public ports::LocalIndexPort {
  public:
    // Holds a reference only, so rows written through the fixture's index are visible through this
    // wrapper too.
    explicit PlainIndex(ports::LocalIndexPort& real) : real_(real) {}
    Result<std::optional<LocalIndexEntry>> get_by_path(const foundation::Uuid& id, std::string_view p) override {
        return real_.get_by_path(id, p);
    }
    Result<void> upsert_file(const LocalIndexEntry& e) override { return real_.upsert_file(e); }
    Result<std::vector<LocalIndexEntry>> list_by_prefix(const foundation::Uuid& id, std::string_view p) override {
        return real_.list_by_prefix(id, p);
    }
    Result<void> mark_backed_up(const foundation::Uuid& id, std::string_view p, std::int32_t v,
                                const foundation::Uuid& r) override {
        return real_.mark_backed_up(id, p, v, r);
    }
    Result<std::uint64_t> remove_missing(const foundation::Uuid& id, std::string_view p,
                                         std::span<const std::string> seen) override {
        return real_.remove_missing(id, p, seen);
    }
    Result<std::vector<LocalIndexEntry>> find_cleanup_candidates(const foundation::Uuid& id,
                                                                 foundation::time::Timestamp t) override {
        return real_.find_cleanup_candidates(id, t);
    }

  private:
    ports::LocalIndexPort& real_;
};

// With paging by offset, each mark would shrink the unsynced set and the next page would skip
// rows. Paging by last path has no such dependence, and this test holds both implementations to
// it.
TEST_F(CandidatesTest, PagesFollowTheLastPathSoMarksBetweenThemShiftNothing) {
    auto populate = [&](const foundation::Uuid& config) {
        // "/src/a-c" sorts before "/src/a/b" in byte order, which a walk of the folders would not give.
        add("/src/a/b", 1, std::nullopt, false, config);
        add("/src/a-c", 2, std::nullopt, false, config);
        add("/src/d", -5, std::nullopt, false, config);  // a damaged size counts as nothing
        add("/src/e", 4, std::nullopt, true, config);    // synced without a version is still taken
        add("/src/f", 8, 1, true, config);               // backed up, unchanged
        add("/src/g", 16, 2, false, config);
        // Shares the letters of "/src" but not the prefix "/src/", so it must stay out of the
        // totals and the list.
        add("/srcX/h", 32, std::nullopt, false, config);
    };

    PlainIndex plain(index);
    // Both ports work on the same database; only the way pages are produced differs.
    for (ports::LocalIndexPort* port : {static_cast<ports::LocalIndexPort*>(&index),
                                        static_cast<ports::LocalIndexPort*>(&plain)}) {
        SCOPED_TRACE(port == &index ? "sqlite" : "port's own paging");
        const auto config = foundation::Uuid::new_v4();  // the marks of one pass stay with it
        populate(config);
        const auto totals = count_backup_candidates(*port, config, "/src/").value();
        EXPECT_EQ(totals.files, 5u);
        // One term for each candidate in path order: /src/a-c and /src/a/b give 2 and 1, /src/d
        // gives 0 for its size of -5, /src/e gives 4 and /src/g gives 16.
        EXPECT_EQ(totals.bytes, 1u + 2u + 0u + 4u + 16u);

        // Five candidates in pages of 2 arrive as 2, 2 and 1, so marks fall between pages twice
        // and the short third page ends the walk.
        IndexCandidates source(*port, config, "/src/", 2);
        std::vector<std::string> got;
        while (auto next = source.next().value()) {
            got.push_back(next->path);
            // What the job does once a file is backed up; the pages after it must not move.
            ASSERT_TRUE(port->mark_backed_up(config, next->path, static_cast<std::int32_t>(next->version),
                                             foundation::Uuid::new_v4()));
        }
        EXPECT_THAT(got, ElementsAre("/src/a-c", "/src/a/b", "/src/d", "/src/e", "/src/g"));
        // Each candidate was marked during the loop, so a second run would find nothing left to
        // do.
        EXPECT_EQ(count_backup_candidates(*port, config, "/src/").value().files, 0u);
    }
}

}  // namespace
}  // namespace quillmere_core::applications::backup
