/*
 * Follows real descriptors on /dev/null through scope exit, move assignment, release and an
 * explicit close, asking the kernel after each step whether the number is still open.
 */
#include "foundation/fs/unique_fd.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace {

// F_GETFD changes nothing and fails on a closed descriptor.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhenDroppedOrReplacedAndNotAfterRelease) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        foundation::fs::UniqueFd fd(raw);
        EXPECT_TRUE(fd.valid());
    }
    // No other open comes in between, as the kernel could hand out the same number again.
    EXPECT_FALSE(is_open(raw));

    foundation::fs::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int first = a.get();
    foundation::fs::UniqueFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int second = b.get();
    a = std::move(b);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(a.get(), second);
    EXPECT_FALSE(b.valid());

    const int kept = a.release();
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(is_open(kept));
    foundation::fs::UniqueFd again(kept);
    EXPECT_EQ(again.close(), 0);
    EXPECT_FALSE(again.valid());
    EXPECT_FALSE(is_open(kept));
}

}  // namespace
