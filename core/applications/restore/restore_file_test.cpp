/*
 * Tests single-chunk, whole-file and many-file restores, and the probing of stored chunks, against
 * temporary folders and test storages. ChunkFixture compresses and encrypts plaintext, stores the
 * object and returns the record that names it. A test hands such records to the code under test,
 * then compares the delivered items, the storage's call counts and a sorted snapshot of the
 * folder. drain() collects the item stream of one file, while LocalRestorerTest::run() queues many
 * files and reads them back in order. StoragePort wrappers hook, delay, count or break reads, to
 * bring about the timing or failure a test depends on.
 */
#include "core/applications/restore/restore_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/adapters/storage/local_fs/local_fs_storage_adaptor.hpp"
#include "core/domain/crypto.hpp"
#include "foundation/encoding/encoding.hpp"
#include "testing/fixtures.hpp"
#include "testing/in_memory_storage.hpp"

namespace quillmere_core::applications::restore {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using quillmere_testing::InMemoryStorage;
using quillmere_testing::StorageOp;
using quillmere_testing::TempDir;

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

std::string read_text(const fs::path& path) {
    const Bytes bytes = quillmere_testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_text(const fs::path& path, std::string_view content) {
    quillmere_testing::write_file(path, text(content));
}

// Every entry of a folder tree, for "nothing changed" checks: relative path and, for files, content.
std::vector<std::string> snapshot(const fs::path& root) {
    std::vector<std::string> entries;
    // The iterator does not descend into symbolic links to folders by default, so a link to an
    // outside folder is listed as one entry and its contents stay out of the snapshot.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string entry = fs::relative(it->path(), root).string();
        // The link test has to come first: is_regular_file() follows links, so a link to a file
        // would otherwise be recorded as if it were that file. A folder matches neither branch and
        // is recorded by its bare path.
        if (it->is_symlink()) {
            entry += " -> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            entry += " = " + read_text(it->path());
        }
        entries.push_back(entry);
    }
    // Directory iteration has no defined order. Sorting is by byte value, and expected lists must
    // be written that way: "report (1).pdf" comes before "report.pdf" because a space (0x20) is
    // smaller than a dot (0x2e).
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Sealed chunk objects in an in-memory store, as the backup writes them.
class ChunkFixture {
  public:
    // The key is 32 bytes because other lengths are refused, as WrongKeyLengthFailsBeforeAnything
    // shows with 16. The random owner gives each fixture its own key prefix in storage.
    ChunkFixture() : key_(32, 0x5a), owner_(foundation::Uuid::new_v4()) {}

    // Claimed and stored bytes are the same here, so the hash check passes on restore. Call
    // add_sealed() directly to make a record whose object opens but holds something else.
    RestoreChunkInfo add(std::int32_t index, std::string_view plain) {
        return add_sealed(index, text(plain), text(plain));
    }

    // The record names the hash of `claimed`; the object holds `stored`, sealed as the backup would.
    RestoreChunkInfo add_sealed(std::int32_t index, const Bytes& claimed, const Bytes& stored) {
        // The hash of `claimed` goes into the object key, the record's hash and its hex form
        // alike. With different `stored` bytes the object is therefore still found, decrypted and
        // decompressed, and the mismatch shows only when the plaintext is hashed. Equal `claimed`
        // bytes give the same key, so a second call puts its object under the name the first one
        // used.
        const auto digest = domain::crypto::sha256(claimed);
        const std::string hex = foundation::encoding::hex_encode(digest);
        const std::string key = owner_.to_string() + "/" + hex;
        // Compression comes before encryption, so a restore has to decrypt first and decompress
        // second. The hash covers neither form, just the plaintext.
        auto compressed = adapters::ZstdCompressor().compress(stored).value();
        auto sealed = adapters::AesGcmEncryptor::create(key_).value().encrypt(compressed).value();
        // An EXPECT is used because ASSERT macros return without a value and so do not compile in
        // a function that returns a record.
        EXPECT_TRUE(storage.put(ports::ObjectKey(key), sealed.ciphertext));
        RestoreChunkInfo info;
        info.chunk_id = foundation::Uuid::new_v4();
        info.chunk_index = index;
        info.hash.assign(digest.begin(), digest.end());
        // This is the length of the claimed plaintext, not that of the compressed and sealed
        // object.
        info.size = static_cast<std::int64_t>(claimed.size());
        info.storage_meta = api_types::chunk::ChunkObjectStoreMeta{
            key, hex, api_types::chunk::ChunkEncryptionMeta{sealed.nonce, {}}};
        return info;
    }

    // Damages the stored object but leaves the record as it was, so key, nonce and hash remain
    // right and the failure can come only from the object's bytes.
    void corrupt(const RestoreChunkInfo& chunk) {
        const std::string& key = chunk.storage_meta.object_store().key;
        Bytes object = storage.object(key).value();
        // One flipped bit is enough: AES-GCM authenticates the ciphertext, so decryption reports
        // an error instead of returning altered plaintext.
        object[object.size() / 2] ^= 0x01;
        ASSERT_TRUE(storage.put(ports::ObjectKey(key), object));
    }

    const Bytes& key() const { return key_; }
    const foundation::Uuid& owner() const { return owner_; }

    // Public so that tests can inject failures and read call counts. Checks made after a restore
    // need boxed() and copies of this store to count into the same tallies as this object.
    InMemoryStorage storage;

  private:
    Bytes key_;
    foundation::Uuid owner_;
};

// What one file's restore delivered, sorted by kind. A sound stream sets exactly one of `finished`
// and `error`, and leaves `items_after_end` at 0.
struct Drained {
    std::vector<RestoreChunkMeta> metas;
    std::optional<RestoreFileFinished> finished;
    std::optional<AppError> error;
    int items_after_end = 0;
};

Drained drain(foundation::Receiver<RestoreFileItem> receiver) {
    Drained out;
    // Reads to the end of the channel rather than stopping at the finish or error item. That is
    // how stray later items are noticed. Each received value has two layers: an optional that is
    // empty at the end, and inside it a Result holding either an item or an error.
    while (auto item = receiver.recv()) {
        // Tested before the current item is stored, so the ending item itself is not counted,
        // while anything that follows it is.
        if (out.finished || out.error) ++out.items_after_end;
        if (!*item) {
            out.error = item->error();
        } else if (const auto* meta = std::get_if<RestoreChunkMeta>(&**item)) {
            out.metas.push_back(*meta);
        } else {
            out.finished = std::get<RestoreFileFinished>(**item);
        }
    }
    return out;
}

// GoogleTest builds a new fixture object for each test, so call counts start at zero, the folder
// starts empty, and owner and stored objects are not shared between tests.
class RestoreFileTest : public ::testing::Test {
  protected:
    Drained run(std::vector<RestoreChunkInfo> chunks, const std::string& relative,
                OverwriteBehavior behavior = OverwriteBehavior::Overwrite) {
        // Uses the fixture's own owner and key, which match what `fx` sealed. Tests that need
        // another key, base folder or storage call restore_file() themselves.
        return drain(restore_file(fx.storage.boxed(), std::move(chunks),
                                  LocalDestination{dir.path(), relative}, behavior, fx.owner(), fx.key()));
    }

    ChunkFixture fx;
    TempDir dir;
};

// ---- one chunk ----

TEST_F(RestoreFileTest, SingleChunkOpensAndVerifies) {
    // Index 4 with no chunks before it is fine here: gaps matter to a whole file's list, not to a
    // chunk opened alone.
    auto chunk = fx.add(4, "the plain bytes of chunk four");
    const auto encryptor = adapters::AesGcmEncryptor::create(fx.key()).value();
    auto restored =
        restore_single_chunk(fx.storage, encryptor, adapters::ZstdCompressor(), chunk, fx.owner());
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_EQ(restored->plain, text("the plain bytes of chunk four"));
    // The meta carries the index and the plaintext length: "the plain bytes of chunk four" has 29
    // characters.
    EXPECT_EQ(restored->meta, (RestoreChunkMeta{4, 29}));
}

// Spoils one thing per record, so that the error text shows which step refused it: missing
// encryption facts, decryption, decompression, the hash check, or the fetch itself.
TEST_F(RestoreFileTest, SingleChunkFailuresCarryTheirTexts) {
    const auto encryptor = adapters::AesGcmEncryptor::create(fx.key()).value();
    const auto other_key = adapters::AesGcmEncryptor::create(Bytes(32, 0x11)).value();
    const adapters::ZstdCompressor zstd;

    auto plain = fx.add(0, "sound");
    auto no_encryption = fx.add(3, "unsealed facts");
    // Clears just the optional encryption part. The object and its key stay valid, so the chunk
    // can be fetched but not opened.
    std::get<api_types::chunk::ChunkObjectStoreMeta>(no_encryption.storage_meta).encryption.reset();
    auto swapped = fx.add_sealed(7, text("what the catalogue promised"), text("what storage holds"));
    auto corrupted = fx.add(2, "bits will flip");
    fx.corrupt(corrupted);
    auto short_nonce = fx.add(5, "short nonce");
    // Cuts the recorded nonce down to its first 8 bytes; the object in storage is untouched.
    std::get<api_types::chunk::ChunkObjectStoreMeta>(short_nonce.storage_meta).encryption->nonce.resize(8);

    // Cases point at the records and encryptors above instead of copying them, so those locals
    // must outlive the list.
    struct Case {
        const char* label;
        const RestoreChunkInfo* chunk;
        const adapters::AesGcmEncryptor* encryptor;
        std::string text;
    };
    // "expected" in the message is the hash in the record, and "got" is the hash of the bytes that
    // were really opened.
    const std::string swapped_expected = foundation::encoding::hex_encode(swapped.hash);
    const std::string swapped_got =
        foundation::encoding::hex_encode(domain::crypto::sha256(text("what storage holds")));
    const std::vector<Case> cases = {
        {"no encryption facts", &no_encryption, &encryptor,
         "Internal error: Chunk 3 has no encryption metadata — cannot decrypt"},
        {"content differs from the catalogue", &swapped, &encryptor,
         "Internal error: Chunk 7 hash mismatch: expected " + swapped_expected + ", got " + swapped_got},
        {"damaged object", &corrupted, &encryptor, "Internal error: Encryption failed"},
        {"wrong data key", &plain, &other_key, "Internal error: Encryption failed"},
        {"nonce of 8 bytes", &short_nonce, &encryptor, "Internal error: Encryption failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken anew for each case, so the check of one more Get below does not depend on how many
        // cases ran before. It also shows that the record without encryption facts is refused
        // after its fetch, not before.
        const std::size_t gets = fx.storage.calls(StorageOp::Get);
        auto restored = restore_single_chunk(fx.storage, *c.encryptor, zstd, *c.chunk, fx.owner());
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().to_string(), c.text);
        EXPECT_EQ(fx.storage.calls(StorageOp::Get), gets + 1);  // each was fetched first
    }

    // Bytes that open but are no zstd frame fail in the decoder.
    auto not_zstd = fx.add(9, "x");
    // Sealed with the right key but not compressed, so decryption succeeds and decompression is
    // the first step that can object.
    auto sealed = encryptor.encrypt(text("definitely not a zstd frame")).value();
    ASSERT_TRUE(
        fx.storage.put(ports::ObjectKey(not_zstd.storage_meta.object_store().key), sealed.ciphertext));
    // The record still holds the nonce of the object that was just replaced. Without this line the
    // chunk would fail in decryption and the decoder would not be reached.
    std::get<api_types::chunk::ChunkObjectStoreMeta>(not_zstd.storage_meta).encryption->nonce = sealed.nonce;
    auto undecoded = restore_single_chunk(fx.storage, encryptor, zstd, not_zstd, fx.owner());
    ASSERT_FALSE(undecoded);
    EXPECT_EQ(undecoded.error().kind(), AppError::Kind::Internal);

    // The adaptor's own error passes through unchanged.
    fx.storage.fail_call(StorageOp::Get, fx.storage.calls(StorageOp::Get) + 1,
                         AppError::network("link down"));
    // The fault is set on the running number of the next Get, one more than the count so far, so
    // it strikes this call. `plain` opened with the right encryptor would otherwise succeed, since
    // in the cases above it failed only for the wrong key.
    auto offline = restore_single_chunk(fx.storage, encryptor, zstd, plain, fx.owner());
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error(), AppError::network("link down"));
}

// The accepted key is exactly the owner's id, a slash and the lower-case hex of the chunk's hash.
// Anything else must be refused by comparing text, before the storage is asked.
TEST_F(RestoreFileTest, ObjectKeysNamedByTheServiceAreCheckedBeforeAnyFetch) {
    const auto encryptor = adapters::AesGcmEncryptor::create(fx.key()).value();
    const auto good = fx.add(1, "mine");
    const std::string hex = good.storage_meta.object_store().hash;
    const std::string owner = fx.owner().to_string();
    const auto upper_of = [](std::string text) {
        // std::toupper() has undefined behaviour for negative values other than EOF, and a plain
        // char may be negative, hence the cast to unsigned char first.
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string upper = upper_of(hex);

    const std::vector<std::string> hostile_keys = {
        foundation::Uuid::new_v4().to_string() + "/" + hex,  // another user's object
        owner + "/" + upper,                                 // not the lower-case form
        upper_of(owner) + "/" + hex,                         // nor here
        owner + "/" + std::string(64, '0'),                  // another chunk
        owner + "/../" + owner + "/" + hex,                  // traversal
        "/" + owner + "/" + hex,                             // absolute
        owner + "/" + hex + "/x",                            // longer
        hex,                                                 // no owner
        "",                                                  // nothing
    };
    for (const std::string& key : hostile_keys) {
        SCOPED_TRACE(key);
        // Every round starts from a copy of the good record, so the key is the only thing wrong
        // with it.
        RestoreChunkInfo chunk = good;
        std::get<api_types::chunk::ChunkObjectStoreMeta>(chunk.storage_meta).key = key;
        auto restored =
            restore_single_chunk(fx.storage, encryptor, adapters::ZstdCompressor(), chunk, fx.owner());
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().to_string(), "Internal error: Chunk 1 has an unexpected object key");
    }
    // A hash that is not 32 bytes can name no object of ours.
    RestoreChunkInfo short_hash = good;
    // Drops the last byte of the hash while the stored key still names the real object, so the
    // refusal must come from the hash and not from a failed fetch.
    short_hash.hash.resize(31);
    EXPECT_FALSE(
        restore_single_chunk(fx.storage, encryptor, adapters::ZstdCompressor(), short_hash, fx.owner()));
    // A single check at the end covers all the attempts above: not one of them may have reached
    // the storage.
    EXPECT_EQ(fx.storage.calls(StorageOp::Get), 0u);
}

TEST(OrderChunks, SortsByIndexAndRefusesGapsAndDuplicates) {
    // Ordering looks at the index, so the other fields can keep their defaults.
    auto chunk = [](std::int32_t index) {
        RestoreChunkInfo info;
        info.chunk_index = index;
        return info;
    };
    auto indices = [](const std::vector<RestoreChunkInfo>& chunks) {
        std::vector<std::int32_t> out;
        for (const auto& c : chunks) out.push_back(c.chunk_index);
        return out;
    };
    EXPECT_EQ(indices(order_chunks({chunk(2), chunk(0), chunk(1)}).value()),
              (std::vector<std::int32_t>{0, 1, 2}));
    // An empty list is valid and not a gap; EmptyChunkListLeavesAnEmptyFile relies on this.
    EXPECT_TRUE(order_chunks({}).value().empty());

    struct Case {
        std::vector<std::int32_t> given;
        std::string text;
    };
    // Indices must run 0, 1, 2 and so on without holes. In {0, 2, 3} the first missing one, 1, is
    // named. {1, 2} has no hole inside it but does not start at 0. {0, 1, 1, 2} is reported as a
    // repeat, and {-1, 0} as a negative index rather than as a gap.
    const std::vector<Case> cases = {
        {{0, 1, 1, 2}, "Internal error: Chunk list has chunk 1 more than once"},
        {{0, 2, 3}, "Internal error: Chunk list is missing chunk 1"},
        {{1, 2}, "Internal error: Chunk list is missing chunk 0"},
        {{-1, 0}, "Internal error: Chunk list has a negative chunk index -1"},
    };
    for (const Case& c : cases) {
        std::vector<RestoreChunkInfo> chunks;
        for (auto index : c.given) chunks.push_back(chunk(index));
        auto ordered = order_chunks(std::move(chunks));
        ASSERT_FALSE(ordered);
        EXPECT_EQ(ordered.error().to_string(), c.text);
    }
}

// ---- whole files ----

TEST_F(RestoreFileTest, ChunksAreJoinedInIndexOrderIntoANewFileAndFolders) {
    auto c0 = fx.add(0, "alpha ");
    auto c1 = fx.add(1, "beta ");
    auto c2 = fx.add(2, "gamma");
    // The list is handed over as 2, 0, 1, so a file written in list order would read "gammaalpha
    // beta ".
    const auto got = run({c2, c0, c1}, "deep/er/file.txt");
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(read_text(dir / "deep/er/file.txt"), "alpha beta gamma");
    // Progress items come in index order too, with plaintext sizes: "alpha " is 6 bytes, "beta "
    // and "gamma" are 5 each.
    EXPECT_EQ(got.metas, (std::vector<RestoreChunkMeta>{{0, 6}, {1, 5}, {2, 5}}));
    ASSERT_TRUE(got.finished);
    EXPECT_EQ(got.finished->destination, dir.path() / "deep/er/file.txt");
    EXPECT_FALSE(got.finished->skipped);
    EXPECT_EQ(got.items_after_end, 0);
    // Comparing the whole tree, not just the file, also proves that no temporary file was left
    // beside it.
    EXPECT_EQ(snapshot(dir.path()),
              (std::vector<std::string>{"deep", "deep/er", "deep/er/file.txt = alpha beta gamma"}));
}

// Forty parts of 70,000 to 70,039 bytes, 2,800,780 in all. Since the lengths differ, a lost,
// repeated or swapped part changes the result and cannot cancel out.
TEST_F(RestoreFileTest, LargeFileStreamsThroughManyChunks) {
    std::vector<RestoreChunkInfo> chunks;
    Bytes expected;
    for (int i = 0; i < 40; ++i) {
        const Bytes part = quillmere_testing::noise_bytes(70000 + i, static_cast<std::uint32_t>(i));
        chunks.push_back(fx.add_sealed(i, part, part));
        expected.insert(expected.end(), part.begin(), part.end());
    }
    const auto got = run(std::move(chunks), "big.bin");
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(got.metas.size(), 40u);
    EXPECT_EQ(quillmere_testing::read_file(dir / "big.bin"), expected);
}

// With no chunks there are no progress items, yet the folder `sub` and a file of 0 bytes must
// still be made, as an empty file is a valid thing to back up.
TEST_F(RestoreFileTest, EmptyChunkListLeavesAnEmptyFile) {
    const auto got = run({}, "sub/empty");
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_TRUE(got.metas.empty());
    EXPECT_EQ(fs::file_size(dir / "sub/empty"), 0u);
}

TEST_F(RestoreFileTest, CorruptedChunkFailsWithTheHashTextAndChangesNothing) {
    write_text(dir / "doc.txt", "the old content");
    auto c0 = fx.add(0, "one ");
    auto c1 = fx.add_sealed(1, text("two "), text("TWO "));  // stored bytes differ from the catalogue
    auto c2 = fx.add(2, "three");
    // Taken once, before both rounds. The second round compares against the same state, so
    // anything the first one left behind would show up there as well.
    const auto before = snapshot(dir.path());

    // The first target exists and must keep its old content. The second needs two folders that are
    // not there yet, and any folder made on the way must be gone again after the failure.
    for (const char* target : {"doc.txt", "new/folders/doc.txt"}) {
        SCOPED_TRACE(target);
        const std::size_t gets = fx.storage.calls(StorageOp::Get);
        const auto got = run({c0, c1, c2}, target);
        ASSERT_TRUE(got.error);
        EXPECT_EQ(got.error->to_string(),
                  "Internal error: Chunk 1 hash mismatch: expected " +
                      foundation::encoding::hex_encode(c1.hash) + ", got " +
                      foundation::encoding::hex_encode(domain::crypto::sha256(text("TWO "))));
        // Chunk 0 was verified and reported before chunk 1 failed, so its item ("one ", 4 bytes)
        // is delivered even though the file is not.
        EXPECT_EQ(got.metas, (std::vector<RestoreChunkMeta>{{0, 4}}));
        EXPECT_FALSE(got.finished);
        EXPECT_EQ(got.items_after_end, 0);
        EXPECT_EQ(fx.storage.calls(StorageOp::Get), gets + 2);  // the third chunk is never fetched
        // No temporary file, no folder made for the file, the old file intact.
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST_F(RestoreFileTest, MissingObjectFailsWithTheAdaptorsError) {
    auto c0 = fx.add(0, "here");
    auto c1 = fx.add(1, "gone");
    // The record stays valid and only its object disappears, so the key check passes and the error
    // comes from the storage's Get.
    ASSERT_TRUE(fx.storage.delete_(ports::ObjectKey(c1.storage_meta.object_store().key)));
    const auto got = run({c0, c1}, "f");
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind(), AppError::Kind::NotFound);
    EXPECT_FALSE(fs::exists(dir / "f"));
    // Also catches a temporary file under another name, which the check for `f` alone would miss.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(RestoreFileTest, WrongKeyLengthFailsBeforeAnything) {
    auto c0 = fx.add(0, "x");
    // Calls restore_file() directly because run() passes the fixture's 32-byte key. Sixteen bytes
    // is a valid AES-128 length, so the refusal shows that one key size is accepted. Parentheses
    // matter: Bytes(16, 1) is sixteen bytes of value 1, while braces would make two bytes.
    const auto got = drain(restore_file(fx.storage.boxed(), {c0}, LocalDestination{dir.path(), "f"},
                                        OverwriteBehavior::Overwrite, fx.owner(), Bytes(16, 1)));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->to_string(), "Internal error: Invalid key length");
    EXPECT_EQ(fx.storage.calls(StorageOp::Get), 0u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Chunk 0 is perfectly restorable, but the list is checked as a whole first, so nothing is fetched
// and no file is begun.
TEST_F(RestoreFileTest, GapInTheChunkListIsRefusedBeforeAnyFetch) {
    auto c0 = fx.add(0, "a");
    auto c2 = fx.add(2, "c");
    const auto got = run({c0, c2}, "f");
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->to_string(), "Internal error: Chunk list is missing chunk 1");
    EXPECT_EQ(fx.storage.calls(StorageOp::Get), 0u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- overwrite behaviours ----

TEST_F(RestoreFileTest, OverwriteReplacesTheFile) {
    write_text(dir / "a.txt", "old");
    const auto got = run({fx.add(0, "new")}, "a.txt", OverwriteBehavior::Overwrite);
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(snapshot(dir.path()), (std::vector<std::string>{"a.txt = new"}));
}

// A file cannot take the place of a folder, even under Overwrite. The snapshot shows that the
// folder and its child survive and that the restored bytes do not linger under a temporary name.
TEST_F(RestoreFileTest, OverwriteOfAFolderFailsAndLeavesIt) {
    fs::create_directories(dir / "a.txt/inside");
    const auto got = run({fx.add(0, "new")}, "a.txt", OverwriteBehavior::Overwrite);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(snapshot(dir.path()), (std::vector<std::string>{"a.txt", "a.txt/inside"}));
}

TEST_F(RestoreFileTest, SkipIfExistsNeverReplacesAndFetchesNothing) {
    write_text(dir / "a.txt", "old");
    // fs::exists() follows links and would call this name free, as its target does not exist. The
    // name is taken all the same, so a restore that skips existing files must leave the link
    // alone.
    fs::create_symlink("nowhere", dir / "dangling");
    for (const char* name : {"a.txt", "dangling"}) {
        SCOPED_TRACE(name);
        const auto got = run({fx.add(0, "new")}, name, OverwriteBehavior::SkipIfExists);
        ASSERT_FALSE(got.error) << got.error->to_string();
        ASSERT_TRUE(got.finished);
        EXPECT_TRUE(got.finished->skipped);
        EXPECT_EQ(got.finished->destination, dir.path() / name);
        EXPECT_TRUE(got.metas.empty());
    }
    // Covers both names: an existing target is noticed at the start, before chunks are downloaded
    // for nothing.
    EXPECT_EQ(fx.storage.calls(StorageOp::Get), 0u);
    EXPECT_EQ(snapshot(dir.path()), (std::vector<std::string>{"a.txt = old", "dangling -> nowhere"}));

    // When the name is free, SkipIfExists acts as an ordinary restore and makes the missing folder
    // `b`.
    const auto fresh = run({fx.add(0, "new")}, "b/c.txt", OverwriteBehavior::SkipIfExists);
    ASSERT_FALSE(fresh.error) << fresh.error->to_string();
    EXPECT_FALSE(fresh.finished->skipped);
    EXPECT_EQ(read_text(dir / "b/c.txt"), "new");
}

// A storage that runs `before_get` before each object it hands out: what the destination looks like,
// or what someone else does to it, while a file's chunks are fetched.
class HookedStorage final : public ports::StoragePort {
  public:
    // Takes the store by value and the hook as a function. Whatever the hook captures by reference
    // must outlive the restore, which holds in these tests because drain() returns before the
    // locals go.
    HookedStorage(InMemoryStorage inner, std::function<void()> before_get)
        : inner_(std::move(inner)), before_get_(std::move(before_get)) {}
    Result<void> put(const ports::ObjectKey& k, std::vector<std::uint8_t> d) override {
        return inner_.put(k, std::move(d));
    }
    Result<std::vector<std::uint8_t>> get(const ports::ObjectKey& k) override {
        // Runs ahead of the read, so at the first call the hook sees the destination before any
        // chunk has been delivered.
        before_get_();
        return inner_.get(k);
    }
    Result<void> delete_(const ports::ObjectKey& k) override { return inner_.delete_(k); }
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey& p) override { return inner_.list(p); }
    Result<bool> exists(const ports::ObjectKey& k) override { return inner_.exists(k); }

  private:
    InMemoryStorage inner_;
    std::function<void()> before_get_;
};

// A file that appears while the chunks are fetched is not replaced either.
TEST_F(RestoreFileTest, SkipIfExistsLosesARaceWithoutReplacing) {
    auto chunk = fx.add(0, "restored");
    auto plant = [&] { write_text(dir / "a.txt", "written by someone else"); };
    // The name is free when the restore starts, so the early check passes and the chunk is
    // fetched. The hook then creates the file during that fetch. Only a final placement that
    // refuses to replace an existing name can keep the other writer's content.
    const auto got = drain(restore_file(std::make_unique<HookedStorage>(fx.storage, plant), {chunk},
                                        LocalDestination{dir.path(), "a.txt"},
                                        OverwriteBehavior::SkipIfExists, fx.owner(), fx.key()));
    ASSERT_FALSE(got.error) << got.error->to_string();
    // Losing the race is reported like any other skip and not as an error, although the chunk had
    // already been fetched.
    EXPECT_TRUE(got.finished->skipped);
    EXPECT_EQ(snapshot(dir.path()), (std::vector<std::string>{"a.txt = written by someone else"}));
}

// Until it is placed, the file being restored has no name where the file system allows (a crash then
// leaves nothing); elsewhere only a temporary name beside the untouched target.
TEST_F(RestoreFileTest, WhileItsChunksAreFetchedTheFileHasNoNameOfItsOwn) {
    // Asks this file system whether it supports O_TMPFILE, which opens a file that has no name in
    // the folder. Where it is not supported the open fails and the test expects a named temporary
    // file instead. Closing the probe removes it, so it does not show in later snapshots.
    const int probe = ::open(dir.path().c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    const bool unnamed = probe >= 0;
    if (probe >= 0) ::close(probe);
    write_text(dir / "a.txt", "old");
    std::mutex mutex;
    std::vector<std::vector<std::string>> seen;
    // The hook may run on the restoring thread, so `seen` is guarded. The snapshot is taken before
    // locking, which keeps file reads outside the critical section.
    auto look = [&] {
        auto now = snapshot(dir.path());
        std::lock_guard lock(mutex);
        seen.push_back(std::move(now));
    };
    const auto first = fx.add(0, "new ");
    const auto second = fx.add(1, "bytes");
    const auto got = drain(restore_file(std::make_unique<HookedStorage>(fx.storage, look), {first, second},
                                        LocalDestination{dir.path(), "a.txt"}, OverwriteBehavior::Overwrite,
                                        fx.owner(), fx.key()));
    ASSERT_FALSE(got.error) << got.error->to_string();
    // One look for each of the two fetches. Without this check the loop below would pass on an
    // empty list and prove nothing.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& during : seen) {
        ASSERT_FALSE(during.empty());
        // The old file sorts first in either case: after "a.txt" its entry goes on with a space, a
        // temporary name with a dot, and the space is the smaller byte.
        EXPECT_EQ(during.front(), "a.txt = old");
        if (unnamed) {
            EXPECT_EQ(during.size(), 1u) << during.back();
        } else {
            ASSERT_EQ(during.size(), 2u);
            EXPECT_TRUE(during.back().starts_with("a.txt.")) << during.back();
        }
    }
    EXPECT_EQ(snapshot(dir.path()), (std::vector<std::string>{"a.txt = new bytes"}));
}

// Numbering starts at 1 and stops at the first name not taken by anything, whatever kind of entry
// holds it. The four restores build on one another's results, so their order matters.
TEST_F(RestoreFileTest, KeepBothTakesTheFirstFreeNumberedName) {
    write_text(dir / "report.pdf", "first");
    const auto one = run({fx.add(0, "second")}, "report.pdf", OverwriteBehavior::KeepBoth);
    ASSERT_FALSE(one.error) << one.error->to_string();
    EXPECT_EQ(one.finished->destination, dir.path() / "report (1).pdf");

    fs::create_directory(dir / "report (2).pdf");  // a folder also takes a name
    // "report (1).pdf" was made by the run above and "report (2).pdf" is the folder, which leaves
    // 3 as the first free number.
    const auto three = run({fx.add(0, "third")}, "report.pdf", OverwriteBehavior::KeepBoth);
    ASSERT_FALSE(three.error) << three.error->to_string();
    EXPECT_EQ(three.finished->destination, dir.path() / "report (3).pdf");

    write_text(dir / ".bashrc", "rc");
    // The leading dot of ".bashrc" does not start an extension, so the number goes at the end of
    // the name and not in front of the dot.
    const auto dotfile = run({fx.add(0, "rc2")}, ".bashrc", OverwriteBehavior::KeepBoth);
    ASSERT_FALSE(dotfile.error) << dotfile.error->to_string();
    EXPECT_EQ(dotfile.finished->destination, dir.path() / ".bashrc (1)");

    const auto free_name = run({fx.add(0, "free")}, "other.pdf", OverwriteBehavior::KeepBoth);
    EXPECT_EQ(free_name.finished->destination, dir.path() / "other.pdf");

    EXPECT_EQ(snapshot(dir.path()),
              (std::vector<std::string>{".bashrc (1) = rc2", ".bashrc = rc", "other.pdf = free",
                                        "report (1).pdf = second", "report (2).pdf", "report (3).pdf = third",
                                        "report.pdf = first"}));
}

// ---- links and shared folders ----

TEST_F(RestoreFileTest, LinkPlantedAtTheTargetIsNeverFollowed) {
    // The link's target lives in a separate folder, so a write that went through the link would
    // change `victim` and be caught by the last check.
    TempDir outside;
    write_text(outside / "victim", "precious");
    fs::create_symlink(outside / "victim", dir / "a.txt");

    // KeepBoth counts the link itself as a taken name. It and SkipIfExists run before Overwrite
    // because they need the link in place, and Overwrite removes it.
    const auto kept = run({fx.add(0, "new")}, "a.txt", OverwriteBehavior::KeepBoth);
    ASSERT_FALSE(kept.error) << kept.error->to_string();
    EXPECT_EQ(kept.finished->destination, dir.path() / "a (1).txt");
    const auto skipped = run({fx.add(0, "new")}, "a.txt", OverwriteBehavior::SkipIfExists);
    EXPECT_TRUE(skipped.finished->skipped);
    // Overwrite replaces the link itself.
    const auto replaced = run({fx.add(0, "new")}, "a.txt", OverwriteBehavior::Overwrite);
    ASSERT_FALSE(replaced.error) << replaced.error->to_string();
    // is_symlink() looks at the entry itself, so this proves that a regular file now stands where
    // the link was, and not that the content was reached through it.
    EXPECT_FALSE(fs::is_symlink(dir / "a.txt"));
    EXPECT_EQ(read_text(dir / "a.txt"), "new");
    EXPECT_EQ(read_text(outside / "victim"), "precious");
}

// Covers a link as the file's direct parent (`docs/tax`) and a link higher up with a folder still
// to be made beneath it (`top/x`). Following either would write outside the chosen base, so every
// overwrite behaviour must refuse, and do so before fetching.
TEST_F(RestoreFileTest, LinkPlantedInAParentIsRefused) {
    TempDir outside;
    fs::create_directories(dir / "docs");
    fs::create_symlink(outside.path(), dir / "docs/tax");
    fs::create_symlink(outside.path(), dir / "top");
    for (const char* target : {"docs/tax/2023.pdf", "top/x/y.pdf"}) {
        for (auto behavior :
             {OverwriteBehavior::Overwrite, OverwriteBehavior::SkipIfExists, OverwriteBehavior::KeepBoth}) {
            SCOPED_TRACE(target);
            const auto got = run({fx.add(0, "secret")}, target, behavior);
            ASSERT_TRUE(got.error);
            EXPECT_EQ(got.error->kind(), AppError::Kind::Validation);
            EXPECT_NE(got.error->message().find("symbolic link"), std::string::npos) << got.error->message();
        }
    }
    // No file and no folder may have been made through the links; `top/x` would have been created
    // here if the link had been followed.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_EQ(fx.storage.calls(StorageOp::Get), 0u);
}

TEST_F(RestoreFileTest, BaseItselfMayBeALinkChosenByTheUser) {
    TempDir real;
    // Here the link is the base path, not a part of the relative path below it. The refusal of
    // links starts beneath the base, so this one is followed.
    fs::create_symlink(real.path(), dir / "Downloads");
    const auto got = drain(restore_file(fx.storage.boxed(), {fx.add(0, "ok")},
                                        LocalDestination{dir / "Downloads", "a/b.txt"},
                                        OverwriteBehavior::Overwrite, fx.owner(), fx.key()));
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(read_text(real / "a/b.txt"), "ok");
}

TEST_F(RestoreFileTest, FoldersWritableByEveryoneAreRefused) {
    // Just `shared` gets mode 01777; `inner` is not changed. The first restore must therefore look
    // at each folder on the way and not only at the file's direct parent. The sticky bit does not
    // make the folder acceptable.
    fs::create_directories(dir / "shared/inner");
    ::chmod((dir / "shared").c_str(), 01777);
    const auto below = run({fx.add(0, "x")}, "shared/inner/f");
    ASSERT_TRUE(below.error);
    EXPECT_NE(below.error->message().find("writable by everyone"), std::string::npos);

    // The same folder is refused as the base too, unlike a symbolic link, which is allowed there.
    const auto as_base =
        drain(restore_file(fx.storage.boxed(), {fx.add(0, "x")}, LocalDestination{dir / "shared", "f"},
                           OverwriteBehavior::Overwrite, fx.owner(), fx.key()));
    ASSERT_TRUE(as_base.error);
    EXPECT_NE(as_base.error->message().find("writable by everyone"), std::string::npos);
    EXPECT_EQ(snapshot(dir / "shared"), (std::vector<std::string>{"inner"}));
}

TEST_F(RestoreFileTest, FoldersItMakesAreNotWritableByEveryoneUnderUmaskZero) {
    // With a umask of 0 the kernel removes nothing from the mode passed to mkdir, so the modes
    // seen below are the ones the restore chose. The umask belongs to the whole process, so it is
    // put back before the first ASSERT, which could leave the test early.
    const mode_t saved = ::umask(0);
    const auto got =
        drain(restore_file(fx.storage.boxed(), {fx.add(0, "x")}, LocalDestination{dir / "fresh", "a/b/f"},
                           OverwriteBehavior::Overwrite, fx.owner(), fx.key()));
    ::umask(saved);
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(read_text(dir / "fresh/a/b/f"), "x");
    // The base folder `fresh` did not exist either, so it is checked along with the folders below
    // it.
    for (const auto& folder : {dir / "fresh", dir / "fresh/a", dir / "fresh/a/b"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so an unexpected
        // special bit would also fail the comparison with 0755.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
}

// ---- hostile chunk objects and failing tasks ----

TEST_F(RestoreFileTest, ChunkThatDecompressesPastTheLargestChunkFailsAndLeavesNothing) {
    // One byte more than the largest chunk, with a hash that matches, so the size limit is the
    // only reason to refuse it. Zeros compress very well: the stored object is small, and its size
    // alone would not give the plaintext away.
    const Bytes huge(adapters::FixedSizeChunker::kMaxReadBytes + 1, 0);
    const auto got = run({fx.add_sealed(0, huge, huge)}, "f");
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message(), "decompressed data exceeds 2097152 bytes");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A store whose read throws, as an allocation of a huge answer would.
class ThrowingStorage final : public ports::StoragePort {
  public:
    Result<void> put(const ports::ObjectKey&, std::vector<std::uint8_t>) override { return {}; }
    // Throws instead of returning an error Result, so nothing in the normal error path sees it.
    // The task has to catch it and turn it into an item, or the reader would not learn of the
    // failure.
    Result<std::vector<std::uint8_t>> get(const ports::ObjectKey&) override { throw std::bad_alloc(); }
    Result<void> delete_(const ports::ObjectKey&) override { return {}; }
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey&) override { return {}; }
    Result<bool> exists(const ports::ObjectKey&) override { return false; }
};

TEST_F(RestoreFileTest, ATaskThatThrowsReportsAnErrorAndLeavesNothing) {
    // The record comes from `fx`, but its object is never read from there. It only has to be well
    // formed enough for the restore to reach the first Get.
    const auto got = drain(restore_file(std::make_unique<ThrowingStorage>(), {fx.add(0, "x")},
                                        LocalDestination{dir.path(), "f"}, OverwriteBehavior::Overwrite,
                                        fx.owner(), fx.key()));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind(), AppError::Kind::Internal);
    EXPECT_EQ(got.error->message(), "restore task failed: std::bad_alloc");
    EXPECT_FALSE(got.finished);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- the consumer goes away ----

// Reports when the task that owns it lets it go, which is when the task has ended.
class ReleaseSignal final : public ports::StoragePort {
  public:
    // The promise is moved in, so a test must take its future beforehand.
    ReleaseSignal(InMemoryStorage inner, std::promise<void> gone)
        : inner_(std::move(inner)), gone_(std::move(gone)) {}
    // Fires once, when the owner destroys the storage. For the folder check in the test to be
    // sound, the task has to remove its temporary file and new folders before it lets the storage
    // go.
    ~ReleaseSignal() override { gone_.set_value(); }
    Result<void> put(const ports::ObjectKey& k, std::vector<std::uint8_t> d) override {
        return inner_.put(k, std::move(d));
    }
    Result<std::vector<std::uint8_t>> get(const ports::ObjectKey& k) override { return inner_.get(k); }
    Result<void> delete_(const ports::ObjectKey& k) override { return inner_.delete_(k); }
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey& p) override { return inner_.list(p); }
    Result<bool> exists(const ports::ObjectKey& k) override { return inner_.exists(k); }

  private:
    InMemoryStorage inner_;
    std::promise<void> gone_;
};

TEST_F(RestoreFileTest, DroppedReceiverStopsTheTaskAndLeavesNothing) {
    std::vector<RestoreChunkInfo> chunks;
    for (int i = 0; i < 40; ++i) chunks.push_back(fx.add(i, "chunk " + std::to_string(i)));
    std::promise<void> gone;
    // Must come before the move below, since a moved-from promise has no shared state to get a
    // future from.
    auto ended = gone.get_future();
    {
        auto receiver = restore_file(std::make_unique<ReleaseSignal>(fx.storage, std::move(gone)),
                                     std::move(chunks), LocalDestination{dir.path(), "new/file"},
                                     OverwriteBehavior::Overwrite, fx.owner(), fx.key());
        // Receiving one item proves that the restore is under way. The receiver is then destroyed
        // at the end of the block, with most of the forty chunks still to come.
        ASSERT_TRUE(receiver.recv());
    }
    // Without this wait the checks below would race with the task, which runs on after the
    // receiver is gone.
    ended.wait();
    // Fewer than forty reads shows that the task gave up part of the way through the list. Had it
    // fetched the rest for nobody, the count would be 40.
    EXPECT_LT(fx.storage.calls(StorageOp::Get), 40u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace quillmere_core::applications::restore

namespace quillmere_core::applications::restore {
namespace {

// ---- a job's files, several at once ----

class LocalRestorerTest : public ::testing::Test {
  protected:
    // Entry i of both vectors belongs to file i. They grow when the reading of a file begins, so
    // after an error their length is the number of files reached, the failed one included, whose
    // `finished` stays empty.
    struct Read {
        std::vector<std::vector<RestoreChunkMeta>> metas;
        std::vector<std::optional<RestoreFileFinished>> finished;
        std::optional<AppError> error;
    };

    // Queues every file as the job loop does (while the restorer wants more) and reads each back in
    // order, stopping at the first error.
    Read run(LocalRestorer& restorer,
             std::vector<std::pair<std::string, std::vector<RestoreChunkInfo>>> files) {
        Read out;
        std::size_t queued = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            // The `queued == i` part queues the file about to be read even if the restorer wants
            // no more; otherwise next() could find nothing to deliver for it. Beyond that,
            // wants_more() decides how far ahead files are queued.
            while (queued < files.size() && (queued == i || restorer.wants_more())) {
                restorer.add(LocalDestination{dir.path(), files[queued].first}, files[queued].second);
                ++queued;
            }
            out.metas.emplace_back();
            out.finished.emplace_back();
            while (auto item = restorer.next()) {
                if (!*item) {
                    out.error = item->error();
                    // Leaves the files queued after the failed one in the restorer. Stopping their
                    // work is up to the restorer's destructor.
                    return out;
                }
                if (const auto* meta = std::get_if<RestoreChunkMeta>(&**item)) {
                    out.metas.back().push_back(*meta);
                } else {
                    out.finished.back() = std::get<RestoreFileFinished>(**item);
                    // A finish item ends file i, and the next item from the restorer would belong
                    // to file i + 1.
                    break;
                }
            }
        }
        return out;
    }

    ChunkFixture fx;
    TempDir dir;
    foundation::ThreadPool pool{4, "restore-test"};
    // Initialised from `fx`, so it has to stay declared after it. Restorers are locals of the
    // tests and are therefore destroyed before the pool and encryptor they use.
    adapters::AesGcmEncryptor encryptor = adapters::AesGcmEncryptor::create(fx.key()).value();
};

TEST_F(LocalRestorerTest, ManyFilesAtOnceComeBackInOrderAndWhole) {
    std::vector<std::pair<std::string, std::vector<RestoreChunkInfo>>> files;
    std::vector<Bytes> expected;
    for (int f = 0; f < 30; ++f) {
        std::vector<RestoreChunkInfo> chunks;
        Bytes content;
        for (int c = 0; c < f % 4; ++c) {  // 0 to 3 chunks, an empty file every fourth
            // Some files too large to go with the small ones, whose threads are others.
            const auto size = static_cast<std::size_t>(f % 5 == 4 && c == 0 ? 300'000 : 1000 + 37 * f + c);
            // The second argument f * 8 + c is different for every pair because c stays below 8.
            // The 300,000-byte parts occur in files 9, 14, 19 and 29; files 4 and 24 also match f
            // % 5 == 4 but have no chunks.
            const Bytes part = quillmere_testing::noise_bytes(size, static_cast<std::uint32_t>(f * 8 + c));
            chunks.push_back(fx.add_sealed(c, part, part));
            content.insert(content.end(), part.begin(), part.end());
        }
        std::reverse(chunks.begin(), chunks.end());  // listed out of order
        // Thirty files share the folders d0, d1 and d2, so several of them may need the same
        // missing folder at the same time.
        files.emplace_back("d" + std::to_string(f % 3) + "/f" + std::to_string(f), std::move(chunks));
        expected.push_back(std::move(content));
    }
    LocalRestorer restorer(fx.storage, encryptor, OverwriteBehavior::Overwrite, fx.owner(), pool);
    const Read got = run(restorer, files);
    ASSERT_FALSE(got.error) << got.error->to_string();
    for (std::size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(f);
        // Checks that items were not mixed between files: file f must have exactly f % 4 chunk
        // items, numbered from 0, although its list was reversed.
        ASSERT_EQ(got.metas[f].size(), f % 4);
        for (std::size_t c = 0; c < got.metas[f].size(); ++c)
            EXPECT_EQ(got.metas[f][c].chunk_index, static_cast<std::int32_t>(c));
        ASSERT_TRUE(got.finished[f]);
        EXPECT_EQ(got.finished[f]->destination, dir / files[f].first);
        EXPECT_EQ(quillmere_testing::read_file(dir / files[f].first), expected[f]);
    }
}

// Files may be fetched ahead of the one being read, but must not appear at their destination once
// an earlier one has failed. Each has a folder of its own, so a leftover folder can be traced to
// its file.
TEST_F(LocalRestorerTest, FilesAfterAFailedOneAreNeverPlacedAndNothingIsLeftOfThem) {
    std::vector<std::pair<std::string, std::vector<RestoreChunkInfo>>> files;
    for (int f = 0; f < 12; ++f) {
        auto chunk = f == 2 ? fx.add_sealed(0, text("promised"), text("stored"))
                            : fx.add(0, "file " + std::to_string(f));
        files.emplace_back("sub" + std::to_string(f) + "/f", std::vector<RestoreChunkInfo>{chunk});
    }
    {
        LocalRestorer restorer(fx.storage, encryptor, OverwriteBehavior::Overwrite, fx.owner(), pool);
        const Read got = run(restorer, files);
        ASSERT_TRUE(got.error);
        EXPECT_NE(got.error->message().find("Chunk 0 hash mismatch"), std::string::npos);
        // Three entries: files 0 and 1 finished, and file 2 failed. Nothing was read for files 3
        // to 11.
        ASSERT_EQ(got.finished.size(), 3u);
        EXPECT_TRUE(got.finished[0] && got.finished[1]);
    }  // dropping the restorer stops what ran ahead
    EXPECT_EQ(snapshot(dir.path()),
              (std::vector<std::string>{"sub0", "sub0/f = file 0", "sub1", "sub1/f = file 1"}));
}

// Placing halts at a file that ends the job; a reader that goes on past it all the same gets the later
// files placed, rather than waiting for ever. Many failures give the reader many chances to get past one
// before its placer has seen it fail.
TEST_F(LocalRestorerTest, AReaderThatGoesOnPastAFailedFileGetsTheLaterOnesPlaced) {
    LocalRestorer restorer(fx.storage, encryptor, OverwriteBehavior::Overwrite, fx.owner(), pool);
    constexpr int kFiles = 90;
    const auto fails = [](int f) { return f % 3 == 1; };
    std::vector<std::string> expected_ends;
    std::vector<std::string> expected_files;
    for (int f = 0; f < kFiles; ++f) {
        // Adding 100 gives names of equal length, f100 to f189, so the snapshot's byte order is
        // also the order of adding. With bare numbers, "f10" would sort before "f2".
        const std::string name = "f" + std::to_string(100 + f);
        auto chunk = fails(f) ? fx.add_sealed(0, text("promised"), text("stored"))
                              : fx.add(0, "file " + std::to_string(f));
        // Adds all ninety files without asking wants_more(), which is advice on how far to run
        // ahead and not a limit that add() enforces.
        restorer.add(LocalDestination{dir.path(), name}, {chunk});
        expected_ends.push_back(fails(f) ? "error" : name);
        if (!fails(f)) expected_files.push_back(name + " = file " + std::to_string(f));
    }
    std::vector<std::string> ends;
    while (auto item = restorer.next()) {
        if (!*item) {
            // Only the fact of failure is recorded, not its text. The failing records share one
            // object key, so an earlier record's nonce may no longer fit the object last stored
            // there, and it can fail in decryption instead of at the hash check.
            ends.push_back("error");
        } else if (const auto* finished = std::get_if<RestoreFileFinished>(&**item)) {
            ends.push_back(finished->destination.filename().string());
        }
    }
    EXPECT_EQ(ends, expected_ends);
    EXPECT_EQ(snapshot(dir.path()), expected_files);
}

// Descriptors this process has open now.
std::size_t open_descriptors() {
    std::size_t n = 0;
    // Linux lists a process's open descriptors here. The iterator's own directory handle is among
    // them, so the result is one higher than before the call.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Many threads for a far source, a file in a folder of its own each, and a reader that lets the
// workers run as far ahead as the restorer allows: the files waiting to be read back hold no more
// descriptors than the usual limit leaves room for, whatever the thread count.
TEST_F(LocalRestorerTest, FilesRunAheadWithinADescriptorBoundOfTheirOwn) {
    // Four files for each of 128 threads, with a folder each, would need 1,024 descriptors. There
    // are 600 files, enough to go well past the lowered limit if the restorer tied its run-ahead
    // to the thread count.
    constexpr std::size_t kFiles = 600;
    constexpr std::size_t kThreads = 128;  // a far source's reader threads
    std::vector<std::pair<std::string, std::vector<RestoreChunkInfo>>> files;
    for (std::size_t f = 0; f < kFiles; ++f) {
        files.emplace_back("folder" + std::to_string(f) + "/f",
                           std::vector<RestoreChunkInfo>{fx.add(0, "file " + std::to_string(f))});
    }
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Room for the files, folders and threads a sound restorer holds, well short of four files per
    // thread with a folder each.
    struct rlimit lowered = saved;
    // Relative to what is already open, so the room left does not depend on the test runner: with
    // 20 open now, the soft limit becomes 470. It may not exceed the hard limit, hence the
    // minimum.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, open_descriptors() + 450);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Puts the limit back from a destructor because an ASSERT below returns from the test at once.
    // It is declared outside the inner block, so the pool and restorer are gone before the limit
    // is raised again.
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore_limit{saved};
    {
        foundation::ThreadPool many(kThreads, "restore-test");
        LocalRestorer restorer(fx.storage, encryptor, OverwriteBehavior::Overwrite, fx.owner(), many);
        std::size_t queued = 0;
        std::size_t read = 0;
        while (read < kFiles) {
            while (queued < kFiles && (queued == read || restorer.wants_more())) {
                restorer.add(LocalDestination{dir.path(), files[queued].first}, files[queued].second);
                ++queued;
            }
            // Every queued file fetched (so prepared) before one is read back: the most held at once.
            // A file that cannot be prepared is never fetched, so the wait gives up after a long while.
            for (int i = 0; i < 60000 && fx.storage.calls(quillmere_testing::StorageOp::Get) < queued; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Each file has one chunk, so the total number of Gets equals the files queued once
            // all are fetched. The wait above makes up to 60,000 sleeps of 1 ms, at least a
            // minute, and then reading goes on regardless, so that a stuck file shows up as an
            // error from next() and not as a hang.
            for (; read < queued; ++read) {
                std::optional<RestoreFileItem> item;
                // Passes over a file's chunk item until its finish item arrives, so `read` counts
                // whole files.
                do {
                    item = restorer.next();
                    ASSERT_TRUE(item.has_value());
                    ASSERT_TRUE(item->has_value()) << files[read].first << ": " << item->error().to_string();
                } while (!std::holds_alternative<RestoreFileFinished>(**item));
            }
        }
    }
    // A step of 97 samples seven files, from 0 to 582, spread over the whole run.
    for (std::size_t f = 0; f < kFiles; f += 97)
        EXPECT_EQ(quillmere_testing::read_file(dir / files[f].first), text("file " + std::to_string(f)));
}

// An adaptor around another whose second read waits until the test lets it go.
class SecondReadHeld final : public ports::StoragePort {
  public:
    // Holds a reference, so the wrapped storage must outlive this object.
    explicit SecondReadHeld(ports::StoragePort& inner) : inner_(inner) {}
    void release() {
        {
            // The flag is set under the mutex. Otherwise a reader could find it false, miss the
            // notification sent just before it starts to wait, and sleep for good.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    Result<std::vector<std::uint8_t>> get(const ports::ObjectKey& key) override {
        // The atomic increment lets exactly one call see 2, even with several threads. The other
        // calls go straight through.
        if (++reads_ == 2) {
            std::unique_lock lock(mutex_);
            // The predicate is tested before sleeping, so a release() that came earlier is
            // honoured and the call does not block. The lock ends with this block and is not held
            // during the real read.
            changed_.wait(lock, [&] { return released_; });
        }
        return inner_.get(key);
    }
    Result<void> put(const ports::ObjectKey& k, std::vector<std::uint8_t> d) override {
        return inner_.put(k, std::move(d));
    }
    Result<void> delete_(const ports::ObjectKey& k) override { return inner_.delete_(k); }
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey& p) override { return inner_.list(p); }
    Result<bool> exists(const ports::ObjectKey& k) override { return inner_.exists(k); }
    bool concurrent() const override { return true; }

  private:
    ports::StoragePort& inner_;
    std::atomic<int> reads_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

// A file that fails alone (its first chunk finds no descriptor) is given up: the chunks queued behind
// the one under way fetch nothing, so a shortage is not made worse by work that is thrown away. The
// next read starts clean: with nothing queued, no failure is said to be the destination's.
TEST_F(LocalRestorerTest, AFileThatFailsAloneFetchesNoMoreOfItsChunks) {
    // With one thread the chunks are taken strictly one after another, which is what makes the
    // number of reads predictable.
    foundation::ThreadPool one{1, "restore-test"};
    std::vector<RestoreChunkInfo> chunks;
    for (int c = 0; c < 4; ++c) {
        const Bytes part = quillmere_testing::noise_bytes(100 * 1024, static_cast<std::uint32_t>(c));
        chunks.push_back(fx.add_sealed(c, part, part));
    }
    // Get number 1 fails with EMFILE, the error for a process that has run out of descriptors.
    fx.storage.fail_call(quillmere_testing::StorageOp::Get, 1,
                         AppError::from_io(std::error_code(EMFILE, std::system_category()), "no descriptor"));
    SecondReadHeld source(fx.storage);
    {
        LocalRestorer restorer(source, encryptor, OverwriteBehavior::Overwrite, fx.owner(), one);
        restorer.add(LocalDestination{dir.path(), "large"}, chunks);
        // The error must arrive while the second read is still held or not yet begun. This shows
        // that a failed file is reported without waiting for its other chunks.
        auto item = restorer.next();
        ASSERT_TRUE(item.has_value());
        ASSERT_FALSE(item->has_value());
        // Running out of descriptors counts as the destination's failure here, even though the
        // error was injected into a read.
        EXPECT_TRUE(restorer.failed_at_destination());
        // Has to come before the wait below: the pool's single thread may be stuck in the second
        // read, and then the submitted task could never run.
        source.release();
        // One thread runs tasks in order: once this one runs, every chunk queued before it has run.
        std::promise<void> drained;
        one.submit([&] { drained.set_value(); });
        drained.get_future().wait();
        // With the file given up and nothing else queued, next() returns empty, and that call also
        // clears the destination flag checked on the following line.
        EXPECT_FALSE(restorer.next().has_value());
        EXPECT_FALSE(restorer.failed_at_destination());
    }
    // The failed read, and the one under way when the file was given up, if it had begun.
    EXPECT_LE(fx.storage.calls(quillmere_testing::StorageOp::Get), 2u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// An adaptor around another that notes the most threads ever inside it at once; each call lingers so
// that calls let through together would meet. Not `concurrent` unless asked, as the SFTP and OneDrive
// ones are not.
class LingeringStorage final : public ports::StoragePort {
  public:
    LingeringStorage(ports::StoragePort& inner, std::chrono::milliseconds linger, bool concurrent = false)
        : inner_(inner), linger_(linger), concurrent_(concurrent) {}
    bool concurrent() const override { return concurrent_; }
    Result<void> put(const ports::ObjectKey& k, std::vector<std::uint8_t> d) override {
        // The guard lives until the inner call has returned, so a thread counts as inside for the
        // linger and the real operation together.
        Inside in(*this);
        return inner_.put(k, std::move(d));
    }
    Result<std::vector<std::uint8_t>> get(const ports::ObjectKey& k) override {
        Inside in(*this);
        return inner_.get(k);
    }
    Result<void> delete_(const ports::ObjectKey& k) override {
        Inside in(*this);
        return inner_.delete_(k);
    }
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey& p) override {
        Inside in(*this);
        return inner_.list(p);
    }
    Result<bool> exists(const ports::ObjectKey& k) override {
        Inside in(*this);
        return inner_.exists(k);
    }
    // The highest count so far; a value of 1 means that no two calls ever overlapped.
    int most() const { return most_; }

  private:
    struct Inside {
        explicit Inside(LingeringStorage& s) : s(s) {
            const int now = ++s.inside_;
            // Raises the recorded maximum without a lock. When the exchange fails, `seen` is
            // reloaded with the current value and compared again. With now = 3 and seen = 1,
            // another thread may store 2 first: the exchange fails, seen becomes 2 and 3 is then
            // stored. Had it stored 4, the loop would end and leave 4 in place.
            for (int seen = s.most_; now > seen && !s.most_.compare_exchange_weak(seen, now);) {
            }
            // Sleeps after being counted, which widens the window in which a second call would be
            // noticed.
            std::this_thread::sleep_for(s.linger_);
        }
        ~Inside() { --s.inside_; }
        LingeringStorage& s;
    };
    ports::StoragePort& inner_;
    std::chrono::milliseconds linger_;
    bool concurrent_;
    std::atomic<int> inside_{0};
    std::atomic<int> most_{0};
};

// The pool has four threads, so overlap would be possible if the prober or the restorer ignored
// concurrent(). Both go through the same wrapper, and one final check covers them.
TEST_F(LocalRestorerTest, AnAdaptorThatIsNotConcurrentIsCalledOneOperationAtATime) {
    std::vector<std::pair<std::string, std::vector<RestoreChunkInfo>>> files;
    std::vector<RestoreChunkInfo> all;
    for (int f = 0; f < 8; ++f) {
        std::vector<RestoreChunkInfo> chunks;
        for (int c = 0; c < 3; ++c)
            chunks.push_back(fx.add(c, "file " + std::to_string(f) + std::to_string(c)));
        all.insert(all.end(), chunks.begin(), chunks.end());
        files.emplace_back("f" + std::to_string(f), std::move(chunks));
    }
    LingeringStorage storage(fx.storage, std::chrono::milliseconds(1));
    ASSERT_FALSE(storage.concurrent());
    {
        // The block ends the prober before the restorer starts, so their calls cannot overlap
        // merely because both are alive.
        ChunkProber prober(storage, fx.owner(), pool);
        std::size_t asked = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            while (asked < all.size() && prober.wants_more()) prober.ask(all[asked++]);
            // The answer has two layers: the check itself must have worked, and the object must be
            // there.
            auto present = prober.answer();
            ASSERT_TRUE(present && *present);
        }
    }
    LocalRestorer restorer(storage, encryptor, OverwriteBehavior::Overwrite, fx.owner(), pool);
    const Read got = run(restorer, files);
    ASSERT_FALSE(got.error) << got.error->to_string();
    // 24 reads, one for each of the three chunks of eight files. The prober's existence checks are
    // counted under another operation.
    EXPECT_EQ(fx.storage.calls(StorageOp::Get), all.size());
    EXPECT_EQ(storage.most(), 1);
}

// A far source runs many threads; full chunks still come no more than sixteen at once, so large files
// hold what four local threads hold.
TEST_F(LocalRestorerTest, ManyThreadsFetchNoMoreFullChunksAtOnceThanTheByteBoundAllows) {
    // 2 MiB, or 2,097,152 bytes, the largest chunk that decompression accepts.
    constexpr std::size_t kFull = 2 * 1024 * 1024;
    std::vector<std::pair<std::string, std::vector<RestoreChunkInfo>>> files;
    for (int f = 0; f < 4; ++f) {
        std::vector<RestoreChunkInfo> chunks;
        for (int c = 0; c < 12; ++c) {
            // The fill byte f * 16 + c differs for every chunk because c stays below 16; the
            // values run from 0 to 59. Each chunk thus has its own hash and object. The constant
            // content compresses to almost nothing, so a bound based on stored object size would
            // not hold these reads back.
            const Bytes plain(kFull, static_cast<std::uint8_t>(f * 16 + c));
            chunks.push_back(fx.add_sealed(c, plain, plain));
        }
        files.emplace_back("big" + std::to_string(f), std::move(chunks));
    }
    // Marked concurrent, so calls are not serialised, and the 40 ms linger gives the 48 threads
    // time to meet inside it. Without a bound, all 48 chunks could be in flight together.
    LingeringStorage storage(fx.storage, std::chrono::milliseconds(40), true);
    foundation::ThreadPool many(48, "restore-test-far");
    LocalRestorer restorer(storage, encryptor, OverwriteBehavior::Overwrite, fx.owner(), many);
    const Read got = run(restorer, files);
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(fx.storage.calls(StorageOp::Get), 48u);
    // Guards against a hollow pass: a restorer that fetched one chunk at a time would meet the
    // upper bound too.
    EXPECT_GT(storage.most(), 1);
    // Sixteen chunks of 2 MiB make 32 MiB of plaintext at most under way at once.
    EXPECT_LE(storage.most(), 16);
    EXPECT_EQ(fs::file_size(dir / "big3"), 12 * kFull);
}

}  // namespace
}  // namespace quillmere_core::applications::restore

namespace quillmere_core::applications::restore {
namespace {

// A chunk record of `plain` whose object is the owner's, as the backup names it; nothing is stored.
RestoreChunkInfo chunk_record(const foundation::Uuid& owner, std::string_view plain) {
    const auto digest = domain::crypto::sha256(text(plain));
    const std::string hex = foundation::encoding::hex_encode(digest);
    // The index is left at its default, which is why a refusal further down names "Chunk 0".
    RestoreChunkInfo info;
    info.chunk_id = foundation::Uuid::new_v4();
    info.hash.assign(digest.begin(), digest.end());
    info.size = static_cast<std::int64_t>(plain.size());
    // The encryption part is empty, as probing asks whether an object is there and does not open
    // it.
    info.storage_meta = api_types::chunk::ChunkObjectStoreMeta{owner.to_string() + "/" + hex, hex, {}};
    return info;
}

// Every chunk asked about in order, as the job's pre-check asks: by its record, or by its hash alone
// as a sound record kept compact is.
std::vector<Result<bool>> probe(ports::StoragePort& storage, const foundation::Uuid& owner,
                                const std::vector<RestoreChunkInfo>& chunks, std::size_t checks,
                                bool by_hash = false) {
    foundation::ThreadPool pool(2, "probe-test");
    // `checks` is the number of checks announced to the prober and need not match the list. A test
    // with two or three chunks can thereby claim kProbeByListingFrom of them and reach the listing
    // route.
    ChunkProber prober(storage, owner, pool, 0, checks);
    std::vector<Result<bool>> answers;
    std::size_t asked = 0;
    while (answers.size() < chunks.size()) {
        // Unlike the restorer loops, this one has no forced first request: it counts on
        // wants_more() being true whenever nothing is outstanding, since answer() needs something
        // to answer.
        while (asked < chunks.size() && prober.wants_more()) {
            const auto& chunk = chunks[asked++];
            if (!by_hash) {
                prober.ask(chunk);
                continue;
            }
            // The prober takes a fixed array of 32 bytes. The copy has no length check of its own
            // and relies on chunk_record() filling the hash from a SHA-256 digest.
            std::array<std::uint8_t, 32> hash{};
            std::copy(chunk.hash.begin(), chunk.hash.end(), hash.begin());
            prober.ask(hash);
        }
        // Answers are matched to requests by position alone, so they must come back in the order
        // of asking.
        answers.push_back(prober.answer());
    }
    return answers;
}

TEST(ChunkProberListing, ManyChecksOfAStorageThatListsCheaplyAreAnsweredFromOneListing) {
    const auto owner = foundation::Uuid::new_v4();
    const auto present = chunk_record(owner, "present");
    const auto missing = chunk_record(owner, "missing");
    // Keeps the right hash but is given a key under another owner's id. Its object is stored
    // below, so a refusal cannot be put down to its absence.
    auto foreign = chunk_record(owner, "foreign");
    const std::string missing_key = missing.storage_meta.object_store().key;
    foreign.storage_meta = api_types::chunk::ChunkObjectStoreMeta{
        foundation::Uuid::new_v4().to_string() + "/" + foreign.storage_meta.object_store().hash, "", {}};

    InMemoryStorage storage;
    storage.set_lists_cheaply(true);
    ASSERT_TRUE(storage.put(ports::ObjectKey(present.storage_meta.object_store().key), Bytes{1}));
    // Names that merely resemble the missing chunk's are not it: another owner's, a longer one.
    ASSERT_TRUE(storage.put(ports::ObjectKey(foreign.storage_meta.object_store().key), Bytes{1}));
    ASSERT_TRUE(storage.put(ports::ObjectKey(foundation::Uuid::new_v4().to_string() + "/" +
                                             missing.storage_meta.object_store().hash),
                            Bytes{1}));
    // The missing key with one more character: a lookup that compared prefixes would wrongly
    // report the chunk as present.
    ASSERT_TRUE(storage.put(ports::ObjectKey(missing_key + "0"), Bytes{1}));

    const auto answers = probe(storage, owner, {present, missing, foreign}, kProbeByListingFrom);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], Result<bool>(true));
    // Compared with a whole Result, so an error cannot pass for the answer "not there".
    EXPECT_EQ(answers[1], Result<bool>(false));
    ASSERT_FALSE(answers[2].has_value());  // the key check still refuses another owner's object
    EXPECT_EQ(answers[2].error().message(), "Chunk 0 has an unexpected object key");
    // One listing serves all the chunks, however many are asked about. The zero Exists calls show
    // that the chunk found missing was not asked for a second time.
    EXPECT_EQ(storage.calls(StorageOp::List), 1u);
    EXPECT_EQ(storage.calls(StorageOp::Exists), 0u);
    // By hash, the prober builds the key itself. The foreign chunk is left out because a bare hash
    // carries no key that could name another owner.
    EXPECT_EQ(probe(storage, owner, {present, missing}, kProbeByListingFrom, true),
              (std::vector<Result<bool>>{true, false}));
    EXPECT_EQ(storage.calls(StorageOp::Exists), 0u);
}

// Four reasons to ask for each object on its own. The answers must be the same as by listing; just
// the calls made to get them differ.
TEST(ChunkProberListing, FewChecksOrAFailedListingAskEachObject) {
    const auto owner = foundation::Uuid::new_v4();
    const std::vector<RestoreChunkInfo> chunks = {chunk_record(owner, "present"),
                                                  chunk_record(owner, "gone")};
    const struct {
        const char* name;
        bool lists_cheaply;
        std::size_t checks;
        bool listing_fails;
        std::size_t lists;
        // The default of 0 lets the first three cases leave it out.
        std::size_t stored_besides = 0;  // more of the owner's objects
    } cases[] = {
        {"few checks", true, kProbeByListingFrom - 1, false, 0},
        {"no cheap listing", false, kProbeByListingFrom, false, 0},
        {"the listing fails", true, kProbeByListingFrom, true, 1},
        // Listing would cost what the store holds, not what the selection asks.
        {"many more objects stored than asked about", true, kProbeByListingFrom, false, 1,
         8 * kProbeByListingFrom},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, so the exact call counts below start from zero.
        InMemoryStorage storage;
        storage.set_lists_cheaply(c.lists_cheaply);
        ASSERT_TRUE(storage.put(ports::ObjectKey(chunks[0].storage_meta.object_store().key), Bytes{1}));
        // These objects belong to the same owner, so they would all turn up in a listing. The last
        // case therefore expects one List call whose result is abandoned in favour of two Exists
        // calls.
        for (std::size_t i = 0; i < c.stored_besides; ++i) {
            const auto other = chunk_record(owner, "other " + std::to_string(i));
            ASSERT_TRUE(storage.put(ports::ObjectKey(other.storage_meta.object_store().key), Bytes{1}));
        }
        if (c.listing_fails) storage.fail_always(StorageOp::List, AppError::internal("listing refused"));
        const auto answers = probe(storage, owner, chunks, c.checks);
        EXPECT_EQ(answers, (std::vector<Result<bool>>{true, false}));
        EXPECT_EQ(storage.calls(StorageOp::List), c.lists);
        EXPECT_EQ(storage.calls(StorageOp::Exists), 2u);
        // Asked by hash, the key made from it is the owner's object of the chunk.
        EXPECT_EQ(probe(storage, owner, chunks, c.checks, true), (std::vector<Result<bool>>{true, false}));
        // Two more calls, one for each chunk, so the second probe also went by single checks.
        EXPECT_EQ(storage.calls(StorageOp::Exists), 4u);
    }
}

// A local folder lists by reading its directories; only a stored object counts, not a folder that
// stands at a chunk's name (which `exists` would accept).
TEST(ChunkProberListing, ALocalFolderIsListedAndOnlyItsObjectsCount) {
    TempDir root;
    auto storage = adapters::storage::LocalFsStorageAdaptor::create(root.path().string()).value();
    // Needed for the test to mean anything: without a cheap listing the prober would call
    // exists(), which accepts the folder planted below.
    ASSERT_TRUE(storage.lists_cheaply());
    const auto owner = foundation::Uuid::new_v4();
    const std::vector<RestoreChunkInfo> chunks = {chunk_record(owner, "present"), chunk_record(owner, "gone"),
                                                  chunk_record(owner, "a folder")};
    ASSERT_TRUE(storage.put(ports::ObjectKey(chunks[0].storage_meta.object_store().key), Bytes{1, 2}));
    // Puts a folder exactly where the third chunk's object would be, so a listing that did not
    // tell files from folders would report it as present.
    fs::create_directories(root.path() / chunks[2].storage_meta.object_store().key);

    EXPECT_EQ(probe(storage, owner, chunks, kProbeByListingFrom),
              (std::vector<Result<bool>>{true, false, false}));
}

}  // namespace
}  // namespace quillmere_core::applications::restore
