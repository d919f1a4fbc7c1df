/*
 * Reads only files planted in a temporary folder, so the result does not depend on the computer
 * running it.
 */
#include "shell/system/machine_id.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/fixtures.hpp"

namespace shell::system {
namespace {

TEST(MachineId, FirstLineTrimmedAndFailuresNamed) {
    quillmere_testing::TempDir tmp;
    std::ofstream(tmp / "id") << "0123456789abcdef0123456789abcdef\n";
    // Opens normally but has a blank first line, which gives a different error from a missing
    // file.
    std::ofstream(tmp / "empty") << "\n";
    EXPECT_EQ(read_machine_id(tmp / "id"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(read_machine_id(tmp / "empty").error(), (tmp / "empty").string() + " is empty");
    EXPECT_EQ(read_machine_id(tmp / "missing").error(), "cannot read " + (tmp / "missing").string());
}

}  // namespace
}  // namespace shell::system
