/*
 * Seals values with one set of keys and opens them again, directly or through records shaped like
 * the service's, and checks that the contents survive. Other cases use a second set of keys,
 * damaged bytes, missing parts or a failing random source and check the exact error. Many records
 * are built by position with distinct values, so a field moved to the wrong place shows up in a
 * comparison. One test hands the seal to Python's cryptography package, so the format is not
 * judged by this program's code alone.
 */
#include "core/applications/backup/backup_config/backup_config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/domain/dek.hpp"
#include "core/domain/metadata_crypto.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/json/codec.hpp"
#include "testing/crypto_fixtures.hpp"

namespace quillmere_core::applications::backup::backup_config {
namespace {

using namespace std::chrono;
namespace bc = api_types::backup_config;
namespace bj = api_types::backup_job;
namespace rj = api_types::restore_job;
using foundation::Uuid;
using testing_support::message_of;

// Derives a full key set from 32 fixed bytes, so the keys are the same in each run; a different
// `first` gives different keys.
domain::DerivedKeys keys_from(std::uint8_t first) {
    const auto bytes = testing_support::counting(32, first);
    return domain::DerivedKeys::derive(domain::Dek(std::span<const std::uint8_t, 32>(bytes.data(), 32)))
        .value();
}

// `mine` is the account under test; `theirs` stands for another account, whose seals must not open
// with these keys.
const domain::DerivedKeys mine = keys_from(0);
const domain::DerivedKeys theirs = keys_from(100);
// The ids differ only in their last digit, which makes a swapped pair easy to recognise in a
// failure message.
const Uuid id_a = Uuid::parse("00000000-0000-4000-8000-00000000000a").value();
const Uuid id_b = Uuid::parse("00000000-0000-4000-8000-00000000000b").value();
const Uuid id_c = Uuid::parse("00000000-0000-4000-8000-00000000000c").value();
const Uuid id_d = Uuid::parse("00000000-0000-4000-8000-00000000000d").value();
// A fixed time in whole seconds, so that passing through the wire text cannot lose a fraction and
// break the comparison.
const foundation::time::Timestamp started = sys_days(2024y / 3 / 1) + 12h;

// One entry of each kind, so a round trip covers each form of the JSON. The spaces around
// node_modules are deliberate: they must come back untrimmed, and a later test looks for them in
// the sealed text.
const bc::BackupExclusionConfig rules{
    {bc::BackupExclusionEntry::preset(bc::BackupExclusionPreset::OsMetadata),
     bc::BackupExclusionEntry::custom(
         {"r1", false, bc::BackupExclusionRuleKind::FolderName, " node_modules "}),
     bc::BackupExclusionEntry::glob("**/*.tmp")}};

// Builds the expected or stored form of a path directly with the sealing layer, without going
// through the functions under test.
domain::metadata_crypto::EncryptedMetadata seal_path(std::string_view path, const domain::DerivedKeys& keys) {
    return domain::metadata_crypto::encrypt_file_path(path, keys.metadata_key.bytes(), keys.index_key.bytes())
        .value();
}

// Plays the service's part: adds an id, an owner and a creation time to the request and keeps the
// sealed bytes as sent. It copies from `sent`, so one request can serve for several records.
bc::BackupConfig stored_from(const bc::CreateBackupConfigRequest& sent) {
    return {id_a,
            id_b,
            sent.storage_id,
            sent.local_device_id,
            sent.encrypted_source_dir,
            sent.source_dir_nonce,
            sent.source_dir_blind_index,
            started,
            sent.cleanup_type,
            sent.encrypted_exclusion_config,
            sent.exclusion_config_nonce};
}

// Follows a configuration through its whole life: sealed into a request, stored, written and read
// as JSON, and opened again.
TEST(BackupConfigSealing, CreateRequestRoundTripsThroughTheStoredRecord) {
    const auto sent = encrypt_create_config_request("/home/u/Documents", id_c, "Docs", id_d,
                                                    bc::CleanupType::days_after_last_backup(30), rules, mine)
                          .value();
    EXPECT_EQ(sent.storage_id, id_c);
    EXPECT_EQ(sent.display_name, "Docs");
    EXPECT_EQ(sent.local_device_id, id_d);
    EXPECT_EQ(sent.cleanup_type, bc::CleanupType::days_after_last_backup(30));
    // The nonce has the usual 12 bytes of AES-GCM, and the blind index has a fixed 32 bytes
    // whatever the length of the path.
    EXPECT_EQ(sent.source_dir_nonce.size(), 12u);
    EXPECT_EQ(sent.source_dir_blind_index.size(), 32u);
    // Stops the test here if either part is missing, since the next line dereferences the nonce.
    ASSERT_TRUE(sent.encrypted_exclusion_config && sent.exclusion_config_nonce);
    EXPECT_EQ(sent.exclusion_config_nonce->size(), 12u);

    // As the service returns it, through the wire text, then opened.
    const auto stored =
        foundation::json::from_json_text<bc::BackupConfig>(foundation::json::to_json_text(stored_from(sent)))
            .value();
    const auto opened = decrypt_backup_config(stored, mine.metadata_key.bytes()).value();
    // Compares the whole record, so the ids, the cleanup rule, the exclusions and the time are all
    // checked together.
    EXPECT_EQ(opened,
              (bc::DecryptedBackupConfig{id_a, id_b, id_c, id_d, "/home/u/Documents",
                                         bc::CleanupType::days_after_last_backup(30), rules, started}));

    // Sealed twice: new ciphertexts and nonces, the same blind index.
    const auto again =
        encrypt_create_config_request("/home/u/Documents", id_c, "Docs", id_d, {}, rules, mine).value();
    // These inequalities rely on a fresh random nonce for each seal; the equal blind index is what
    // allows a lookup by directory.
    EXPECT_NE(again.encrypted_source_dir, sent.encrypted_source_dir);
    EXPECT_NE(again.source_dir_nonce, sent.source_dir_nonce);
    EXPECT_EQ(again.source_dir_blind_index, sent.source_dir_blind_index);
    EXPECT_NE(again.exclusion_config_nonce, sent.exclusion_config_nonce);
}

// Absent fields and an empty configuration open to the same value, so only a look at the sealed
// bytes can tell them apart.
TEST(BackupConfigSealing, EmptyExclusionsAreStillSealed) {
    const auto sent = encrypt_create_config_request("/data", id_c, "n", id_d, {}, {}, mine).value();
    ASSERT_TRUE(sent.encrypted_exclusion_config && sent.exclusion_config_nonce);
    // The seal holds exactly the compact text {"entries":[]}: 14 bytes plus the 16-byte tag.
    EXPECT_EQ(sent.encrypted_exclusion_config->size(), 14u + 16u);
    // Opened with the lower layer so that the exact text is seen, before any JSON parsing could
    // hide a difference.
    auto plain = domain::metadata_crypto::decrypt_bytes(
        *sent.encrypted_exclusion_config, *sent.exclusion_config_nonce, mine.metadata_key.bytes());
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), R"({"entries":[]})");
    EXPECT_EQ(decrypt_exclusion_config(sent.encrypted_exclusion_config, sent.exclusion_config_nonce,
                                       mine.metadata_key.bytes())
                  .value(),
              bc::BackupExclusionConfig{});

