/*
 * Checks the restore into a storage destination from end to end, with one in-memory storage as
 * source and another as target. The fixture stores sealed chunks in source through add, run
 * restores them with a fixed source folder and key, and the tests then look at the objects, the
 * call counts and the progress messages. Both storages and their counts last for a whole test, so
 * set-up calls and earlier runs are included. sent closes the progress channel, so it has to come
 * after the last run.
 */
#include "core/applications/restore/restore_job.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/domain/crypto.hpp"
#include "foundation/encoding/encoding.hpp"
#include "testing/in_memory_storage.hpp"

namespace quillmere_core::applications::restore {
namespace {

using Bytes = std::vector<std::uint8_t>;
using quillmere_testing::InMemoryStorage;
using quillmere_testing::StorageOp;
namespace ar = api_types::restore;

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Holds one owner, one encryption key and one selected file of 11 bytes, the length of "hello
// world"; a test with content of another length sets selection_.size itself, or the size checks
// refuse the restore.
class RemoteRestoreTest : public ::testing::Test {
  protected:
    RemoteRestoreTest() : key_(32, 0x42), owner_(foundation::Uuid::new_v4()) {
        // Nothing reads the channel while a restore runs, so its capacity has to hold every
        // message a test sends; no test here sends more than two.
        auto [sender, receiver] = foundation::make_channel<RestoreResult>(4096);
        sender_.emplace(std::move(sender));
        receiver_.emplace(std::move(receiver));
        selection_ = RestoreFileSelection{foundation::Uuid::new_v4(), "/home/a/Docs/tax/report.pdf", 11, 3};
    }

    // Builds a chunk in the order the restore has to undo: the plain bytes are hashed, compressed,
    // then encrypted. The hash also names the object, under the owner's id, and the recorded size
    // is that of the plain bytes, not the stored ones.
    RestoreChunkInfo add(std::int32_t index, std::string_view plain) {
        const auto digest = domain::crypto::sha256(text(plain));
        const std::string hex = foundation::encoding::hex_encode(digest);
        const std::string key = owner_.to_string() + "/" + hex;
        auto compressed = adapters::ZstdCompressor().compress(text(plain)).value();
        auto sealed = adapters::AesGcmEncryptor::create(key_).value().encrypt(compressed).value();
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to
        // return one.
        EXPECT_TRUE(source.put(ports::ObjectKey(key), sealed.ciphertext));
        RestoreChunkInfo info;
        info.chunk_index = index;
        info.hash.assign(digest.begin(), digest.end());
        info.size = static_cast<std::int64_t>(plain.size());
        info.storage_meta = api_types::chunk::ChunkObjectStoreMeta{
            key, hex, api_types::chunk::ChunkEncryptionMeta{sealed.nonce, {}}};
        return info;
    }

    Result<std::optional<RemoteRestoreOutcome>> run(const std::vector<RestoreChunkInfo>& chunks,
                                                    OverwriteBehavior behavior) {
        return restore_file_to_configured_storage(source, target, chunks, selection_, owner_, "/home/a/Docs",
                                                  key_, *sender_, behavior);
    }

    std::vector<ar::ChunkDownloaded> sent() {
        // Dropping the sender is what ends the recv loop below. run dereferences sender_, so it
        // must not be called after this.
        sender_.reset();
        std::vector<ar::ChunkDownloaded> out;
        while (auto item = receiver_->recv()) out.push_back(std::get<ar::ChunkDownloaded>(*item));
        return out;
    }

    std::string restored_key() const {
        return "quillmere-restored/" + owner_.to_string() + "/tax/report.pdf";
    }

    InMemoryStorage source;
    InMemoryStorage target;
    Bytes key_;
    foundation::Uuid owner_;
    RestoreFileSelection selection_;
    std::optional<foundation::Sender<RestoreResult>> sender_;
    std::optional<foundation::Receiver<RestoreResult>> receiver_;
};

TEST_F(RemoteRestoreTest, WritesTheWholeFileInOnePutAndReportsEachChunk) {
    // The chunks are listed last first, so the right text shows that chunk_index sets the order
    // and not the list.
    const auto chunks = std::vector{add(1, "world"), add(0, "hello ")};
    ASSERT_TRUE(target.put(ports::ObjectKey(restored_key()), text("older")));
    auto got = run(chunks, OverwriteBehavior::Overwrite);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, (RemoteRestoreOutcome{ports::ObjectKey(restored_key()), 11, 2}));
    EXPECT_EQ(target.object(restored_key()), text("hello world"));
    EXPECT_EQ(target.calls(StorageOp::Exists), 0u);  // Overwrite asks nothing
    EXPECT_EQ(target.calls(StorageOp::Put), 2u);     // the set-up's and one for the file
    const std::string path = selection_.file_path;
    // The last three numbers are the chunk's size, the running total and the file's size: 6 of 11,
    // then 6 + 5 = 11.
    EXPECT_EQ(sent(), (std::vector<ar::ChunkDownloaded>{{path, 0, 6, 6, 11}, {path, 1, 5, 11, 11}}));
}

TEST_F(RemoteRestoreTest, SkipIfExistsWithThePresentKeyFetchesAndWritesNothing) {
    selection_.size = 7;
    const auto chunks = std::vector{add(0, "content")};
    ASSERT_TRUE(target.put(ports::ObjectKey(restored_key()), text("older")));
    auto got = run(chunks, OverwriteBehavior::SkipIfExists);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_FALSE(*got);
    EXPECT_EQ(source.calls(StorageOp::Get), 0u);
    EXPECT_EQ(target.object(restored_key()), text("older"));
    EXPECT_TRUE(sent().empty());
}

TEST_F(RemoteRestoreTest, KeepBothProbesNumberedNamesThenAUuid) {
    selection_.size = 7;
    const auto chunks = std::vector{add(0, "content")};
    ASSERT_TRUE(target.put(ports::ObjectKey(restored_key()), text("older")));
    auto first = run(chunks, OverwriteBehavior::KeepBoth);
    ASSERT_TRUE(first && *first);
    const std::string folder = "quillmere-restored/" + owner_.to_string() + "/tax/";
    EXPECT_EQ((*first)->key.as_str(), folder + "report (1).pdf");
    EXPECT_EQ(target.calls(StorageOp::Exists), 2u);

    // The first run took number 1, so filling 2 to 10000 leaves no numbered name free and forces
    // the id.
    for (std::uint32_t n = 2; n <= kRemoteKeepBothAttempts; ++n) {
        ASSERT_TRUE(target.put(ports::ObjectKey(with_keep_both_suffix(restored_key(), n)), {}));
    }
    auto last = run(chunks, OverwriteBehavior::KeepBoth);
    ASSERT_TRUE(last && *last);
    const std::string& name = (*last)->key.as_str();
    ASSERT_TRUE(name.starts_with(restored_key() + " (")) << name;
    // The 2 skips " (" and 36 is the length of a UUID's text form.
    auto uuid = foundation::Uuid::parse(name.substr(restored_key().size() + 2, 36));
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->version(), 7);
    EXPECT_EQ(name.back(), ')');
    EXPECT_EQ(target.object(name), text("content"));
}

