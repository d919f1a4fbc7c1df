#include "core/model/base.hpp"

#include <gtest/gtest.h>

#include "core/model/file.hpp"

namespace quillmere_core::model {
namespace {

TEST(Chunk, HashStringIsLowerCaseHexHighNibbleFirst) {
    Chunk chunk;
    for (std::size_t i = 0; i < chunk.hash.size(); ++i)
        chunk.hash[i] = static_cast<std::uint8_t>(i * 8 + 0x0A);
    chunk.hash[0] = 0x00;
    chunk.hash[31] = 0xFF;
    const std::string text = chunk.hash_string();
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 6), "00121a");
    EXPECT_EQ(text.substr(58), "f2faff");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ObjectKey, ChunkKeyIsUserIdSlashHash) {
    const auto user = *foundation::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const std::string hash(64, 'e');
    EXPECT_EQ(ObjectKey::for_chunk(user, hash).as_str(), "6f9619ff-8b86-d011-b42d-00c04fc964ff/" + hash);
}

}  // namespace
}  // namespace quillmere_core::model