    // The update request goes through the same sealing, so it is opened with the same function and
    // must give the rules back.
    const auto update = encrypt_update_exclusion_config_request(id_a, rules, mine).value();
    EXPECT_EQ(update.id, id_a);
    EXPECT_EQ(decrypt_exclusion_config(update.encrypted_exclusion_config, update.exclusion_config_nonce,
                                       mine.metadata_key.bytes())
                  .value(),
              rules);
}

// An independent AES-256-GCM implementation opens the seal and sees the record's own compact text.
TEST(BackupConfigSealing, SealedExclusionTextOpensWithAnotherImplementation) {
    // A missing Python package fails the test rather than skipping it, so the check cannot drop
    // out unnoticed.
    ASSERT_EQ(std::system("python3 -c 'import cryptography' 2>/dev/null"), 0)
        << "python3 lacks cryptography: scripts/setup installs python3-cryptography";
    const auto sealed = encrypt_exclusion_config(rules, mine).value();
    const std::string script = testing::TempDir() + "open_gcm.py";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before Python starts. The script passes no associated data (None), so a seal that bound
    // any would not open.
    std::ofstream(script) << "import sys\n"
                             "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                             "k, n, c = (bytes.fromhex(a) for a in sys.argv[1:4])\n"
                             "sys.stdout.write(AESGCM(k).decrypt(n, c, None).decode())\n";
    // The arguments are hex digits in the order key, nonce, ciphertext, which is the order the
    // script unpacks them in. Hex needs no shell quoting.
    const std::string command = "python3 " + script + " " + testing_support::hex(mine.metadata_key.bytes()) +
                                " " + testing_support::hex(sealed.exclusion_config_nonce) + " " +
                                testing_support::hex(sealed.encrypted_exclusion_config);
    // Reads the script's standard output; its error messages go to the test's own error stream.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 256> buffer{};
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    // Waits for Python to exit. A tag that does not verify raises an exception there and gives a
    // non-zero status, so this line catches it even if the output is empty.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(out, foundation::json::to_json_text(rules));
    // Both searches must give the same position: the first space in the text is the one that opens
    // the rule's value.
    EXPECT_EQ(out.find(' ', 0), out.find(" node_modules "));  // no white space besides the rule's own
}

