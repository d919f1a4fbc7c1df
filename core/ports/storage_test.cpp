/*
 * Pins down which object keys and listing prefixes the storage port's checks accept, and that
 * storage wrappers repeat the wrapped adaptor's answer about cheap listing. The key cases run
 * through one table, and a refusal must also be a Validation error. The wrapper test lends a stub
 * to the three ways of borrowing a port and compares answers.
 */
#include "core/ports/storage.hpp"

#include <gtest/gtest.h>

namespace quillmere_core::ports {
namespace {

TEST(ObjectKeyCheck, RefusesKeysThatCouldLeaveTheStore) {
    // Two dots are refused as a whole path segment, not as text: "u/../x" has the segment "..",
    // while "u/a..b" and "..u/x" merely contain dots. The explicit length 5 keeps the NUL byte and
    // the "b" after it in the key.
    const struct {
        std::string key;
        bool accepted;
    } cases[] = {
        {"", false},
        {"/etc/passwd", false},
        {"\\server\\share", false},
        {"user\\chunk", false},
        {"..", false},
        {"../x", false},
        {"u/../x", false},
        {"u/..", false},
        {std::string("u/a\0b", 5), false},
        {"u/abc", true},
        {"u/a..b", true},
        {"..u/x", true},
        {"u/x..", true},
        {"quillmere-restored/u/Docs/report.pdf", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.key));
        auto result = check_object_key(ObjectKey(c.key));
        EXPECT_EQ(result.has_value(), c.accepted);
        if (!result) {
            EXPECT_EQ(result.error().kind(), AppError::Kind::Validation);
        }
    }
}

TEST(ObjectKeyCheck, PrefixMayBeEmptyButNotHostile) {
    EXPECT_TRUE(check_object_prefix(ObjectKey("")).has_value());
    // A trailing slash is fine in a prefix, and so is the empty string that the key check above
    // refuses.
    EXPECT_TRUE(check_object_prefix(ObjectKey("u/")).has_value());
    EXPECT_FALSE(check_object_prefix(ObjectKey("../")).has_value());
    EXPECT_FALSE(check_object_prefix(ObjectKey("/u")).has_value());
}

// A wrapper that forgot to pass the answer on would quietly turn one listing into a check per object.
TEST(StorageWrappers, SayWhatTheLentAdaptorSaysOfItsListing) {
    class Lister final : public StoragePort {
      public:
        explicit Lister(bool cheap) : cheap_(cheap) {}
        Result<void> put(const ObjectKey&, std::vector<std::uint8_t>) override { return {}; }
        Result<std::vector<std::uint8_t>> get(const ObjectKey&) override {
            return std::vector<std::uint8_t>{};
        }
        Result<void> delete_(const ObjectKey&) override { return {}; }
        Result<std::vector<ObjectKey>> list(const ObjectKey&) override { return std::vector<ObjectKey>{}; }
        Result<bool> exists(const ObjectKey&) override { return false; }
        bool lists_cheaply() const override { return cheap_; }

      private:
        bool cheap_;
    };
    // Both values are tried because a wrapper with a fixed answer would pass one round.
    for (const bool cheap : {false, true}) {
        Lister lent(cheap);
        EXPECT_EQ(BorrowedStorage(lent).lists_cheaply(), cheap);
        EXPECT_EQ(SerializedStorage(lent).lists_cheaply(), cheap);
        EXPECT_EQ(borrow(lent)->lists_cheaply(), cheap);
    }
}

}  // namespace
}  // namespace quillmere_core::ports
