#pragma once

#include <filesystem>
#include <memory>

#include "core/adapters/sqlite/sqlite.hpp"
#include "core/ports/local_index.hpp"

namespace quillmere_core::adapters {

// The local file index over one SQLite file ("local_index.db" in the data directory): table `files`,
// three indexes, two embedded migrations, WAL, one pooled connection shared by every caller in
// arrival order. Opened once at start-up and kept for the life of the program.
class SqliteLocalIndex final : public ports::LocalIndexPort {
  public:
    // Creates missing parent folders and the file, then brings the schema to version 2.
    static Result<SqliteLocalIndex> open(const std::filesystem::path& path);
    // As above with other pool limits (tests shorten the 30-second wait).
    static Result<SqliteLocalIndex> open(const std::filesystem::path& path,
                                         const sqlite::PoolOptions& pool_options);

    static Result<model::LocalIndexEntry> row_to_entry(const sqlite::Row& row);
    // Internal "SQLite error: {}", the failure kept as source.
    static AppError map_db_error(sqlite::DbError error);

    SqliteLocalIndex(SqliteLocalIndex&&) noexcept = default;
    SqliteLocalIndex& operator=(SqliteLocalIndex&&) noexcept = default;

    Result<std::optional<model::LocalIndexEntry>> get_by_path(const foundation::Uuid& backup_config_id,
                                                              std::string_view path) override;
    Result<std::vector<std::optional<model::LocalIndexEntry>>> get_by_paths(
        const foundation::Uuid& backup_config_id, std::span<const std::string> paths) override;
    Result<void> upsert_file(const model::LocalIndexEntry& entry) override;
    Result<std::vector<model::LocalIndexEntry>> list_by_prefix(const foundation::Uuid& backup_config_id,
                                                               std::string_view prefix) override;
    Result<void> mark_backed_up(const foundation::Uuid& backup_config_id, std::string_view path,
                                std::int32_t version, const foundation::Uuid& remote_file_id) override;
    Result<std::vector<model::LocalIndexEntry>> list_unsynced_after(const foundation::Uuid& backup_config_id,
                                                                    std::string_view prefix,
                                                                    std::string_view after,
                                                                    std::size_t limit) override;
    Result<UnsyncedTotals> count_unsynced(const foundation::Uuid& backup_config_id,
                                          std::string_view prefix) override;
    Result<std::uint64_t> remove_missing(const foundation::Uuid& backup_config_id, std::string_view prefix,
                                         std::span<const std::string> seen_paths) override;
    Result<std::vector<model::LocalIndexEntry>> find_cleanup_candidates(
        const foundation::Uuid& backup_config_id, foundation::time::Timestamp before) override;
    // One transaction each.
    Result<void> upsert_files(std::span<const model::LocalIndexEntry> entries) override;
    Result<std::vector<bool>> mark_backed_up_many(const foundation::Uuid& backup_config_id,
                                                  std::span<const BackedUpMark> marks) override;

  private:
    explicit SqliteLocalIndex(std::unique_ptr<sqlite::Pool> pool) : pool_(std::move(pool)) {}

    std::unique_ptr<sqlite::Pool> pool_;
};

}  // namespace quillmere_core::adapters