// Separates the three outcomes: parts missing gives an empty configuration, a seal that does not
// open gives an encryption error, and text of the wrong shape gives a JSON error.
TEST(BackupConfigSealing, ExclusionOpeningCases) {
    const auto sealed = encrypt_exclusion_config(rules, mine).value();
    const auto key = mine.metadata_key.bytes();
    // Either part missing: empty, without trying to open anything.
    EXPECT_EQ(decrypt_exclusion_config(sealed.encrypted_exclusion_config, std::nullopt, key).value(),
              bc::BackupExclusionConfig{});
    EXPECT_EQ(decrypt_exclusion_config(std::nullopt, sealed.exclusion_config_nonce, key).value(),
              bc::BackupExclusionConfig{});
    EXPECT_EQ(decrypt_exclusion_config(std::nullopt, std::nullopt, key).value(), bc::BackupExclusionConfig{});

    // Both parts are present and intact here; only the key differs, so this must be an error and
    // not an empty configuration.
    EXPECT_EQ(
        message_of(decrypt_exclusion_config(sealed.encrypted_exclusion_config, sealed.exclusion_config_nonce,
                                            theirs.metadata_key.bytes())),
        "Encryption failed");

    // Opens, but is not an exclusion configuration.
    const std::string not_config = R"({"entries":[{"kind":"Glob"}]})";
    // Sealed with the right key, so decryption succeeds and the failure can only come from
    // parsing: the entry names its kind but has no `data`.
    auto odd =
        domain::metadata_crypto::encrypt_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(not_config.data()), not_config.size()), key)
            .value();
    // The pair holds the ciphertext first and the nonce second, the same order as the parameters.
    const auto error = decrypt_exclusion_config(odd.first, odd.second, key).error();
    EXPECT_EQ(error.kind(), AppError::Kind::Internal);
    EXPECT_EQ(error.message(), "JSON serialization error: missing field `data`");
    // The error must keep its cause, which tells a parsing failure from other internal errors.
    ASSERT_TRUE(error.source());
    EXPECT_EQ(error.source()->kind, "json");
}

