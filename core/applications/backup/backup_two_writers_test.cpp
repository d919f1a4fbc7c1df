// Two computers of one account storing the same new content at once, over one storage (a local folder,
// and S3), against the service stand-in over HTTP. Computer A backs up in a process of its own (this
// test binary again), held at one point of its first new chunk: after its existence check found the
// object missing and before it writes it, or after its write and before it registers the chunk. Computer
// B backs the same files up meanwhile, from start to end. Within one process the claim on a chunk key
// keeps two writers apart; across processes nothing does, so both write the object and both register
// it. Every version either computer completed must restore, on every try.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

#include "core/applications/backup/backup_job.hpp"
#include "foundation/encoding/encoding.hpp"
#include "testing/two_computers.hpp"

namespace quillmere_core::applications::backup {
namespace {

namespace br = api_types::backup;
using quillmere_testing::kChildToParent;
using quillmere_testing::kParentToChild;

constexpr int kFiles = 4;

// Forwards to the adaptor the factory built; the first chunk object found missing holds its writer at
// `pause`: right after the existence check ("exists") or right after the write ("put"), saying "held"
// on the pipe to the parent and waiting for a line back.
class HeldWriter final : public quillmere_testing::WatchedStorage {
  public:
    HeldWriter(ports::BoxedStoragePort inner, std::string pause)
        : WatchedStorage(std::move(inner)), pause_(std::move(pause)) {}
    Result<void> put(const ports::ObjectKey& key, std::vector<std::uint8_t> data) override {
        auto put = inner().put(key, std::move(data));
        if (pause_ == "put" && key.as_str() == missing_) hold();
        return put;
    }
    Result<bool> exists(const ports::ObjectKey& key) override {
        auto found = inner().exists(key);
        if (found && !*found && missing_.empty()) {
            missing_ = key.as_str();
            if (pause_ == "exists") hold();
        }
        return found;
    }

  private:
    void hold() {
        if (held_) return;
        held_ = true;
        quillmere_testing::write_line(kChildToParent, "held");
        (void)quillmere_testing::read_line(kParentToChild);
    }

    std::string pause_;
    std::string missing_;  // the first chunk key found missing
    bool held_ = false;
};

// Computer A's backup: signs in, backs its configuration up once, one file at a time (so that nothing
// of it goes on while it is held), and reports "done COMPLETED FAILED".
TEST(TwoWritersChild, Run) {
    auto side = quillmere_testing::child_side("QM_TW");
    if (!side) GTEST_SKIP() << "runs only as the child of the TwoWritersOfOneChunk tests";
    auto& env = side->env;
    const auto keys = domain::DerivedKeys::derive(side->dek).value();
    env.backup_parallelism = 1;
    const std::string pause = std::getenv("QM_TW_PAUSE");
    env.wrap = [&](ports::BoxedStoragePort port) -> ports::BoxedStoragePort {
        return std::make_unique<HeldWriter>(std::move(port), pause);
    };
    auto receiver = start_backup(env.clone_env(), foundation::SecretArray<32>(side->dek.bytes()), keys,
                                 foundation::Uuid::parse(std::getenv("QM_TW_DEVICE")).value(),
                                 foundation::Uuid::parse(std::getenv("QM_TW_CONFIG")).value());
    const auto results = quillmere_testing::drain(receiver);
    quillmere_testing::write_line(
        kChildToParent, "done " +
                            std::to_string(quillmere_testing::all_of<br::FileCompleted>(results).size()) +
                            " " + std::to_string(quillmere_testing::all_of<br::FileFailed>(results).size()));
}

class TwoWritersOfOneChunk : public quillmere_testing::TwoComputers,
                             public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {
  protected:
    void SetUp() override { set_up(std::get<0>(GetParam()), "qm-two-writers-", kFiles); }
};

TEST_P(TwoWritersOfOneChunk, EveryVersionEitherComputerCompletedRestores) {
    const auto& [storage, pause] = GetParam();
    auto vars = child_vars("QM_TW");
    vars.insert(vars.end(), {"QM_TW_PAUSE=" + pause, "QM_TW_DEVICE=" + a_config_.device.to_string(),
                             "QM_TW_CONFIG=" + a_config_.id.to_string()});
    ASSERT_TRUE(child_.start("TwoWritersChild.Run", vars));
    ASSERT_EQ(child_.read(), "held");

    // B stores everything while A is held at its first new chunk.
    const auto b_results = back_up(*b_, b_config_);
    EXPECT_EQ(quillmere_testing::all_of<br::FileCompleted>(b_results).size(),
              static_cast<std::size_t>(kFiles));
    child_.write("go");
    EXPECT_EQ(child_.end(false), "done " + std::to_string(kFiles) + " 0");

    for (const auto* config : {&a_config_, &b_config_}) {
        EXPECT_EQ(versions(config == &a_config_ ? *a_ : *b_, *config, true).size(),
                  static_cast<std::size_t>(kFiles));
        EXPECT_EQ(restorable(config == &a_config_ ? *a_ : *b_, *config), kFiles);
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, TwoWritersOfOneChunk,
                         ::testing::Combine(::testing::Values("local", "s3"),
                                            ::testing::Values("exists", "put")),
                         [](const auto& info) {
                             return std::get<0>(info.param) + "_HeldAfter_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace quillmere_core::applications::backup
