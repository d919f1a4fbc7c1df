/*
 * Runs the pool and the connection against database files in temporary directories. The pool tests
 * hold the one connection so that other callers must wait, or let it grow idle or old, then judge
 * the pool by its counters, the error text or the captured log. They rely on short real sleeps and
 * timeouts, so the margins between those numbers matter. The connection tests cover the statement
 * cache, the column types and the error text.
 */
#include "core/adapters/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "foundation/log/log.hpp"
#include "testing/fixtures.hpp"

namespace quillmere_core::adapters::sqlite {
namespace {

using namespace std::chrono_literals;
using quillmere_testing::TempDir;

// Polls about once a millisecond for up to 10 seconds, then evaluates the condition once more for
// the verdict. A failed assertion leaves this function but not the test that called it.
void wait_for(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(condition());
}

class PoolTest : public ::testing::Test {
  protected:
    Pool make_pool(PoolOptions options) {
        // Pool cannot be copied, so it has to be built right in the return expression. Pools made
        // within one test open the same database file.
        return Pool(ConnectionOptions{(dir_ / "db.sqlite").string()}, options);
    }
    TempDir dir_;
};

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
    Pool pool = make_pool({});
    auto held = pool.acquire();
    ASSERT_TRUE(held.has_value());

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] {
            auto connection = pool.acquire();
            ASSERT_TRUE(connection.has_value());
            // Declared after the connection, the lock is released before the connection goes back.
            // The next waiter therefore cannot get its turn until this one has written its number,
            // and `order` shows the order of service.
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
        // The next waiter starts only once this one is queued.
        wait_for([&] { return pool.waiting() == static_cast<std::size_t>(i + 1); });
    }
    { auto release = std::move(*held); }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(pool.connections_opened(), 1u);
}

TEST_F(PoolTest, AWaitLongerThanTheLimitFailsAndLeavesTheQueue) {
    PoolOptions options;
    options.acquire_timeout = 100ms;
    Pool pool = make_pool(options);
    auto held = pool.acquire();
    ASSERT_TRUE(held.has_value());

    // The same thread holds the connection, so nothing can release it during this call and the
    // full 100 ms must run out.
    auto timed_out = pool.acquire();
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().text, "timed out after 100 ms waiting for the database connection");
    EXPECT_EQ(pool.waiting(), 0u);

    { auto release = std::move(*held); }
    EXPECT_TRUE(pool.acquire().has_value());
}

TEST_F(PoolTest, ASlowWaitIsLoggedAsAWarning) {
    auto log = foundation::log::install_capture();
    PoolOptions options;
    options.slow_acquire_warning = 20ms;
    Pool pool = make_pool(options);
    auto held = pool.acquire();
    std::thread releaser([&] {
        // Released after about 60 ms, three times the 20 ms warning threshold and far below the
        // default acquire timeout: the wait succeeds but counts as slow.
        std::this_thread::sleep_for(60ms);
        auto release = std::move(*held);
    });
    EXPECT_TRUE(pool.acquire().has_value());
    releaser.join();
    const auto events = log->with_message("Slow wait for the database connection");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, foundation::log::Level::Warn);
    EXPECT_TRUE(events[0].field("waited_ms").has_value());
}

TEST_F(PoolTest, IdleAndOldConnectionsAreReplacedUnseen) {
    PoolOptions idle;
    idle.idle_timeout = 30ms;
    Pool idle_pool = make_pool(idle);
    { ASSERT_TRUE(idle_pool.acquire().has_value()); }
    { ASSERT_TRUE(idle_pool.acquire().has_value()); }
    EXPECT_EQ(idle_pool.connections_opened(), 1u);
    // Twice the idle limit of 30 ms, so the next acquire must open a second connection.
    std::this_thread::sleep_for(60ms);
    { ASSERT_TRUE(idle_pool.acquire().has_value()); }
    EXPECT_EQ(idle_pool.connections_opened(), 2u);

    PoolOptions aging;
    aging.max_lifetime = 50ms;
    Pool aging_pool = make_pool(aging);
    // Eight rounds of at least 15 ms outlast the 50 ms lifetime: the fifth acquire comes after 60
    // ms or more. The sleep happens while the connection is lent, and the idle limit keeps its
    // long default, so age is what forces the replacement.
    for (int i = 0; i < 8; ++i) {
        auto connection = aging_pool.acquire();
        ASSERT_TRUE(connection.has_value());
        ASSERT_TRUE((*connection)->ping().has_value());
        std::this_thread::sleep_for(15ms);
    }
    EXPECT_GE(aging_pool.connections_opened(), 2u);
}

TEST(Connection, StatementCacheEvictsWithoutBreakingLentStatements) {
    TempDir dir;
    ConnectionOptions options{(dir / "db.sqlite").string()};
    options.statement_cache_capacity = 2;
    auto connection = Connection::open(options);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(
        (*connection)->execute_script("CREATE TABLE t (v BLOB); INSERT INTO t VALUES (1), (2);").has_value());

    auto lent = (*connection)->prepare("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(lent.has_value());
    ASSERT_EQ(lent->step(), DbResult<bool>(true));
    // Three further texts overfill a cache of two while `lent` stands on its first row.
    for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3"}) {
        auto other = (*connection)->prepare(sql);
        ASSERT_TRUE(other.has_value());
        ASSERT_EQ(other->step(), DbResult<bool>(true));
    }
    // Evicted from the cache meanwhile, the lent statement still reads on.
    ASSERT_EQ(lent->step(), DbResult<bool>(true));
    EXPECT_EQ(lent->row().int64("v"), DbResult<std::int64_t>(2));
}

TEST(Connection, EmptyBlobsAreBlobsAndErrorsCarrySQLiteText) {
    TempDir dir;
    auto connection = Connection::open(ConnectionOptions{(dir / "db.sqlite").string()});
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE((*connection)->execute_script("CREATE TABLE t (v BLOB NOT NULL);").has_value());
    {
        auto insert = (*connection)->prepare("INSERT INTO t VALUES (?1)");
        // A default span has a null data pointer, which SQLite would bind as NULL if passed on as
        // it is. The NOT NULL column would then refuse the row, so a successful insert proves that
        // a blob of length zero was bound.
        ASSERT_TRUE(insert->bind_blob(1, std::span<const std::uint8_t>()).has_value());
        EXPECT_EQ(insert->step(), DbResult<bool>(false));
    }
    {
        auto read = (*connection)->prepare("SELECT v FROM t");
        ASSERT_EQ(read->step(), DbResult<bool>(true));
        EXPECT_EQ(read->row().blob("v"), DbResult<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{}));
        EXPECT_FALSE(read->row().blob("missing").has_value());
        // The value is a blob, and asking for it as text is an error, not a conversion.
        EXPECT_FALSE(read->row().text("v").has_value());
    }
    auto bad = (*connection)->prepare("SELEKT 1");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().text.find("syntax error"), std::string::npos) << bad.error().text;
}

}  // namespace
}  // namespace quillmere_core::adapters::sqlite