// Checks the record joined with its storage, whose settings are to leave the function exactly as
// they came in.
TEST(BackupConfigSealing, JoinedRecordOpensAndKeepsItsSealedSettings) {
    const auto source = seal_path("/srv/photos", mine);
    const auto exclusions = encrypt_exclusion_config(rules, mine).value();
    // Never opened in this test; it only has to come out unchanged.
    const api_types::common::Base64EncryptedData settings{"AAECAwQFBgcICQoL", "c2VhbGVk",
                                                          api_types::common::EncryptionAlgorithm::Aes256Gcm};
    // Filled by position. The two empty optionals are the device ids, and `false` is the active
    // flag, so absent and false values are shown to survive as well.
    bc::BackupConfigWithRemoteStorage listed{id_c,
                                             source.ciphertext,
                                             source.nonce,
                                             id_a,
                                             "Photos",
                                             api_types::remote_storage::RemoteStorageType::OneDrive,
                                             settings,
                                             std::nullopt,
                                             std::nullopt,
                                             false,
                                             bc::CleanupType::days_after_last_backup(2),
                                             exclusions.encrypted_exclusion_config,
                                             exclusions.exclusion_config_nonce};
    const auto opened = decrypt_backup_config_with_storage(listed, mine.metadata_key.bytes()).value();
    EXPECT_EQ(opened, (bc::DecryptedBackupConfigWithRemoteStorage{
                          id_c, "/srv/photos", id_a, "Photos",
                          api_types::remote_storage::RemoteStorageType::OneDrive, settings, std::nullopt,
                          std::nullopt, false, bc::CleanupType::days_after_last_backup(2), rules}));
    // Compares the written JSON too, so the settings would also reach a reader of the opened
    // record unchanged.
    EXPECT_EQ(foundation::json::to_json_text(opened.config), foundation::json::to_json_text(settings));

    // A nonce without its ciphertext: an empty configuration, no error.
    listed.encrypted_exclusion_config.reset();
    EXPECT_EQ(decrypt_backup_config_with_storage(listed, mine.metadata_key.bytes()).value().exclusion_config,
              bc::BackupExclusionConfig{});

    // Sealed under another account's keys: no partial record.
    EXPECT_EQ(message_of(decrypt_backup_config_with_storage(listed, theirs.metadata_key.bytes())),
              "Encryption failed");
}

// Each case breaks one thing: the key, the exclusion seal, or the length of the key.
TEST(BackupConfigSealing, StoredRecordFailures) {
    auto sent = encrypt_create_config_request("/d", id_c, "n", id_d, {}, rules, mine).value();
    EXPECT_EQ(message_of(decrypt_backup_config(stored_from(sent), theirs.metadata_key.bytes())),
              "Encryption failed");
    // The path opens; the exclusion seal is damaged.
    auto damaged = stored_from(sent);
    // Flips one bit in the last byte. The tag is appended to the ciphertext, so this damages the
    // tag and authentication must fail although the encrypted text itself is intact.
    damaged.encrypted_exclusion_config->back() ^= 1;
    EXPECT_EQ(message_of(decrypt_backup_config(damaged, mine.metadata_key.bytes())), "Encryption failed");
    // An empty key is reported by its length, a different message from the one for a key of the
    // right length that does not fit.
    EXPECT_EQ(message_of(decrypt_backup_config(stored_from(sent), std::span<const std::uint8_t>())),
              "Invalid key length");
}

// Makes one sealed file row. The sizes fit together, 8 bytes uploaded and 2 deduplicated out of
// 10, and the chunk counts 3 and 1 differ from them, so swapped counters would show.
bj::BackupJobFileSummary backup_file(std::string_view path, const domain::DerivedKeys& keys,
                                     std::string status) {
    const auto sealed = seal_path(path, keys);
    return {id_b, sealed.ciphertext, sealed.nonce, sealed.blind_index, 10, 8, 2, 3,
            1,    std::move(status), std::nullopt};
}

