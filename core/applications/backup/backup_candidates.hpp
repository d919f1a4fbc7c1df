#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/applications/backup/backup_types.hpp"
#include "core/domain/error.hpp"
#include "core/ports/local_index.hpp"
#include "foundation/uuid/uuid.hpp"

namespace quillmere_core::applications::backup {

// The files a job backs up, one at a time and in order.
class CandidateSource {
  public:
    virtual ~CandidateSource() = default;
    // The next candidate, or nothing once all have been given.
    virtual Result<std::optional<ClientBackupCandidate>> next() = 0;
};

// The configuration's entries under `source_directory` never backed up or changed since (no synced
// time), in the index's path order, read from the index a page at a time: a folder of many files is
// never held whole. Each gets the version after its last backed-up one, or 1.
class IndexCandidates final : public CandidateSource {
  public:
    static constexpr std::size_t kPageSize = 512;

    IndexCandidates(ports::LocalIndexPort& index, const foundation::Uuid& backup_config_id,
                    std::string source_directory, std::size_t page_size = kPageSize);
    Result<std::optional<ClientBackupCandidate>> next() override;

  private:
    ports::LocalIndexPort& index_;
    foundation::Uuid backup_config_id_;
    std::string source_directory_;
    std::size_t page_size_;
    std::deque<ClientBackupCandidate> page_;
    std::string after_;  // the last path read
    bool exhausted_ = false;
};

// Candidates already in hand, given in their order.
class ListedCandidates final : public CandidateSource {
  public:
    explicit ListedCandidates(std::vector<ClientBackupCandidate> candidates)
        : candidates_(std::move(candidates)) {}
    Result<std::optional<ClientBackupCandidate>> next() override {
        if (next_ >= candidates_.size()) return std::optional<ClientBackupCandidate>{};
        return std::optional<ClientBackupCandidate>(std::move(candidates_[next_++]));
    }

  private:
    std::vector<ClientBackupCandidate> candidates_;
    std::size_t next_ = 0;
};

// How many candidates IndexCandidates would give, and their bytes, logged as the run's choice.
Result<ports::LocalIndexPort::UnsyncedTotals> count_backup_candidates(ports::LocalIndexPort& index,
                                                                      const foundation::Uuid& backup_config_id,
                                                                      std::string_view source_directory);

// Every candidate at once, as IndexCandidates gives them.
Result<std::vector<ClientBackupCandidate>> find_backup_candidates(ports::LocalIndexPort& index,
                                                                  const foundation::Uuid& backup_config_id,
                                                                  std::string_view source_directory);

}  // namespace quillmere_core::applications::backup
