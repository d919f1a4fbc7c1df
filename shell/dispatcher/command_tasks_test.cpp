/*
 * Exercises ThreadTasks with real threads: naming, a throwing task, the running count, and the
 * wait in the destructor.
 */
#include "shell/dispatcher/command_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "foundation/concurrency/spawn.hpp"

namespace shell::dispatcher {
namespace {

TEST(ThreadTasks, EachTaskRunsOnANamedThreadOfItsOwnAndAThrowingTaskEndsQuietly) {
    std::atomic<int> ran = 0;
    std::string name;
    {
        ThreadTasks tasks;
        ASSERT_TRUE(tasks.start("cmd get_platform", [&] {
            name = foundation::thread_name();
            ++ran;
        }));
        ASSERT_TRUE(tasks.start("cmd throws", [&] {
            ++ran;
            throw std::runtime_error("boom");
        }));
        tasks.wait_idle();
        EXPECT_EQ(tasks.running(), 0u);
        // Started with no wait_idle after it, so the count of 3 below holds only if the destructor
        // waits.
        ASSERT_TRUE(tasks.start("cmd late", [&] { ++ran; }));
    }  // waits for the last one
    EXPECT_EQ(ran, 3);
    // "cmd get_platform" is 16 bytes long, so its final "m" is lost.
    EXPECT_EQ(name, "cmd get_platfor");  // the kernel keeps 15 bytes
}

}  // namespace
}  // namespace shell::dispatcher