// Uses one detail throughout and changes its files between steps, so each check depends on the
// rows set just before it.
TEST(JobDetailOpening, BackupDetailOpensInOrderOrNotAtAll) {
    // Starts without files; the totals are free values that the opener copies and does not compare
    // with the list.
    bj::BackupJobDetail detail{id_a,
                               id_c,
                               "completed_with_errors",
                               3,
                               2,
                               1,
                               30,
                               20,
                               10,
                               2,
                               "1 file(s) failed during backup",
                               started,
                               started + 5s,
                               {}};
    // No file has to be opened, yet the result must still be a full record.
    const auto empty = decrypt_backup_job_detail(detail, mine.metadata_key.bytes()).value();
    EXPECT_TRUE(empty.files.empty());
    // An empty list is written as [] and not left out, and it stands last in the JSON text.
    EXPECT_TRUE(foundation::json::to_json_text(empty).ends_with(R"("files":[]})"));

    detail.files = {backup_file("/h/one", mine, "completed"), backup_file("/h/two", mine, "pending"),
                    backup_file("/h/three", mine, "failed")};
    // Set on one file only, so that its message can be told apart from the message of the job as a
    // whole.
    detail.files[2].error_message = "Network error: reset";
    const auto opened = decrypt_backup_job_detail(detail, mine.metadata_key.bytes()).value();
    ASSERT_EQ(opened.files.size(), 3u);
    // The full comparison covers each field of one row; the other two rows are checked only where
    // they differ.
    EXPECT_EQ(opened.files[0],
              (bj::DecryptedBackupJobFileSummary{id_b, "/h/one", 10, 8, 2, 3, 1, "completed", {}}));
    EXPECT_EQ(opened.files[1].file_path, "/h/two");
    EXPECT_EQ(opened.files[1].status, "pending");
    EXPECT_EQ(opened.files[2].error_message, "Network error: reset");
    EXPECT_EQ(opened.error_message, "1 file(s) failed during backup");
    EXPECT_EQ(opened.completed_at, started + 5s);
    EXPECT_EQ(opened.deduplicated_chunks, 2);

    // The second file was sealed under another key: the whole detail fails with that file's error.
    detail.files[1] = backup_file("/h/two", theirs, "pending");
    const auto failed = decrypt_backup_job_detail(detail, mine.metadata_key.bytes());
    ASSERT_FALSE(failed);
    // Must be the file's own error, without anything added by the detail.
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(failed.error().message(), "Encryption failed");

    // A nonce of the wrong length fails the same way as a damaged seal.
    detail.files[1] = backup_file("/h/two", mine, "pending");
    // Leaves 11 of the 12 bytes.
    detail.files[1].name_nonce.pop_back();
    EXPECT_EQ(message_of(decrypt_backup_job_detail(detail, mine.metadata_key.bytes())), "Encryption failed");

    // Opened bytes that are not UTF-8.
    detail.files[1] = backup_file("/h/\xff", mine, "pending");
    // A search fixed at position 0 tests the start of the message only, because the rest depends
    // on the decoder's own wording.
    EXPECT_EQ(message_of(decrypt_backup_job_detail(detail, mine.metadata_key.bytes()))
                  .rfind("Decrypted file path is not valid UTF-8: ", 0),
              0u);
}

