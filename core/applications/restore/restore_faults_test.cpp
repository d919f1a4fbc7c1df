// Restores of versions whose chunk list does not add up: the file fails with a clear error and nothing
// is left under its name, instead of a short or empty file reported complete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/applications/restore/restore_run.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"

namespace quillmere_core::applications::restore {
namespace {

namespace rr = api_types::restore;
namespace rj = api_types::restore_job;
namespace stdfs = std::filesystem;
using quillmere_testing::BackupFixture;
using quillmere_testing::FakeServiceState;
using quillmere_testing::StorageOp;

constexpr std::size_t kMiB = 1024 * 1024;

// Every version of the configuration, complete or not, as a user could select it.
std::vector<RestoreFileSelection> every_version(const BackupFixture& fx) {
    return fx.service.with_state([&](const FakeServiceState& s) {
        std::vector<RestoreFileSelection> out;
        for (const auto& id : s.version_order) {
            const auto& r = s.versions.at(id).request;
            auto path = domain::metadata_crypto::decrypt_file_path({r.encrypted_name, r.name_nonce, {}},
                                                                   fx.keys.metadata_key.bytes())
                            .value();
            out.push_back({id, path, r.size, static_cast<std::int32_t>(r.version)});
        }
        return out;
    });
}

// Drops the catalogue's registrations of the version whose chunk_index passes `drop`.
void drop_chunks(BackupFixture& fx, const foundation::Uuid& version, std::function<bool(std::int32_t)> drop) {
    fx.service.with_state([&](FakeServiceState& s) {
        for (auto& [hash, record] : s.chunks) {
            std::erase_if(record.registrations, [&](const auto& r) {
                return r.remote_file_version_id == version && drop(r.chunk_index);
            });
        }
        return 0;
    });
}

TEST(RestoreFaults, AFileWhoseBytesDifferFromItsVersionSizeFailsAndLeavesNothing) {
    const struct {
        const char* name;
        // Backs up the 5 MiB file (three chunks) its own way and damages the catalogue.
        std::function<void(BackupFixture&)> make;
    } cases[] = {
        {"the chunk list lacks its last chunk",
         [](BackupFixture& fx) {
             fx.run();
             drop_chunks(fx, every_version(fx).at(0).version_id, [](std::int32_t i) { return i == 2; });
         }},
        {"the chunk list is empty",
         [](BackupFixture& fx) {
             fx.run();
             drop_chunks(fx, every_version(fx).at(0).version_id, [](std::int32_t) { return true; });
         }},
        {"a failed upload left the version Uploading after its first chunk",
         [](BackupFixture& fx) {
             fx.env.backup_parallelism = 1;  // the faults are armed by call count
             for (std::size_t nth : {2, 3})
                 fx.storage.fail_call(StorageOp::Put, nth,
                                      AppError::from_io(std::error_code(ENOSPC, std::system_category())));
             fx.run();
             ASSERT_EQ(fx.service.snapshot().versions.begin()->second.statuses.back(), "Uploading");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupFixture fx;
        fx.write("doc.bin", quillmere_testing::noise_bytes(5 * kMiB, 3));
        c.make(fx);
        if (::testing::Test::HasFatalFailure()) return;
        const auto selections = every_version(fx);
        ASSERT_EQ(selections.size(), 1u);

        quillmere_testing::TempDir into;
        const auto results =
            fx.restore(selections, rj::CustomPath{into.path().string()}, rj::OverwriteBehavior::Overwrite);
        ASSERT_FALSE(results.empty());
        const auto* failed = std::get_if<rr::Failed>(&results.back());
        ASSERT_NE(failed, nullptr) << foundation::json::to_json_text(results.back());
        EXPECT_THAT(failed->reason, ::testing::HasSubstr("but its version has 5242880 bytes"));
        for (const auto& r : results) EXPECT_FALSE(std::holds_alternative<rr::FileCompleted>(r));
        // Nothing under the file's name, and no temporary file either.
        EXPECT_TRUE(quillmere_testing::read_tree(into.path()).empty());
        const auto job_files = fx.service.snapshot().restore_job_files;
        ASSERT_EQ(job_files.size(), 1u);
        ASSERT_TRUE(job_files.begin()->second.completion);
        EXPECT_EQ(job_files.begin()->second.completion->status, rj::file_status_failed);
    }
}

}  // namespace
}  // namespace quillmere_core::applications::restore
