#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api_types/remote_file_version.hpp"
#include "core/applications/backup/engine_support.hpp"
#include "core/domain/api_client_error_conversion.hpp"
#include "core/domain/derived_keys.hpp"
#include "core/domain/error.hpp"
#include "core/domain/metadata_crypto.hpp"
#include "foundation/log/log.hpp"
#include "foundation/uuid/uuid.hpp"

// The file browser's lists: backed-up files one page at a time, and the bin, with every name opened on
// the device. A name that does not open fails the whole list; it is never skipped or shown sealed.
namespace quillmere_core::applications::backup {

inline constexpr std::string_view kBrowseTarget = "quillmere_core::applications::backup::browse";
inline constexpr std::int64_t kDefaultBrowseLimit = 50;

namespace detail {

inline Result<void> open_paths(std::vector<api_types::remote_file_version::BackedUpFile>& files,
                               const domain::DerivedKeys& keys) {
    for (auto& file : files) {
        auto path = domain::metadata_crypto::decrypt_file_path(
            {file.encrypted_name, file.name_nonce, file.blind_index}, keys.metadata_key.bytes());
        if (!path) return fail(std::move(path.error()));
        file.path = std::move(*path);
    }
    return {};
}

}  // namespace detail

// One page; the limit goes to the service as given (the commands' default is kDefaultBrowseLimit).
template <class E>
Result<api_types::remote_file_version::ListBackedUpFilesResponse> list_backed_up_files(
    const E& env, const domain::DerivedKeys& keys, const foundation::Uuid& backup_config_id,
    std::optional<std::vector<std::uint8_t>> cursor, std::int64_t limit = kDefaultBrowseLimit) {
    auto page = detail::port(env.remote_file_version_api)
                    .list_backed_up_files({backup_config_id, std::move(cursor), limit});
    if (!page) return fail(from_api_client_error(std::move(page.error())));
    if (auto opened = detail::open_paths(page->files, keys); !opened) return fail(std::move(opened.error()));
    foundation::log::debug(
        kBrowseTarget, "Listed backed up files (page)",
        {{"config_id", backup_config_id}, {"files", page->files.size()}, {"has_more", page->has_more}});
    return std::move(*page);
}

template <class E>
Result<api_types::remote_file_version::ListBinVersionsResponse> list_bin_versions(
    const E& env, const domain::DerivedKeys& keys, const foundation::Uuid& backup_config_id) {
    auto bin = detail::port(env.remote_file_version_api).list_bin_versions({backup_config_id});
    if (!bin) return fail(from_api_client_error(std::move(bin.error())));
    if (auto opened = detail::open_paths(bin->files, keys); !opened) return fail(std::move(opened.error()));
    foundation::log::debug(kBrowseTarget, "Listed bin versions",
                           {{"config_id", backup_config_id}, {"files", bin->files.size()}});
    return std::move(*bin);
}

}  // namespace quillmere_core::applications::backup
