/*
 * Runs one set of behavioural checks against whatever storage port the suite's parameter builds.
 * SetUp makes a port and a random key prefix for each test, and key() puts that prefix before the
 * names a test uses, so objects from other tests or earlier runs in the same store do not disturb
 * it. The object bytes are literals or come from a seeded generator, so a failing comparison can
 * be repeated. The tests check results through the port's own calls and never look at the store
 * behind it.
 */
#include "testing/storage_port_contract.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/uuid/uuid.hpp"

namespace quillmere_testing {

using quillmere_core::AppError;
using quillmere_core::ports::ObjectKey;
using Bytes = std::vector<std::uint8_t>;

// The 0 carries no meaning. A linker takes a member of a static library only when something refers
// to a symbol in it, and nothing refers by name to the test registrations here.
int storage_port_contract_link_anchor() {
    return 0;
}

void PrintTo(const StoragePortContractParam& param, std::ostream* out) {
    *out << param.name;
}

std::string storage_port_contract_name(const ::testing::TestParamInfo<StoragePortContractParam>& info) {
    return info.param.name;
}

// A null port is a fatal failure here, and GoogleTest then skips the test body, so the tests use
// port_ without checking it.
void StoragePortContract::SetUp() {
    port_ = GetParam().make_port();
    ASSERT_NE(port_, nullptr);
    base_ = "contract-" + foundation::Uuid::new_v4().to_string() + "/";
}

ObjectKey StoragePortContract::key(const std::string& suffix) const {
    return ObjectKey(base_ + suffix);
}

namespace {

// A xorshift generator: the same size and seed always give the same bytes. A state of zero would
// stay zero for ever, hence the + 1, which lets even seed 0 start at 1.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low eight bits are kept. Seed 0 goes from 1 to 0x2001 to 0x42021 in the first
        // round, so its first byte is 0x21.
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// The contract promises no order for a listing, so results are sorted before they are compared.
std::vector<std::string> sorted_texts(const std::vector<ObjectKey>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.as_str());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_P(StoragePortContract, GetReturnsExactlyTheBytesPut) {
    const auto user = foundation::Uuid::new_v4();
    // The binary case holds zero bytes, line ends and 0x1A, which text-mode files or C strings
    // would cut or change. The empty case must come back as a success with no bytes, not as a
    // missing object.
    const struct {
        ObjectKey key;
        Bytes data;
    } cases[] = {
        {key("plain"), Bytes{'h', 'e', 'l', 'l', 'o'}},
        {key("binary"), Bytes{0x00, 0xFF, 0x00, '\n', '\r', 0x1A, 0x00}},
        {key("empty"), Bytes{}},
        {key("nested/deeper/object"), pattern_bytes(4096, 1)},
        {ObjectKey(base_ + ObjectKey::for_chunk(user, std::string(64, 'a')).as_str()),
         pattern_bytes(1000, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.as_str());
        ASSERT_TRUE(port_->put(c.key, c.data).has_value());
        auto got = port_->get(c.key);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.data);
    }
}

TEST_P(StoragePortContract, PutReplacesAnExistingObject) {
    const auto k = key("replaced");
    ASSERT_TRUE(port_->put(k, pattern_bytes(10'000, 3)).has_value());
    const Bytes second = pattern_bytes(17, 4);  // shorter: a stale tail would show
    ASSERT_TRUE(port_->put(k, second).has_value());
    auto got = port_->get(k);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, second);
}

TEST_P(StoragePortContract, ExistsFollowsPutAndDelete) {
    const auto k = key("exists");
    // The key is new, so the answer must be a successful false; an error for a missing object
    // breaks the contract.
    auto before = port_->exists(k);
    ASSERT_TRUE(before.has_value()) << before.error();
    EXPECT_FALSE(*before);

    ASSERT_TRUE(port_->put(k, Bytes{1, 2, 3}).has_value());
    EXPECT_EQ(port_->exists(k), quillmere_core::Result<bool>(true));
    // A key that merely begins like a stored one is not stored.
    EXPECT_EQ(port_->exists(key("exist")), quillmere_core::Result<bool>(false));
    // The longer name catches the opposite mistake to the shorter one above: a stored key that is
    // a prefix of the one asked for.
    EXPECT_EQ(port_->exists(key("exists2")), quillmere_core::Result<bool>(false));

    ASSERT_TRUE(port_->delete_(k).has_value());
    EXPECT_EQ(port_->exists(k), quillmere_core::Result<bool>(false));
}

TEST_P(StoragePortContract, DeleteOfAMissingKeyLeavesNothingBehind) {
    const auto k = key("never-written");
    (void)port_->delete_(k);  // success or an error: each adaptor's choice
    // Whatever the delete returned, the state afterwards is what counts: the key must not exist.
    EXPECT_EQ(port_->exists(k), quillmere_core::Result<bool>(false));
    ASSERT_TRUE(port_->put(key("neighbour"), Bytes{9}).has_value());
    (void)port_->delete_(k);
    // The second delete ran with another object under the same prefix, which has to survive it.
    EXPECT_EQ(port_->get(key("neighbour")), quillmere_core::Result<Bytes>(Bytes{9}));
}

TEST_P(StoragePortContract, ListMatchesKeysByTextPrefix) {
    for (const char* name : {"a/1", "a/2", "ab", "b/1"}) {
        ASSERT_TRUE(port_->put(key(name), Bytes{7}).has_value());
    }
    // Each expected list is written in sorted order, since it is compared with sorted results: '/'
    // comes before 'b', so "a/2" stands before "ab". The empty prefix becomes base_ alone and so
    // finds this test's four objects, even in a shared store.
    const struct {
        std::string prefix;
        std::vector<std::string> expected;
    } cases[] = {
        {"a", {"a/1", "a/2", "ab"}},  // a text, not a folder
        {"a/", {"a/1", "a/2"}},
        {"", {"a/1", "a/2", "ab", "b/1"}},
        {"zz", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        auto listed = port_->list(key(c.prefix));
        ASSERT_TRUE(listed.has_value()) << listed.error();
        std::vector<std::string> expected;
        for (const auto& e : c.expected) expected.push_back(base_ + e);
        EXPECT_EQ(sorted_texts(*listed), expected);
    }
}

// What a listing of a folder-like prefix names is exactly what `exists` accepts there: a caller may
// answer many existence checks from one listing.
TEST_P(StoragePortContract, ListingAgreesWithExists) {
    std::vector<std::string> names;
    for (char digit : {'1', '2', '3', '4'}) names.push_back("u/" + std::string(64, digit));
    for (const auto& name : names) ASSERT_TRUE(port_->put(key(name), Bytes{5}).has_value());
    ASSERT_TRUE(port_->delete_(key(names[1])).has_value());
    // This key begins with "u" but not with "u/", so the listing must leave it out: four puts less
    // one delete give the three texts expected below.
    ASSERT_TRUE(port_->put(key("u-other"), Bytes{5}).has_value());

    auto listed = port_->list(key("u/"));
    ASSERT_TRUE(listed.has_value()) << listed.error();
    const auto texts = sorted_texts(*listed);
    EXPECT_EQ(texts.size(), 3u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // False only for names[1], the deleted one, so both answers of exists are compared with
        // the listing.
        const bool named = std::ranges::find(texts, base_ + name) != texts.end();
        EXPECT_EQ(port_->exists(key(name)), quillmere_core::Result<bool>(named));
    }
}

TEST_P(StoragePortContract, RefusesEmptyAndHostileKeys) {
    // The last text needs its explicit length of 3; built from the plain literal it would end at
    // the zero byte and become the valid key "a".
    const std::string hostile[] = {
        "", "/abs", "\\abs", "a\\b", "..", "../up", "a/../b", "a/..", std::string("a\0b", 3),
    };
    for (const auto& text : hostile) {
        SCOPED_TRACE(::testing::PrintToString(text));
        // Built without key(), because the contract prefix would hide an empty text or a leading
        // slash. The constructor accepts such texts here, and the refusal is expected from each
        // port operation.
        const ObjectKey k(text);
        auto put = port_->put(k, Bytes{1});
        ASSERT_FALSE(put.has_value());
        EXPECT_EQ(put.error().kind(), AppError::Kind::Validation);
        auto got = port_->get(k);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), AppError::Kind::Validation);
        auto deleted = port_->delete_(k);
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error().kind(), AppError::Kind::Validation);
        auto exists = port_->exists(k);
        ASSERT_FALSE(exists.has_value());
        EXPECT_EQ(exists.error().kind(), AppError::Kind::Validation);
        if (!text.empty()) {  // an empty prefix lists everything
            auto listed = port_->list(k);
            ASSERT_FALSE(listed.has_value());
            EXPECT_EQ(listed.error().kind(), AppError::Kind::Validation);
        }
    }
}

TEST_P(StoragePortContract, AcceptsDotsThatAreNotAParentSegment) {
    // Only a whole segment equal to ".." is refused. These names hold two dots inside, at the
    // start or at the end of a longer segment, or single dots, and must work as ordinary keys.
    for (const char* name : {"a..b", "..hidden/x", "x../y", "v1.2/file.tar.gz"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(port_->put(key(name), Bytes{5}).has_value());
        EXPECT_EQ(port_->get(key(name)), quillmere_core::Result<Bytes>(Bytes{5}));
    }
}

TEST_P(StoragePortContract, LargeObjectRoundTrip) {
    const auto k = key("large");
    const Bytes data = pattern_bytes(GetParam().large_object_bytes, 5);
    ASSERT_TRUE(port_->put(k, data).has_value());
    auto got = port_->get(k);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The sizes are compared first, so a shortened read is reported as two numbers.
    ASSERT_EQ(got->size(), data.size());
    // A plain comparison keeps GoogleTest from printing the contents of two large vectors on a
    // mismatch.
    EXPECT_TRUE(*got == data);
}

}  // namespace quillmere_testing