// Repeats the all-or-nothing rule for restore jobs and checks the destination fields, which backup
// jobs do not have.
TEST(JobDetailOpening, RestoreDetailOpensInOrderOrNotAtAll) {
    // Each row gets the same id and destination; only the path and the key vary.
    auto row = [](std::string_view path, const domain::DerivedKeys& keys) {
        const auto sealed = seal_path(path, keys);
        // The counts 1 and 7 are no realistic pair of total and completed chunks. They are unequal
        // so that a swap of the two fields would be noticed.
        return rj::RestoreJobFileSummary{
            id_b, sealed.ciphertext, sealed.nonce, sealed.blind_index, "quillmere-restored/u/a", 4, 4, 1,
            7,    "completed",       std::nullopt};
    };
    // The completion time and the error are absent here, and the destination storage is set.
    rj::RestoreJobDetail detail{id_a,
                                id_c,
                                "KeepBoth",
                                "configured_storage",
                                id_d,
                                "quillmere-restored/u",
                                "completed",
                                2,
                                2,
                                0,
                                8,
                                8,
                                std::nullopt,
                                started,
                                std::nullopt,
                                {row("/h/a", mine), row("/h/b", mine)}};
    const auto opened = decrypt_restore_job_detail(detail, mine.metadata_key.bytes()).value();
    EXPECT_EQ(opened.overwrite_behavior, "KeepBoth");
    EXPECT_EQ(opened.destination_storage_id, id_d);
    EXPECT_EQ(opened.destination_prefix, "quillmere-restored/u");
    ASSERT_EQ(opened.files.size(), 2u);
    // The second row is compared in full, so a result that repeated or reordered the rows would
    // fail.
    EXPECT_EQ(opened.files[1], (rj::DecryptedRestoreJobFileSummary{id_b, "/h/b", "quillmere-restored/u/a", 4,
                                                                   4, 1, 7, "completed", std::nullopt}));
    // The written form carries no sealed name, nonce or blind index.
    EXPECT_EQ(foundation::json::to_json_text(opened).find("blind_index"), std::string::npos);
    EXPECT_EQ(foundation::json::to_json_text(opened).find("name_nonce"), std::string::npos);

    // Only the second file is replaced, so the first still opens and the detail must fail all the
    // same.
    detail.files[1] = row("/h/b", theirs);
    EXPECT_EQ(message_of(decrypt_restore_job_detail(detail, mine.metadata_key.bytes())), "Encryption failed");
}

// Covers the path of a new job file through sealing and opening, the limits of its size, and what
// happens without random bytes.
TEST(JobFileSealing, CreateRequestOpensBackAndKeepsItsSize) {
    const auto request = encrypt_create_job_file_request(id_a, "/h/report.pdf", 1234, mine).value();
    EXPECT_EQ(request.job_id, id_a);
    EXPECT_EQ(request.original_size, 1234);
    // Sealing the same path a second time gives the same blind index, so the request can be
    // matched with other records of that path.
    EXPECT_EQ(request.blind_index, seal_path("/h/report.pdf", mine).blind_index);
    // Builds the row the service might return from the request; the zeros are counters that play
    // no part in opening the name.
    const bj::BackupJobFileSummary back{id_b,
                                        request.encrypted_name,
                                        request.name_nonce,
                                        request.blind_index,
                                        request.original_size,
                                        0,
                                        0,
                                        0,
                                        0,
                                        "completed",
                                        std::nullopt};
    EXPECT_EQ(decrypt_job_file_summary(back, mine.metadata_key.bytes()).value().file_path, "/h/report.pdf");

    // The largest signed 64-bit value must still pass unchanged; the next case is larger by one
    // and must be refused.
    EXPECT_EQ(
        encrypt_create_job_file_request(id_a, "/h/x", 9223372036854775807ull, mine).value().original_size,
        9223372036854775807);
    const auto too_big = encrypt_create_job_file_request(id_a, "/h/x", 9223372036854775808ull, mine);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind(), AppError::Kind::Validation);
    {
        // Sealing draws its nonce from the random source, so both sealers must report the failure
        // instead of going on without a nonce. The block bounds the lifetime of `broken` to these
        // two checks.
        testing_support::FailingRandom broken;
        EXPECT_EQ(message_of(encrypt_create_job_file_request(id_a, "/h/x", 1, mine)),
                  "Random number generation failed");
        EXPECT_EQ(message_of(encrypt_exclusion_config(rules, mine)), "Random number generation failed");
    }
}

}  // namespace
}  // namespace quillmere_core::applications::backup::backup_config
