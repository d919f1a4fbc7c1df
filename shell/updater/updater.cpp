/*
 * Fetches the update manifest, compares versions, downloads the new executable, checks its
 * signature and renames it over the installed one. Updater::create validates the settings and
 * parses the key and running version once, for the const methods to use. check answers an Update
 * that carries the address, signature text and headers into download and verify.
 * download_and_install chains the steps and stops at the first error. install looks at no
 * signature itself, so whoever calls it directly must have passed the same bytes through verify.
 */
#include "shell/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/encoding/encoding.hpp"

namespace shell::updater {

namespace fs = std::filesystem;
namespace http = foundation::http;

namespace {

// std::unexpected converts to an UpdaterResult of any value type, so one helper serves all the
// functions here.
std::unexpected<UpdaterError> fail(std::string text) {
    return std::unexpected(UpdaterError{std::move(text)});
}

std::string errno_text(int error) {
    return std::strerror(error);
}

std::string user_agent(const std::string& version) {
    return fmt::format("quillmere-updater/{}", version);
}

bool is_success(int status) {
    return status >= 200 && status < 300;
}

// Values of the manifest, read without exceptions.
std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    // A value of another type counts as absent: `"notes": null` leaves the update without a body,
    // and `"version": 2` reads as no version.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Closes the descriptor on whichever path leaves the scope; -1 means there is nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string UpdaterSettings::default_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

UpdaterResult<Updater> Updater::create(UpdaterSettings settings, http::Client client) {
    if (settings.endpoint.empty()) return fail("no update endpoint is configured");
    // The setting wraps the whole key file in Base64, and the key line inside is Base64 again.
    // This removes the outer layer, the parser the inner one.
    auto key_text = foundation::encoding::base64_decode(settings.public_key_base64);
    if (!key_text) return fail("the configured update public key is not valid Base64");
    auto key = parse_minisign_public_key(
        std::string_view(reinterpret_cast<const char*>(key_text->data()), key_text->size()));
    if (!key) return fail(fmt::format("the configured update public key does not read: {}", key.error()));
    auto current = Version::parse(settings.current_version);
    if (!current)
        return fail(fmt::format("the running version `{}` is not a version", settings.current_version));
    return Updater(std::move(settings), std::move(client), *key, std::move(*current));
}

UpdaterResult<std::optional<Update>> Updater::check() const {
    http::Request request;
    request.url = settings_.endpoint;
    request.headers.set("User-Agent", user_agent(settings_.current_version));
    request.headers.set("Accept", "application/json");
    auto response = client_.send(request);
    if (!response)
        return fail(fmt::format("Could not fetch the update manifest: {}", response.error().to_string()));
    if (!is_success(response->status)) {
        return fail(fmt::format("Update manifest request failed with status: {}", response->status));
    }
    if (response->body.size() > settings_.max_manifest_bytes) return fail("The update manifest is too large");

    // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
    // next check catches.
    const auto manifest = nlohmann::json::parse(response->body.begin(), response->body.end(), nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return fail("The update manifest is not a JSON object");
    const auto version_text = text_member(manifest, "version");
    if (!version_text) return fail("The update manifest has no version");
    const auto version = Version::parse(*version_text);
    if (!version)
        return fail(fmt::format("The update manifest's version `{}` is not a version", *version_text));
    // Decided before the platforms are read, so a manifest that offers nothing newer is no error
    // even when it lacks this target. With 1.3.0 running, 1.3.0 compares as 0 and 1.3.0-rc.1 as
    // -1, and both answer an empty optional.
    if (compare(*version, current_) <= 0) return std::optional<Update>{};

    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return fail("The update manifest has no platforms");
    const auto entry = platforms->find(settings_.target);
    if (entry == platforms->end() || !entry->is_object()) {
        return fail(fmt::format("The update manifest has no entry for {}", settings_.target));
    }
    const auto url = text_member(*entry, "url");
    const auto signature = text_member(*entry, "signature");
    if (!url || !signature) return fail("The update manifest's entry lacks its url or signature");
    auto signature_text = foundation::encoding::base64_decode(*signature);
    if (!signature_text) return fail("The update signature is not valid Base64");

    Update update;
    // Kept as the manifest spells it, so a leading "v", which Version::parse accepts, stays in the
    // text.
    update.version = *version_text;
    update.current_version = settings_.current_version;
    update.body = text_member(manifest, "notes");
    update.download_url = *url;
    update.signature.assign(signature_text->begin(), signature_text->end());
    // The configured headers travel with the update to the download; the manifest request above
    // does not send them.
    update.headers = settings_.request_headers;
    return std::optional<Update>(std::move(update));
}

UpdaterResult<std::vector<std::uint8_t>> Updater::download(const Update& update) const {
    http::Request request;
    request.url = update.download_url;
    request.headers = update.headers;
    // The configured headers win; these defaults fill in only what they leave out.
    if (!request.headers.contains("User-Agent"))
        request.headers.set("User-Agent", user_agent(settings_.current_version));
    if (!request.headers.contains("Accept")) request.headers.set("Accept", "application/octet-stream");
    auto response = client_.send(request);
    if (!response) return fail(fmt::format("Download failed: {}", response.error().to_string()));
    if (!is_success(response->status)) {
        return fail(fmt::format("Download request failed with status: {}", response->status));
    }
    if (response->body.size() > settings_.max_download_bytes) return fail("The update download is too large");
    // A body shorter than it was announced is a cut transfer, whatever the signature says later.
    if (auto length = response->headers.get("Content-Length")) {
        // Compared as text, so a body of 1500 bytes needs exactly "1500". A response without the
        // header passes on to the signature check.
        if (*length != std::to_string(response->body.size()))
            return fail("The update download is incomplete");
    }
    return std::move(response->body);
}

UpdaterResult<void> Updater::verify(const Update& update, std::span<const std::uint8_t> bytes) const {
    auto signature = parse_minisign_signature(update.signature);
    if (!signature) return fail(fmt::format("The update signature does not read: {}", signature.error()));
    auto verified = verify_minisign(key_, *signature, bytes);
    if (!verified) return fail(fmt::format("The update signature is not valid: {}", verified.error()));
    return {};
}

UpdaterResult<void> Updater::install(std::span<const std::uint8_t> bytes) const {
    return replace_executable(settings_.installed_executable, bytes);
}

UpdaterResult<void> Updater::download_and_install(const Update& update) const {
    // An install this user cannot replace is refused before anything is fetched.
    if (auto replaceable = check_replaceable(settings_.installed_executable); !replaceable) {
        return std::unexpected(replaceable.error());
    }
    auto bytes = download(update);
    if (!bytes) return std::unexpected(bytes.error());
    // The buffer that was verified is the one installed; it is not read again from disk or network
    // in between.
    if (auto verified = verify(update, *bytes); !verified) return verified;
    return install(*bytes);
}

UpdaterResult<unsigned> check_replaceable(const fs::path& target) {
    if (target.empty() || !target.is_absolute()) return fail("The installed program's location is not known");
    struct stat current {};
    // lstat does not follow links, so a symbolic link shows up as itself and is refused below. A
    // rename onto it would replace the link and leave the program it points to as it was.
    if (::lstat(target.c_str(), &current) != 0) {
        return fail(fmt::format("The installed program cannot be read: {}", errno_text(errno)));
    }
    if (!S_ISREG(current.st_mode)) return fail("The installed program is not a regular file");
    const fs::path folder = target.parent_path();
    // A rename needs write and search permission on the folder, not write permission on the file,
    // so the file's own mode is not tested.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return fail(
            fmt::format("The installed program's folder {} is not writable by this user", folder.string()));
    }
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100755 becomes 0755.
    return static_cast<unsigned>(current.st_mode & 07777);
}

UpdaterResult<void> replace_executable(const fs::path& target, std::span<const std::uint8_t> bytes) {
    // Checked here too, because install reaches this function without the check in
    // download_and_install, and the mode is needed below.
    const auto mode = check_replaceable(target);
    if (!mode) return std::unexpected(mode.error());
    const fs::path folder = target.parent_path();

    // The file lies in the target's own folder because rename cannot cross file systems. mkostemp
    // writes the final name over the six X's, so `temp` must be a mutable string and holds the
    // real name afterwards.
    std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
    Fd out;
    out.fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out.fd < 0) return fail(fmt::format("Cannot create the update file: {}", errno_text(errno)));
    // Failures after the file is created leave through here, so no temporary file stays behind.
    // The message is built before the call, so unlink cannot change the errno it reports.
    auto abandon = [&](std::string text) {
        ::unlink(temp.c_str());
        return fail(std::move(text));
    };
    std::size_t written = 0;
    // write may take only part of the data: if 60 of 100 bytes go out, the next turn writes 40
    // from offset 60. An interrupted call is simply repeated.
    while (written < bytes.size()) {
        const ssize_t n = ::write(out.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon(fmt::format("Cannot write the update file: {}", errno_text(errno)));
        written += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file readable and writable by its owner only, so without this the new
    // program could not be executed. fchmod is not narrowed by the umask.
    if (::fchmod(out.fd, static_cast<mode_t>(*mode)) != 0) {
        return abandon(fmt::format("Cannot set the update file's permissions: {}", errno_text(errno)));
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the
    // program's name on an empty or partial file.
    if (::fsync(out.fd) != 0)
        return abandon(fmt::format("Cannot flush the update file: {}", errno_text(errno)));
    // Closed by hand because the destructor could not report an error. Setting -1 keeps the
    // destructor from closing the same number again.
    const int closing = ::close(out.fd);
    out.fd = -1;
    if (closing != 0) return abandon(fmt::format("Cannot close the update file: {}", errno_text(errno)));
    // The name switches to the new file in one step. A process still running the old program keeps
    // the old file until it exits.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return abandon(fmt::format("Cannot replace the installed program: {}", errno_text(errno)));
    }
    // The rename itself made durable; a failure here leaves the new program in place all the same.
    Fd dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

}  // namespace shell::updater
