#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/adapters/storage/sftp/sftp_storage_adaptor.hpp"
#include "core/domain/error.hpp"

// Settings checks, remote path arithmetic and the mapping of SFTP failures into AppError.
namespace quillmere_core::adapters::storage::sftp {

// The text an SFTP client failure shows: "<status name>: <server message>" for a status reply,
// "Timeout", "I/O: ...", "Limit exceeded: ...", "Unexpected packet", or the client's own text.
struct SftpFailure {
    std::string text;
    std::optional<unsigned> status;  // the status code, when the server answered with a status reply
};

// The status names of SFTP protocol version 3, by status code.
std::string_view sftp_status_name(unsigned code);

// Surrounding white space removed (ASCII and the other Unicode White_Space characters).
std::string_view trim_white_space(std::string_view text);

Result<std::string> normalize_root_path(std::string_view path);
Result<void> validate_sftp_config(const SftpSettings& settings);
Result<void> validate_object_key(std::string_view key);

// An upload is written beside its object as "{name}.quillmere-uploading-{16 letters or digits}" and
// renamed into place; an interrupted one leaves that file behind.
inline constexpr std::string_view kUploadMarker = ".quillmere-uploading-";
bool is_upload_temp_name(std::string_view name);

std::string join_remote_path(std::string_view root, std::string_view key);
std::optional<std::string> parent_remote_path(std::string_view path);

// 16 characters from A-Z, a-z, 0-9, uniform, from the one random source.
Result<std::string> random_suffix();

bool is_not_found_error(const SftpFailure& failure);
bool is_already_exists_error(const SftpFailure& failure);
AppError map_sftp_error(const SftpFailure& failure, std::string_view context);

}  // namespace quillmere_core::adapters::storage::sftp
