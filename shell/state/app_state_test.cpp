/*
 * Checks what the slots of the application and tray state hold at the start, who sees a change,
 * and what becomes of a value that is replaced or cleared. Most tests set a value through one
 * access path and read it back through another: a copy of the state, a raw pointer to the key
 * bytes, or a thread that watches a released handle. The state tests run over the fake
 * environment, the key and handle tests on a bare slot.
 */
#include "shell/state/app_state.hpp"

#include <atomic>
#include <cstring>
#include <latch>

#include <gtest/gtest.h>

#include "testing/backup_fixture.hpp"

namespace shell::state {
namespace {

using quillmere_core::applications::backup::SchedulerConfig;

// Fills the whole key with one value, so that any byte read back tells which key it came from.
DataKey key_of(std::uint8_t fill) {
    DataKey key;
    std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), fill);
    return key;
}

DerivedKeys derived_of(std::uint8_t fill) {
    // Three different keys, for example 10, 11 and 12, so that a mix-up between them would show.
    // The values stay distinct, but above 253 the sums wrap around in a byte.
    return DerivedKeys{key_of(fill), key_of(fill + 1), key_of(fill + 2)};
}

using TestState = BasicAppState<quillmere_testing::FakeBackupEnv>;

TEST(AppState, StartsLockedWithoutDeviceOrScheduler) {
    quillmere_testing::BackupFixture fx;
    TestState state(fx.env);
    EXPECT_FALSE(state.data_key->has_value());
    EXPECT_FALSE(state.derived_keys->has_value());
    EXPECT_FALSE(state.local_device_id->has_value());
    EXPECT_FALSE(state.scheduler->has_value());
    // Copies share the slots.
    TestState copy = state;
    copy.local_device_id->set(fx.device_id);
    EXPECT_EQ(state.local_device_id->get(), fx.device_id);
    EXPECT_EQ(copy.env, state.env);
}

TEST(AppState, SignInEmptiesOnlyTheDataKey) {
    quillmere_testing::BackupFixture fx;
    TestState state(fx.env);
    state.data_key->set(key_of(1));  // an unlock: data key first, then the derived keys
    state.derived_keys->set(derived_of(10));

    state.data_key->clear();  // sign-in
    EXPECT_FALSE(state.data_key->get());
    // The derived keys stay until they are replaced or cleared themselves; having them does not
    // mean that a data key is present.
    EXPECT_EQ(state.derived_keys->get(), derived_of(10));
}

TEST(AppState, ReplacedAndEmptiedKeysAreOverwritten) {
    Slot<DataKey> slot;
    slot.set(key_of(0xAA));
    // Keeps the raw address of the bytes, to watch the same storage across the changes below.
    const std::uint8_t* held = slot.with_value([](const DataKey* key) { return key->data(); });

    // A second unlock overwrites the old bytes in place.
    slot.set(key_of(0xBB));
    EXPECT_EQ(slot.with_value([](const DataKey* key) { return key->data(); }), held);
    std::array<std::uint8_t, 32> seen{};
    std::memcpy(seen.data(), held, seen.size());
    for (auto b : seen) EXPECT_EQ(b, 0xBB);

    // Emptying leaves zeros where the key was.
    slot.clear();
    std::memcpy(seen.data(), held, seen.size());
    for (auto b : seen) EXPECT_EQ(b, 0);

    // A copy taken out is the user's own; the slot keeps its value.
    slot.set(key_of(0xCC));
    auto copy = slot.get();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->data(), held);
    EXPECT_EQ(*copy, key_of(0xCC));
}

TEST(AppState, AReleasedSchedulerHandleDetachesWithoutCancelling) {
    auto [tx, rx] = foundation::make_watch(SchedulerConfig{std::chrono::seconds(60), true});
    std::stop_source cancel;
    // Copies of a stop source share one stop state, so this one still answers after the original
    // has moved into the handle.
    std::stop_source kept_for_the_test = cancel;
    std::atomic<bool> ended{false};
    std::atomic<bool> saw_sender_gone{false};
    std::latch started(1);
    std::jthread loop(
        [token = cancel.get_token(), rx = std::move(rx), &ended, &saw_sender_gone, &started]() mutable {
            started.count_down();
            while (!token.stop_requested()) {
                // Returns on a new value, on a cancellation or when the sender is gone; only the
                // last sets the flag, so the two ways of ending can be told apart.
                if (rx.changed(token) == foundation::WatchWait::SenderGone) {
                    saw_sender_gone = true;
                    break;
                }
            }
            // The last access to the test's locals. The thread is detached by then, and the test
            // may return as soon as it sees this.
            ended = true;
        });
    started.wait();

    Slot<SchedulerHandle> slot;
    slot.set(SchedulerHandle{std::move(tx), std::move(cancel), JoinHandle(std::move(loop))});
    // Replacing the handle destroys the first one, and with it the only sender of the loop's
    // channel.
    slot.set(
        SchedulerHandle{foundation::make_watch(SchedulerConfig{}).first, std::stop_source{}, JoinHandle{}});

    // The released handle closed its channel, which the loop sees; its token was never cancelled.
    while (!ended) std::this_thread::yield();
    // Stored before `ended`, so it is already final once the loop above has seen `ended`.
    EXPECT_TRUE(saw_sender_gone);
    EXPECT_FALSE(kept_for_the_test.stop_requested());
}

TEST(TrayState, StartsWithTheIconAndNothingToShow) {
    BasicTrayState<std::string> tray("icon");
    EXPECT_EQ(tray.icon->get(), "icon");
    // The list slot starts with an empty list in it, whereas the status slot starts with no value
    // at all.
    EXPECT_EQ(tray.configs->get(), std::vector<models::TrayConfigItem>{});
    EXPECT_FALSE(tray.status->get());

    const foundation::Uuid a = foundation::Uuid::new_v4();
    tray.configs->set({{a, "Documents"}});
    tray.status->set("Idle");
    EXPECT_EQ(tray.configs->get(), (std::vector<models::TrayConfigItem>{{a, "Documents"}}));
    tray.configs->set({});
    EXPECT_EQ(tray.configs->get(), std::vector<models::TrayConfigItem>{});
    EXPECT_EQ(tray.status->get(), "Idle");

    // The name comes before the id here, the reverse of the initializers above: fields are matched
    // by key, not by position.
    const auto items = foundation::json::from_json_value<std::vector<models::TrayConfigItem>>(
        nlohmann::json::parse(R"([{"name":"B","id":")" + a.to_string() + R"("}])"));
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_EQ(*items, (std::vector<models::TrayConfigItem>{{a, "B"}}));
}

}  // namespace
}  // namespace shell::state