TEST_F(RemoteRestoreTest, VersionWithoutChunksWritesAnEmptyObject) {
    selection_.size = 0;
    // An empty list adds up to the version's size of 0, so this is a valid restore that still
    // makes its put.
    auto got = run({}, OverwriteBehavior::Overwrite);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->restored_bytes, 0u);
    EXPECT_EQ((*got)->restored_chunks, 0u);
    EXPECT_EQ(target.object(restored_key()), Bytes{});
}

TEST_F(RemoteRestoreTest, AFileWhoseBytesDifferFromItsVersionSizeIsNeverWritten) {
    // The version has 11 bytes ("hello world").
    const struct {
        const char* name;
        std::vector<RestoreChunkInfo> chunks;
        bool fetched;  // whether the list itself adds up, so that only the fetched bytes tell
    } cases[] = {
        {"no chunks", {}, false},
        {"last chunk missing", {add(0, "hello ")}, false},
        {"a record that lies about its size",
         {add(0, "hello "),
          [&] {
              // Four bytes recorded as five: the list adds up to 6 + 5 = 11 and passes, but the 10
              // bytes fetched do not.
              auto c = add(1, "worl");
              c.size = 5;
              return c;
          }()},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t gets_before = source.calls(StorageOp::Get);
        auto got = run(c.chunks, OverwriteBehavior::Overwrite);
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().message(), ::testing::HasSubstr("but its version has 11 bytes"));
        EXPECT_EQ(source.calls(StorageOp::Get) > gets_before, c.fetched);
        EXPECT_TRUE(target.objects().empty());
    }
}

TEST_F(RemoteRestoreTest, FailuresLeaveTheTargetUntouched) {
    selection_.size = 11;  // one, two, three
    auto c0 = add(0, "one");
    auto c1 = add(1, "two");
    auto c2 = add(2, "three");
    Bytes object = source.object(c1.storage_meta.object_store().key).value();
    // AES-GCM authenticates the ciphertext, so one changed byte is enough to make opening the
    // chunk fail.
    object[0] ^= 0xff;
    ASSERT_TRUE(source.put(ports::ObjectKey(c1.storage_meta.object_store().key), object));

    auto damaged = run({c0, c1, c2}, OverwriteBehavior::Overwrite);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().to_string(), "Internal error: Encryption failed");
    // The first chunk and the damaged one; the third is not fetched after the failure.
    EXPECT_EQ(source.calls(StorageOp::Get), 2u);
    EXPECT_TRUE(target.objects().empty());

    // A chunk key the service made up is refused before the target is even asked.
    auto stray = c0;
    std::get<api_types::chunk::ChunkObjectStoreMeta>(stray.storage_meta).key =
        "someone-else/" + std::string(64, 'a');
    // KeepBoth would ask the target about the name, so a count of zero proves that the key check
    // came first.
    auto refused = run({stray}, OverwriteBehavior::KeepBoth);
    ASSERT_FALSE(refused);
    EXPECT_EQ(target.calls(StorageOp::Exists), 0u);

    target.fail_always(StorageOp::Exists, AppError::network("target unreachable"));
    // One chunk of 3 bytes does not add up to 11 either, but the existence check runs before the
    // size check, so its error is the one returned.
    auto offline = run({c0}, OverwriteBehavior::KeepBoth);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error(), AppError::network("target unreachable"));
    target.clear_faults();

    // Without the source folder this leaves "../escape", which is refused while the object key is
    // formed.
    selection_.file_path = "/home/a/Docs/../escape";
    auto hostile = run({c0}, OverwriteBehavior::Overwrite);
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().to_string(), "Validation error: unsafe restore destination path segment: ..");
    EXPECT_TRUE(target.objects().empty());
    EXPECT_EQ(sent().size(), 1u);  // only the chunk that passed before the damaged one
}

}  // namespace
}  // namespace quillmere_core::applications::restore
