/*
 * Turns the unsynced rows of the local index into backup candidates, pulled one by one or gathered
 * into a vector. IndexCandidates keeps a queue of converted rows and the last path read; next()
 * asks the index for more only once the queue has run dry. find_backup_candidates logs the totals
 * first and then drives that same loop to its end. An error from the index stops the work and
 * reaches the caller through the Result.
 */
#include "core/applications/backup/backup_candidates.hpp"

#include <algorithm>

#include "foundation/log/log.hpp"

namespace quillmere_core::applications::backup {

namespace log = foundation::log;

namespace {

// Takes the entry by value so that its strings and byte vectors can be moved out. An entry last
// backed up as version 3 gives a candidate with version 4.
ClientBackupCandidate candidate_from(model::LocalIndexEntry entry) {
    ClientBackupCandidate candidate;
    candidate.path = std::move(entry.path);
    candidate.encrypted_name = std::move(entry.encrypted_name);
    candidate.encrypted_name_nonce = std::move(entry.encrypted_name_nonce);
    candidate.blind_index = std::move(entry.blind_index);
    // The scan never stores a negative size; the clamp keeps a damaged row from wrapping around.
    candidate.size = entry.size < 0 ? 0 : static_cast<std::uint64_t>(entry.size);
    candidate.mtime = entry.mtime;
    candidate.remote_file_id = entry.remote_file_id;
    candidate.version =
        entry.last_backed_up_version ? static_cast<std::uint32_t>(*entry.last_backed_up_version) + 1 : 1;
    return candidate;
}

}  // namespace

// A page size of 0 is raised to 1, because next() knows the end by a page shorter than the limit,
// and no page is shorter than 0. The index is held by reference and must outlive this object.
IndexCandidates::IndexCandidates(ports::LocalIndexPort& index, const foundation::Uuid& backup_config_id,
                                 std::string source_directory, std::size_t page_size)
    : index_(index),
      backup_config_id_(backup_config_id),
      source_directory_(std::move(source_directory)),
      page_size_(std::max<std::size_t>(1, page_size)) {}

Result<std::optional<ClientBackupCandidate>> IndexCandidates::next() {
    if (page_.empty() && !exhausted_) {
        // Pages follow the last path read, so entries the job marks meanwhile do not shift them.
        auto page = index_.list_unsynced_after(backup_config_id_, source_directory_, after_, page_size_);
        if (!page) return fail(std::move(page.error()));
        // A short page ends the walk without another query. With 4 rows and pages of 2, both pages
        // are full, so a third, empty page is needed to end it.
        exhausted_ = page->size() < page_size_;
        // Must come before the loop below, which moves the paths out of the page.
        if (!page->empty()) after_ = page->back().path;
        for (auto& entry : *page) page_.push_back(candidate_from(std::move(entry)));
    }
    if (page_.empty()) return std::optional<ClientBackupCandidate>{};
    std::optional<ClientBackupCandidate> candidate(std::move(page_.front()));
    page_.pop_front();
    return candidate;
}

Result<ports::LocalIndexPort::UnsyncedTotals> count_backup_candidates(ports::LocalIndexPort& index,
                                                                      const foundation::Uuid& backup_config_id,
                                                                      std::string_view source_directory) {
    log::debug(kBackupCandidatesTarget, "Finding backup candidates from local index",
               {{"source", source_directory}});
    auto totals = index.count_unsynced(backup_config_id, source_directory);
    if (!totals) return fail(std::move(totals.error()));
    log::info(kBackupCandidatesTarget, "Backup candidates found",
              {{"source", source_directory}, {"candidates", totals->files}});
    return totals;
}

Result<std::vector<ClientBackupCandidate>> find_backup_candidates(ports::LocalIndexPort& index,
                                                                  const foundation::Uuid& backup_config_id,
                                                                  std::string_view source_directory) {
    // Called for its log lines and its error only; the totals are not used for the result.
    if (auto counted = count_backup_candidates(index, backup_config_id, source_directory); !counted)
        return fail(std::move(counted.error()));
    IndexCandidates source(index, backup_config_id, std::string(source_directory));
    std::vector<ClientBackupCandidate> candidates;
    for (;;) {
        auto candidate = source.next();
        if (!candidate) return fail(std::move(candidate.error()));
        // Success without a value marks the end, as distinct from the failure handled above.
        if (!*candidate) return candidates;
        candidates.push_back(std::move(**candidate));
    }
}

}  // namespace quillmere_core::applications::backup
