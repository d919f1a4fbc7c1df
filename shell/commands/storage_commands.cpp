/*
 * Tests, registers and lists storages for the page: S3 buckets, local folders and SFTP servers.
 * The test commands reach the place itself and register nothing. The add commands first take a
 * copy of the data key, then hand the settings to one shared helper that calls the core's
 * add_storage; the complete setup goes on to create a backup configuration. Settings that arrive
 * already sealed go to the service through a separate path with its own location check. Errors of
 * the core and plain texts both leave as a CommandError, and the last function binds each command
 * to its entry in the command table.
 */
#include "shell/commands/storage_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/adapters/storage/s3_storage_adaptor.hpp"
#include "core/adapters/storage/sftp/sftp_paths.hpp"
#include "core/adapters/storage/sftp/sftp_storage_adaptor.hpp"
#include "core/adapters/storage/storage_factory.hpp"
#include "core/applications/config/application.hpp"
#include "core/applications/config/tasks.hpp"
#include "foundation/log/log.hpp"
#include "shell/dispatcher/commands.hpp"

namespace shell::commands {

namespace rs = api_types::remote_storage;
namespace config = quillmere_core::applications::config;
namespace st = quillmere_core::adapters::storage;
namespace log = foundation::log;
using error::CommandError;
using error::CommandResult;

namespace {

constexpr std::string_view kEncryptionLocked =
    "Encryption not unlocked. Please enter your encryption password first.";
// The S3 probe is merely looked up, so nothing is written to the bucket. The local probe is
// created, filled with the content below and removed again.
constexpr std::string_view kS3Probe = ".qz-storage-connection-test";
constexpr std::string_view kLocalProbe = ".quillmere-connection-test";
constexpr std::string_view kLocalProbeContent = "test";

// Two overloads, so that a command can fail with its own text or pass on an error of the core,
// which goes to CommandError whole instead of as text.
std::unexpected<CommandError> failed(std::string_view text) {
    return std::unexpected(CommandError::from(text));
}
std::unexpected<CommandError> failed(quillmere_core::AppError error) {
    return std::unexpected(CommandError::from(std::move(error)));
}

// The data-key check that every registration starts with: a copy taken under the read lock, wiped
// when the caller drops it.
CommandResult<state::DataKey> data_key_of(const state::AppState& state) {
    auto key = state.data_key->get();
    // An empty slot means that encryption is locked. The check holds for this moment: the caller
    // works on its copy even if the slot is cleared afterwards.
    if (!key) return failed(kEncryptionLocked);
    return std::move(*key);
}

// The common last step of the commands that add a storage. The key is borrowed, so the caller's
// copy must live until this returns.
CommandResult<rs::CreateRemoteStorageResponse> seal_and_register(const state::AppState& state,
                                                                 const state::DataKey& key, std::string name,
                                                                 const rs::RemoteStorageConfig& settings) {
    auto created = config::tasks::add_storage(*state.env, key, std::move(name), settings);
    if (!created) return failed(std::move(created.error()));
    return std::move(*created);
}

// Generic because two request types carry the same four s3_ fields. The values are matched by
// position, so their order must follow the fields of S3Credentials; a swap of two strings would
// still compile.
rs::S3Credentials s3_credentials(const auto& request) {
    return {request.s3_access_key, request.s3_secret, request.s3_region, request.s3_bucket};
}

// Text of nothing but white space counts as blank, like the empty text.
bool is_blank(std::string_view text) {
    return st::sftp::trim_white_space(text).empty();
}

// Both local-folder commands judge the path as received, following links. A relative path would name a
// folder below whatever the program's working folder happens to be, so it is refused (the empty path
// names no folder at all).
CommandResult<void> check_folder(const std::string& path) {
    // "backups" is refused here, while "" goes on to stat, which fails for it, and so is reported
    // as a folder that does not exist.
    if (!path.empty() && path.front() != '/')
        return failed(fmt::format("Storage folder must be an absolute path: {}", path));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return failed(fmt::format("Directory does not exist: {}", path));
    if (!S_ISDIR(info.st_mode)) return failed(fmt::format("Path is not a directory: {}", path));
    return {};
}

// The probe is opened without following a link planted under its name, and must be a regular file.
std::error_code write_probe(const std::string& probe) {
    // O_NONBLOCK keeps the open from waiting when the name belongs to a pipe without a reader, and
    // O_NOCTTY keeps a terminal device from becoming the controlling one. O_CREAT with O_TRUNC
    // accepts a probe left by an earlier test and empties it.
    const int fd = ::open(
        probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    // A link under the probe's name makes the open fail because of O_NOFOLLOW, and that error is
    // what the caller reports.
    if (fd < 0) return {errno, std::system_category()};
    std::error_code outcome;
    struct stat info {};
    // Asks about the open descriptor, not the path, so the file judged is the very one that would
    // be written, even if the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        outcome = {errno, std::system_category()};
    } else if (!S_ISREG(info.st_mode)) {
        outcome = std::make_error_code(std::errc::invalid_argument);
    } else {
        std::string_view rest = kLocalProbeContent;
        // A write may take fewer bytes than offered: if 3 of the 4 bytes of "test" are taken, the
        // next turn offers the last "t".
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            // An interrupted write took nothing, so the same bytes are offered again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                outcome = {errno, std::system_category()};
                // Leaves the loop but not the function, so the descriptor is still closed below.
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Some file systems report a failed write as late as close, so its result counts too. An
    // earlier error is kept, being closer to the cause. The close stands first in the condition so
    // that it runs in either case.
    if (::close(fd) != 0 && !outcome) outcome = {errno, std::system_category()};
    return outcome;
}

}  // namespace

CommandResult<rs::SftpCredentials> build_sftp_credentials(std::string host, std::uint16_t port,
                                                          std::string username, std::string auth_method,
                                                          std::optional<std::string> password,
                                                          std::optional<std::string> private_key_pem,
                                                          std::optional<std::string> private_key_passphrase,
                                                          std::string remote_root_path,
                                                          std::optional<std::string> known_host_key) {
    // The method is settled first, so a form that lacks its secret is refused before the other
    // fields are taken over.
    rs::SftpCredentials credentials;
    if (auth_method == "password") {
        // A password is tested for being empty, not blank: spaces can be a real password. The
        // private key below is refused when it is blank.
        if (!password || password->empty())
            return failed("Password is required for SFTP password authentication.");
        credentials.auth = rs::SftpPasswordAuth{std::move(*password)};
    } else if (auth_method == "private_key" || auth_method == "private-key" || auth_method == "key") {
        if (!private_key_pem || is_blank(*private_key_pem))
            return failed("SSH private key is required for SFTP private key authentication.");
        // An empty passphrase field means a key without a passphrase, so it becomes absent instead
        // of being passed on as an empty one.
        if (private_key_passphrase && private_key_passphrase->empty()) private_key_passphrase.reset();
        credentials.auth =
            rs::SftpPrivateKeyAuth{std::move(*private_key_pem), std::move(private_key_passphrase)};
    } else {
        return failed("Unsupported SFTP authentication method. Use password or private_key.");
    }
    credentials.host = std::move(host);
    credentials.port = port;
    credentials.username = std::move(username);
    credentials.remote_root_path = std::move(remote_root_path);
    credentials.host_key_policy = rs::SftpHostKeyPolicy::Strict;
    // May be absent here. A connection test goes ahead without it, while add_sftp_storage refuses
    // that case before calling this function.
    credentials.known_host_key = std::move(known_host_key);
    return credentials;
}

CommandResult<bool> test_s3_connection(const models::TestS3ConnectionRequest& request,
                                       const StorageCommandOptions& options) {
    // The span names bucket and region; the access key and the secret must stay out of the log.
    log::Span span(kStorageCommandsTarget, "test_s3_connection",
                   {{"bucket", request.s3_bucket}, {"region", request.s3_region}});
    log::info(kStorageCommandsTarget, "Testing S3 connection");
    // Without an endpoint in the options the adaptor gets an absent value, as in the running
    // program.
    auto adaptor = st::S3StorageAdaptor::create(st::S3AdaptorSettings{
        request.s3_access_key, request.s3_secret, request.s3_region, request.s3_bucket, options.s3_endpoint});
    if (!adaptor) return failed(std::move(adaptor.error()));
    // Whether the probe object is there does not matter: the bucket answered these credentials.
    auto found = adaptor->exists(quillmere_core::ports::ObjectKey(std::string(kS3Probe)));
    if (!found) return failed(std::move(found.error()));
    // The answer is true or an error, so callers must look at the error and not wait for a false.
    return true;
}

CommandResult<rs::CreateRemoteStorageResponse> add_remote_storage(
    state::AppState& state, const models::AddRemoteStorageRequest& request) {
    log::Span span(kStorageCommandsTarget, "add_remote_storage", {{"storage_name", request.storage_name}});
    auto key = data_key_of(state);
    if (!key) return std::unexpected(std::move(key.error()));
    // The key copy lives until this function returns, which covers the whole registration.
    return seal_and_register(state, *key, request.storage_name, s3_credentials(request));
}

// Two steps in a fixed order: the configuration needs the id that the registration returns. The
// response carries both ids.
CommandResult<models::CompleteStorageSetupResponse> complete_storage_setup(
    state::AppState& state, const models::CompleteStorageSetupRequest& request) {
    log::Span span(kStorageCommandsTarget, "complete_storage_setup",
                   {{"storage_name", request.storage_name}});
    log::info(kStorageCommandsTarget, fmt::format("Starting storage setup: {}", request.storage_name));
    auto key = data_key_of(state);
    if (!key) return std::unexpected(std::move(key.error()));
    auto storage = seal_and_register(state, *key, request.storage_name, s3_credentials(request));
    if (!storage) return std::unexpected(std::move(storage.error()));

    // The derived keys are read after the registration, so when they are absent the command fails
    // with the storage already registered.
    const auto keys = state.derived_keys->get();
    if (!keys) return failed("Encryption not unlocked.");
    // The fields are matched by position: storage id, name, device id, source folder, and two left
    // empty.
    auto created = config::tasks::create_backup_config(
        *state.env, *keys,
        {storage->id, "Default Backup", request.local_device_id, request.source_directory, {}, {}});
    if (!created) return failed(std::move(created.error()));
    return models::CompleteStorageSetupResponse{storage->id, created->id};
}

CommandResult<rs::CreateRemoteStorageResponse> register_remote_storage(
    state::AppState& state, rs::CreateRemoteStorageRequest request) {
    auto key = data_key_of(state);
    if (!key) return std::unexpected(std::move(key.error()));
    // Settings that do not open with this key point nowhere this account's backups can reach.
    if (auto settings =
            quillmere_core::adapters::storage::open_storage_settings(request.config, key->bytes())) {
        // Despite its name, `refused` holds success when the location may be used; `!refused` is
        // the refusal. Settings that cannot be opened skip this check and are still registered.
        if (auto refused = config::tasks::refuse_known_location(*state.env, *key, *settings); !refused)
            return failed(std::move(refused.error()));
    }
    // The request is moved here and no earlier, because the check above still reads its config.
    auto created = config::register_remote_storage(*state.env, std::move(request));
    if (!created) return failed(std::move(created.error()));
    return std::move(*created);
}

// Reads no data key, so this command does not ask for encryption to be unlocked.
CommandResult<rs::ListRemoteStoragesResponse> list_remote_storages(state::AppState& state) {
    auto listed = config::list_remote_storages(*state.env);
    if (!listed) return failed(std::move(listed.error()));
    return std::move(*listed);
}

CommandResult<bool> test_local_connection(const models::TestLocalConnectionRequest& request) {
    log::Span span(kStorageCommandsTarget, "test_local_connection", {{"root_path", request.root_path}});
    log::info(kStorageCommandsTarget, "Testing local filesystem connection");
    if (auto checked = check_folder(request.root_path); !checked)
        return std::unexpected(std::move(checked.error()));
    // /srv/data gives /srv/data/.quillmere-connection-test. A trailing slash in the folder leaves
    // a double slash, which names the same file.
    const std::string probe = request.root_path + "/" + std::string(kLocalProbe);
    // An error_code converts to true when it holds an error, so this branch is the failed write.
    if (const auto written = write_probe(probe)) {
        return failed(
            fmt::format("Directory is not writable: {} ({})", request.root_path, written.message()));
    }
    (void)::unlink(probe.c_str());  // a probe left behind harms nothing
    return true;
}

CommandResult<rs::CreateRemoteStorageResponse> add_local_storage(
    state::AppState& state, const models::AddLocalStorageRequest& request) {
    log::Span span(kStorageCommandsTarget, "add_local_storage",
                   {{"storage_name", request.storage_name}, {"root_path", request.root_path}});
    auto key = data_key_of(state);
    if (!key) return std::unexpected(std::move(key.error()));
    // Checks that the folder exists but writes no probe; whether it takes files is the connection
    // test's matter. The key is checked first, so a locked encryption is reported before a bad
    // path.
    if (auto checked = check_folder(request.root_path); !checked)
        return std::unexpected(std::move(checked.error()));
    return seal_and_register(state, *key, request.storage_name, rs::LocalFilesystemConfig{request.root_path});
}

CommandResult<models::TestSftpConnectionResponse> test_sftp_connection(
    const models::TestSftpConnectionRequest& request) {
    log::Span span(kStorageCommandsTarget, "test_sftp_connection",
                   {{"host", request.host}, {"port", request.port}, {"username", request.username}});
    log::info(kStorageCommandsTarget, "Testing SFTP connection");
    // Uses the same builder as add_sftp_storage, so a form refused for its method or secret is
    // refused alike in both commands.
    auto credentials =
        build_sftp_credentials(request.host, request.port, request.username, request.auth_method,
                               request.password, request.private_key_pem, request.private_key_passphrase,
                               request.remote_root_path, request.known_host_key);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    auto tested = st::SftpStorageAdaptor::test_connection(
        quillmere_core::adapters::storage::sftp_adaptor_settings(*credentials));
    if (!tested) return failed(std::move(tested.error()));
    // The warning is limited to a writable root, but the flag itself goes to the page in either
    // case.
    if (tested->root_writable && !tested->syncs_writes)
        log::warn(kStorageCommandsTarget, "SFTP server cannot sync written files (no fsync@openssh.com)");
    // A successful result does not yet mean a usable folder: a missing or read-only root is
    // reported in these flags, not as an error.
    return models::TestSftpConnectionResponse{std::move(tested->host_key_fingerprint), tested->root_exists,
                                              tested->root_writable, tested->syncs_writes};
}

CommandResult<rs::CreateRemoteStorageResponse> add_sftp_storage(
    state::AppState& state, const models::AddSftpStorageRequest& request) {
    log::Span span(kStorageCommandsTarget, "add_sftp_storage",
                   {{"storage_name", request.storage_name},
                    {"host", request.host},
                    {"port", request.port},
                    {"username", request.username}});
    // Comes ahead of the key check and the form check. The credentials are saved with the Strict
    // policy, so a host key has to be known by now; white space alone does not count.
    if (!request.known_host_key || is_blank(*request.known_host_key))
        return failed("Confirm the server fingerprint before saving this SFTP storage.");
    auto key = data_key_of(state);
    if (!key) return std::unexpected(std::move(key.error()));
    auto credentials =
        build_sftp_credentials(request.host, request.port, request.username, request.auth_method,
                               request.password, request.private_key_pem, request.private_key_passphrase,
                               request.remote_root_path, request.known_host_key);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    return seal_and_register(state, *key, request.storage_name, std::move(*credentials));
}

void register_storage(dispatcher::CommandTable& table, StorageCommandOptions options) {
    // The options move into the closure, since the body can be called long after this function has
    // returned.
    table.set_body(ipc::test_s3_connection,
                   [options = std::move(options)](models::TestS3ConnectionRequest request) {
                       return test_s3_connection(request, options);
                   });
    // Bodies that need the application state name it as their first parameter; the connection
    // tests leave it out.
    table.set_body(ipc::add_remote_storage,
                   [](state::AppState& state, models::AddRemoteStorageRequest request) {
                       return add_remote_storage(state, request);
                   });
    table.set_body(ipc::complete_storage_setup,
                   [](state::AppState& state, models::CompleteStorageSetupRequest request) {
                       return complete_storage_setup(state, request);
                   });
    table.set_body(ipc::register_remote_storage,
                   [](state::AppState& state, rs::CreateRemoteStorageRequest request) {
                       // The request is moved on because this command takes it by value, unlike
                       // the ones that read it by reference.
                       return register_remote_storage(state, std::move(request));
                   });
    table.set_body(ipc::list_remote_storages,
                   [](state::AppState& state) { return list_remote_storages(state); });
    table.set_body(ipc::test_local_connection,
                   [](models::TestLocalConnectionRequest request) { return test_local_connection(request); });
    table.set_body(ipc::add_local_storage,
                   [](state::AppState& state, models::AddLocalStorageRequest request) {
                       return add_local_storage(state, request);
                   });
    table.set_body(ipc::test_sftp_connection,
                   [](models::TestSftpConnectionRequest request) { return test_sftp_connection(request); });
    table.set_body(ipc::add_sftp_storage, [](state::AppState& state, models::AddSftpStorageRequest request) {
        return add_sftp_storage(state, request);
    });
}

}  // namespace shell::commands
