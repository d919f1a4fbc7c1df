/*
 * Stores objects as files in a Google Drive folder tree over the Drive HTTP API. An operation
 * turns its key into a folder id and a file name, searches for the file by that name and acts on
 * the id found. A file or folder call answered with 401 gives AuthExpired, the sign that the
 * access token needs a refresh. The token, under token_mutex_, and the cached folder ids, under
 * folders_mutex_, are shared between calls, while resolving_mutex_ lets one call at a time find or
 * create folders. build fetches the first token before it hands out an adaptor.
 */
#include "core/adapters/storage/google_drive/google_drive_storage_adaptor.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <mutex>
#include <set>

#include "foundation/json/codec.hpp"
#include "foundation/random/random.hpp"
#include "foundation/url/form.hpp"

namespace quillmere_core::adapters::storage {

namespace rs = api_types::remote_storage;
namespace http = foundation::http;
namespace log = foundation::log;
using cloud_drive::FailureKind;

namespace {

constexpr std::chrono::seconds kRequestTimeout{60};
constexpr std::string_view kAppFolder = "quillmere";
// The first part that prepare_restored_file demands of a key; it also becomes a real folder below
// the root.
constexpr std::string_view kRestoredRoot = "quillmere-restored";

// ---- Drive's JSON answers, as read here ----

struct FileResourceRecord {
    std::string id;
    // The searches by name do not ask Drive for this field, so their answers lack it and decoding
    // has to accept that.
    std::string name;
    std::optional<std::string> web_view_link;
};
QM_JSON_RECORD(FileResourceRecord, QM_FIELD(id), QM_FIELD_DEFAULT_IF_MISSING(name),
               QM_FIELD_AS(web_view_link, "webViewLink"))

struct FileListRecord {
    // find_folder and search_file read a missing list like an empty one: nothing matched.
    std::optional<std::vector<FileResourceRecord>> files;
};
QM_JSON_RECORD(FileListRecord, QM_FIELD(files))

struct PagedRecord {
    std::optional<std::vector<FileResourceRecord>> files;
    // Absent or empty on the last page, which is where list stops.
    std::optional<std::string> next_page_token;
};
QM_JSON_RECORD(PagedRecord, QM_FIELD(files), QM_FIELD_AS(next_page_token, "nextPageToken"))

struct TokenRecord {
    std::string access_token;
    // OPENSSL_cleanse is used because a plain memset just before the end of a lifetime may be
    // optimised away. Declaring the destructor also leaves the record without an implicit move, so
    // do_refresh_access_token moves the string out of it and not the record.
    ~TokenRecord() {
        if (!access_token.empty()) OPENSSL_cleanse(access_token.data(), access_token.size());
    }
};
QM_JSON_RECORD(TokenRecord, QM_FIELD(access_token))

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// Reads the body in place through a view. The error text includes what the codec reports, so the
// token answer does not come through here but through the redacted reader.
template <class T>
GDriveResult<T> decode(const http::Response& response) {
    const std::string_view text(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    auto decoded = foundation::json::from_json_text<T>(text);
    if (!decoded) {
        return std::unexpected(GDriveBackendError::other(
            "decode", fmt::format("error decoding response body: {}", decoded.error().to_string())));
    }
    return std::move(*decoded);
}

DriveFile to_file(FileResourceRecord record) {
    return DriveFile{std::move(record.id), std::move(record.name), std::move(record.web_view_link)};
}

http::Request request(http::Method method, std::string url, const std::string& token) {
    http::Request out;
    out.method = method;
    out.url = std::move(url);
    cloud_drive::set_bearer(out.headers, token);
    return out;
}

// The base must not have a query yet, since the question mark is added in any case. form_encode
// escapes the values, so a search text with quotes and spaces can be passed as it is.
std::string query_url(const std::string& base, const foundation::url::FormFields& params) {
    return base + "?" + foundation::url::form_encode(params);
}

// File ids from answers are put into a URL path, where a slash or a question mark would change the
// target of the call. put, get and delete_ pass the id through here before they build such a path.
GDriveResult<std::string> checked_id(std::string id) {
    if (!is_valid_drive_id(id))
        return std::unexpected(GDriveBackendError::other("id", "invalid Drive file id in answer"));
    return id;
}

// A failed answer of a call that treats 404 like any other status.
GDriveBackendError failed_answer(const http::Response& response, std::string_view context) {
    // Has to come before the general mapping: prepare_folder and prepare_restored_file look for
    // AuthExpired to decide whether to refresh the token and try again.
    if (response.status == 401) return GDriveBackendError::auth_expired();
    return google_drive_http_error(response.status, cloud_drive::body_text(response), context);
}

// Reads 32 random bytes as four 64-bit numbers and writes each as 16 hex digits, joined by
// hyphens: 4 * 16 + 3 = 67 characters, within the 70 that MIME allows. The uploaded bytes are not
// searched for the boundary; its randomness is what keeps the two apart.
GDriveResult<std::string> multipart_boundary() {
    std::array<std::uint8_t, 32> random{};
    if (auto filled = foundation::random::fill(random); !filled)
        return std::unexpected(GDriveBackendError::other("random", filled.error()));
    std::string boundary;
    for (int i = 0; i < 4; ++i) {
        std::uint64_t value = 0;
        // For i = 1 this reads bytes 8 to 15. The first byte of a group ends up highest, so the
        // bytes 00, 01, 02 up to 07 print as 0001020304050607.
        for (int b = 0; b < 8; ++b) value = (value << 8) | random[static_cast<std::size_t>(i * 8 + b)];
        if (i > 0) boundary.push_back('-');
        boundary += fmt::format("{:016x}", value);
    }
    return boundary;
}

std::vector<std::uint8_t> multipart_body(std::string_view boundary, std::string_view metadata,
                                         const std::vector<std::uint8_t>& data) {
    // Each part opens with two hyphens and the boundary, followed by its headers and an empty
    // line, so the file bytes can follow head directly. The metadata part goes first because Drive
    // expects it before the content.
    const std::string head = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: "
        "application/json\r\n\r\n{1}\r\n"
        "--{0}\r\nContent-Disposition: form-data; name=\"file\"\r\nContent-Type: "
        "application/octet-stream\r\n\r\n",
        boundary, metadata);
    // The leading line break belongs to the delimiter and not to the file, so the content is
    // exactly the bytes of data. The two hyphens after the boundary close the body.
    const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    std::vector<std::uint8_t> body;
    body.reserve(head.size() + data.size() + tail.size());
    body.insert(body.end(), head.begin(), head.end());
    body.insert(body.end(), data.begin(), data.end());
    body.insert(body.end(), tail.begin(), tail.end());
    return body;
}

// Overwrites the characters but keeps the length. The callers either destroy the string or assign
// to it next.
void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

GDriveBackendError google_drive_http_error(int status, std::string_view body, std::string_view context) {
    return GDriveBackendError::from_status(status, body, context);
}

// Makes a value fit between the single quotes of a Drive search, which the caller supplies: it's
// becomes it\'s, and a\b becomes a\\b. Each input character is looked at once, so an added
// backslash is not escaped again.
std::string drive_query_literal(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Accepts 1 to 256 characters out of ASCII letters, digits, hyphen and underscore. The explicit
// ranges keep the result independent of the locale, unlike std::isalnum.
bool is_valid_drive_id(std::string_view id) {
    if (id.empty() || id.size() > 256) return false;
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// ---- construction and the access token ----

GoogleDriveStorageAdaptor::GoogleDriveStorageAdaptor(rs::GoogleDriveCredentials credentials,
                                                     GoogleEndpoints endpoints, http::Client client,
                                                     bool restored_files_mode)
    : client_id_(std::move(credentials.client_id)),
      client_secret_(std::move(credentials.client_secret)),
      refresh_token_(std::move(credentials.refresh_token)),
      root_folder_id_(std::move(credentials.root_folder_id)),
      endpoints_(std::move(endpoints)),
      http_client_(std::move(client)),
      restored_files_mode_(restored_files_mode) {}

// The members are still alive in the destructor body, so their buffers can be overwritten before
// they are released.
GoogleDriveStorageAdaptor::~GoogleDriveStorageAdaptor() {
    wipe(client_secret_);
    wipe(refresh_token_);
    wipe(access_token_);
}

// Both factories end here. The first refresh doubles as a check of the credentials: a refused
// refresh token gives auth_token_expired with the storage id, which tells the caller which storage
// is affected, while other failures keep their own AppError.
Result<std::unique_ptr<GoogleDriveStorageAdaptor>> GoogleDriveStorageAdaptor::build(
    rs::GoogleDriveCredentials credentials, const foundation::Uuid& storage_id, GoogleEndpoints endpoints,
    bool restored_files_mode) {
    http::ClientSettings settings;
    settings.request_timeout = kRequestTimeout;
    auto client = http::Client::create(settings);
    if (!client)
        return fail(AppError::internal("failed to build HTTP client",
                                       ErrorSource{"http", client.error().to_string()}));
    std::unique_ptr<GoogleDriveStorageAdaptor> adaptor(new GoogleDriveStorageAdaptor(
        std::move(credentials), std::move(endpoints), std::move(*client), restored_files_mode));
    // The adaptor has to exist by now, as the refresh uses its client and stores the token in it.
    // If the refresh fails, the unique_ptr destroys the adaptor, which wipes its secrets.
    auto refreshed = adaptor->do_refresh_access_token();
    if (refreshed) return adaptor;
    if (refreshed.error().kind() == FailureKind::AuthExpired) {
        log::warn(kGoogleDriveTarget,
                  "Google Drive refresh token expired or revoked — marking as AuthTokenExpired",
                  {{"storage_id", storage_id.to_string()}});
        return fail(AppError::auth_token_expired(storage_id));
    }
    return fail(refreshed.error().to_app_error());
}

// Keys in this mode have the form user_id/name and are resolved by prepare_folder.
Result<std::unique_ptr<GoogleDriveStorageAdaptor>> GoogleDriveStorageAdaptor::create(
    rs::GoogleDriveCredentials credentials, const foundation::Uuid& storage_id, GoogleEndpoints endpoints) {
    return build(std::move(credentials), storage_id, std::move(endpoints), false);
}

// The set-up is the same, but put, get, delete_ and exists then take full paths that start with
// quillmere-restored.
Result<std::unique_ptr<GoogleDriveStorageAdaptor>> GoogleDriveStorageAdaptor::create_for_restored_files(
    rs::GoogleDriveCredentials credentials, const foundation::Uuid& storage_id, GoogleEndpoints endpoints) {
    return build(std::move(credentials), storage_id, std::move(endpoints), true);
}

// Only a failed transfer is an error here. A 4xx or 5xx status comes back as an ordinary response,
// so the callers have to test it with is_success.
GDriveResult<http::Response> GoogleDriveStorageAdaptor::send(http::Request request) const {
    auto response = http_client_.send(request);
    if (!response) return std::unexpected(GDriveBackendError::from_transport(response.error()));
    return std::move(*response);
}

// Trades the refresh token for a new access token. The stored token is replaced only after the
// answer was decoded, so on a failure the old one stays.
GDriveResult<void> GoogleDriveStorageAdaptor::do_refresh_access_token() {
    log::debug(kGoogleDriveTarget, "Refreshing Google Drive OAuth access token");
    auto request = cloud_drive::form_post(endpoints_.token, {{"client_id", client_id_},
                                                             {"client_secret", client_secret_},
                                                             {"refresh_token", refresh_token_},
                                                             {"grant_type", "refresh_token"}});
    auto response = send(request);
    // Stands before the checks so that the early returns below cannot skip it; the form holds the
    // client secret and the refresh token.
    cloud_drive::wipe_body(request);
    if (!response) return std::unexpected(std::move(response.error()));
    if (!is_success(response->status)) {
        const std::string body = cloud_drive::body_text(*response);
        log::error(kGoogleDriveTarget, "Google Drive OAuth token refresh failed",
                   {{"status", response->status}, {"body", body}});
        // An OAuth token endpoint reports an expired or revoked refresh token with 400, so 400
        // counts as an authentication failure here. For file and folder calls failed_answer does
        // this with 401 alone.
        if (response->status == 400 || response->status == 401)
            return std::unexpected(GDriveBackendError::auth_expired(ErrorSource{"http_status", body}));
        return std::unexpected(google_drive_http_error(response->status, body, "token refresh"));
    }
    // A decoding error never quotes the answer: it holds a token.
    const std::string_view text(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    auto token = foundation::json::from_json_text_redacted<TokenRecord>(text);
    // Has to follow the decoding, since text is a view into this buffer.
    OPENSSL_cleanse(response->body.data(), response->body.size());
    if (!token) {
        return std::unexpected(GDriveBackendError::other(
            "decode", fmt::format("error decoding response body: {}", token.error().to_string())));
    }
    log::info(kGoogleDriveTarget, "Google Drive OAuth access token refreshed successfully");
    // Taken after the HTTP call, so get_token does not wait for the network. The old token is
    // overwritten before the move, which could otherwise release its buffer with the characters
    // still in it.
    std::unique_lock lock(token_mutex_);
    wipe(access_token_);
    access_token_ = std::move(token->access_token);
    return {};
}

// Returns a copy, so a request can go on using it while another thread stores a new token.
std::string GoogleDriveStorageAdaptor::get_token() const {
    std::shared_lock lock(token_mutex_);
    return access_token_;
}

// ---- keys and folders ----

GDriveResult<std::pair<std::string, std::string>> GoogleDriveStorageAdaptor::parse_key(std::string_view key) {
    // Only the first slash splits: u1/ab/cd gives u1 and ab/cd, and u1/ gives u1 and an empty
    // name. Text without a slash is refused.
    const auto slash = key.find('/');
    if (slash == std::string_view::npos) {
        return std::unexpected(GDriveBackendError::other(
            "key", fmt::format("invalid chunk key (expected {{user_id}}/{{hash}}): {}", key)));
    }
    return std::pair{std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

// An error means the search failed, an empty optional means it worked and found nothing, and
// otherwise the id of the first match is returned. The callers create a folder only in the second
// case, so a failed search must not look like an empty one.
GDriveResult<std::optional<std::string>> GoogleDriveStorageAdaptor::find_folder(const std::string& token,
                                                                                std::string_view parent_id,
                                                                                std::string_view name) const {
    // Folders in the bin do not match, so a binned folder is replaced by a new one and not used
    // again.
    const std::string q =
        fmt::format("'{}' in parents and name = '{}' and mimeType = '{}' and trashed = false",
                    drive_query_literal(parent_id), drive_query_literal(name), kDriveFolderMimeType);
    auto response = send(request(
        http::Method::Get, query_url(endpoints_.files_url(), {{"q", q}, {"fields", "files(id)"}}), token));
    if (!response) return std::unexpected(std::move(response.error()));
    if (!is_success(response->status)) return std::unexpected(failed_answer(*response, "folder search"));
    auto list = decode<FileListRecord>(*response);
    if (!list) return std::unexpected(std::move(list.error()));
    if (!list->files || list->files->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(list->files->front().id));
}

// The caller chooses the fields, and what it leaves out stays empty in the DriveFile: files(id) is
// enough to act on a file, but the web link has to be asked for. If several files share the name,
// the first one listed is taken.
GDriveResult<std::optional<DriveFile>> GoogleDriveStorageAdaptor::search_file(const std::string& token,
                                                                              std::string_view parent_id,
                                                                              std::string_view name,
                                                                              std::string_view fields) const {
    const std::string q = fmt::format("'{}' in parents and name = '{}' and trashed = false",
                                      drive_query_literal(parent_id), drive_query_literal(name));
    auto response =
        send(request(http::Method::Get,
                     query_url(endpoints_.files_url(), {{"q", q}, {"fields", std::string(fields)}}), token));
    if (!response) return std::unexpected(std::move(response.error()));
    if (!is_success(response->status)) return std::unexpected(failed_answer(*response, "file search"));
    auto list = decode<FileListRecord>(*response);
    if (!list) return std::unexpected(std::move(list.error()));
    if (!list->files || list->files->empty()) return std::optional<DriveFile>();
    return std::optional<DriveFile>(to_file(std::move(list->files->front())));
}

// Drive does not refuse a second folder of the same name. Call this only after find_folder came
// back empty and while holding resolving_mutex_, as both callers do.
GDriveResult<std::string> GoogleDriveStorageAdaptor::create_folder(const std::string& token,
                                                                   std::string_view parent_id,
                                                                   std::string_view name) const {
    nlohmann::ordered_json body;
    body["mimeType"] = kDriveFolderMimeType;
    body["name"] = std::string(name);
    body["parents"] = nlohmann::ordered_json::array({std::string(parent_id)});
    const std::string text = foundation::json::dump(body);
    auto post = request(http::Method::Post, endpoints_.files_url(), token);
    post.headers.set("Content-Type", "application/json");
    post.body.assign(text.begin(), text.end());
    auto response = send(std::move(post));
    if (!response) return std::unexpected(std::move(response.error()));
    if (!is_success(response->status)) return std::unexpected(failed_answer(*response, "folder create"));
    auto created = decode<FileResourceRecord>(*response);
    if (!created) return std::unexpected(std::move(created.error()));
    return std::move(created->id);
}

// Walks from the root folder to quillmere and on to the user's folder, creating what is missing. A
// cached user costs no request; otherwise each level not yet known takes one search and, if that
// finds nothing, one creation.
GDriveResult<std::string> GoogleDriveStorageAdaptor::resolve_user_folder(const std::string& token,
                                                                         const std::string& user_id) {
    // The shared lock ends when the lambda returns, so it is not held during a request or while
    // waiting for resolving_mutex_.
    const auto cached = [&]() -> std::optional<std::string> {
        std::shared_lock lock(folders_mutex_);
        if (!app_folder_id_) return std::nullopt;
        const auto it = user_folder_ids_.find(user_id);
        if (it == user_folder_ids_.end()) return std::nullopt;
        return it->second;
    };
    if (auto folder = cached()) return std::move(*folder);

    // Drive allows several folders of one name: two writers that both find none would each create
    // one and scatter the chunks between them, so finding and creating is one step at a time.
    std::lock_guard resolving(resolving_mutex_);
    // Another thread may have stored this user's folder while this one waited for the mutex.
    // Without the second look its search would be repeated.
    if (auto folder = cached()) return std::move(*folder);
    std::optional<std::string> app_folder;
    {
        std::shared_lock lock(folders_mutex_);
        app_folder = app_folder_id_;
    }
    if (!app_folder) {
        auto found = find_folder(token, root_folder_id_, kAppFolder);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found) {
            app_folder = std::move(**found);
        } else {
            auto created = create_folder(token, root_folder_id_, kAppFolder);
            if (!created) return std::unexpected(std::move(created.error()));
            app_folder = std::move(*created);
        }
        // Stored before the user folder is looked up, so a failure further down does not lose the
        // id and the next call starts at the user level. The lock ends with this block, ahead of
        // the next request.
        std::unique_lock lock(folders_mutex_);
        app_folder_id_ = app_folder;
    }
    std::string folder;
    auto found = find_folder(token, *app_folder, user_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
        folder = std::move(**found);
    } else {
        auto created = create_folder(token, *app_folder, user_id);
        if (!created) return std::unexpected(std::move(created.error()));
        folder = std::move(*created);
    }
    // The failure paths have returned by now, so only a folder that was found or created enters
    // the cache.
    std::unique_lock lock(folders_mutex_);
    user_folder_ids_[user_id] = folder;
    return folder;
}

// Resolves the folder at most twice: one AuthExpired leads to one refresh, and a second one goes
// back to the caller.
GDriveResult<DrivePlace> GoogleDriveStorageAdaptor::prepare_folder(const ObjectKey& key) {
    auto parts = parse_key(key.as_str());
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto folder = resolve_user_folder(get_token(), parts->first);
    if (!folder && folder.error().kind() == FailureKind::AuthExpired) {
        log::warn(kGoogleDriveTarget, "Google Drive 401 resolving user folder — refreshing token");
        if (auto refreshed = do_refresh_access_token(); !refreshed)
            return std::unexpected(std::move(refreshed.error()));
        // get_token is called again because the copy used before is the refused token.
        folder = resolve_user_folder(get_token(), parts->first);
    }
    if (!folder) return std::unexpected(std::move(folder.error()));
    return DrivePlace{std::move(*folder), std::move(parts->second)};
}

// Splits the key at each slash; the last part is the file name and the others are nested folders.
// quillmere-restored/u1/docs/a.txt gives the folders quillmere-restored, u1 and docs, and the name
// a.txt.
GDriveResult<DrivePlace> GoogleDriveStorageAdaptor::prepare_restored_file(const ObjectKey& key) {
    const std::string& text = key.as_str();
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto slash = text.find('/', start);
        // With no further slash, the rest of the text is taken. Two slashes in a row give an empty
        // part, which is kept.
        parts.emplace_back(
            text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Root, user and file name make at least three parts, so quillmere-restored/a.txt, with two,
    // is refused before any request.
    if (parts.size() < 3 || parts.front() != kRestoredRoot) {
        return std::unexpected(GDriveBackendError::other(
            "key", fmt::format("invalid restored file key (expected quillmere-restored/{{user_id}}/...): {}",
                               text)));
    }
    // The name is moved out before pop_back destroys its element; what remains in parts is just
    // the folders.
    std::string name = std::move(parts.back());
    parts.pop_back();
    auto folder = resolve_restored_parent_folder(get_token(), parts);
    if (!folder && folder.error().kind() == FailureKind::AuthExpired) {
        log::warn(kGoogleDriveTarget, "Google Drive 401 resolving restored folder — refreshing token");
        if (auto refreshed = do_refresh_access_token(); !refreshed)
            return std::unexpected(std::move(refreshed.error()));
        // Starts again from the root folder; levels that the first attempt created are looked up
        // like any others.
        folder = resolve_restored_parent_folder(get_token(), parts);
    }
    if (!folder) return std::unexpected(std::move(folder.error()));
    return DrivePlace{std::move(*folder), std::move(name)};
}

// Each id found or created becomes the parent of the next search, so names must run from the
// outermost folder inwards. Nothing is cached: three folders take three searches on each call,
// plus a creation for each missing level.
GDriveResult<std::string> GoogleDriveStorageAdaptor::resolve_restored_parent_folder(
    const std::string& token, const std::vector<std::string>& names) const {
    // Held for the whole walk, requests included, so that two calls on this adaptor cannot both
    // miss a folder and create it twice.
    std::lock_guard resolving(resolving_mutex_);
    std::string parent = root_folder_id_;
    for (const std::string& name : names) {
        auto found = find_folder(token, parent, name);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found) {
            parent = std::move(**found);
            continue;
        }
        auto created = create_folder(token, parent, name);
        if (!created) return std::unexpected(std::move(created.error()));
        parent = std::move(*created);
    }
    return parent;
}

// Both routes create missing folders, so get, exists and delete_ can leave new folders in Drive
// too.
GDriveResult<DrivePlace> GoogleDriveStorageAdaptor::place_of(const ObjectKey& key) {
    return restored_files_mode_ ? prepare_restored_file(key) : prepare_folder(key);
}

// ---- the storage operations ----

Result<void> GoogleDriveStorageAdaptor::put(const ObjectKey& key, std::vector<std::uint8_t> data) {
    // An invalid key is turned away before any request. The place is resolved once, outside
    // with_retry, so a repeated run does only the search and the upload.
    if (auto checked = ports::check_object_key(key); !checked) return checked;
    auto place = place_of(key);
    if (!place) return fail(place.error().to_app_error());
    auto outcome = with_retry([&](const std::string& token) -> GDriveResult<void> {
        // Drive permits several files of one name, so an upload without this search would add a
        // second file where the content should be replaced.
        auto existing = search_file(token, place->folder_id, place->name, "files(id)");
        if (!existing) return std::unexpected(std::move(existing.error()));
        http::Request upload;
        if (*existing) {
            auto id = checked_id((*existing)->id);
            if (!id) return std::unexpected(std::move(id.error()));
            // Sends only the bytes; the file keeps its id, name and parent folder.
            upload = request(http::Method::Patch, endpoints_.upload_url() + "/" + *id + "?uploadType=media",
                             token);
            upload.headers.set("Content-Type", "application/octet-stream");
            // Copied and not moved: if the lambda runs again, data must still be whole.
            upload.body = data;
        } else {
            auto boundary = multipart_boundary();
            if (!boundary) return std::unexpected(std::move(boundary.error()));
            nlohmann::ordered_json metadata;
            metadata["name"] = place->name;
            metadata["parents"] = nlohmann::ordered_json::array({place->folder_id});
            upload = request(http::Method::Post, endpoints_.upload_url() + "?uploadType=multipart", token);
            upload.body = multipart_body(*boundary, foundation::json::dump(metadata), data);
            upload.headers.set("Content-Type", "multipart/form-data; boundary=" + *boundary);
            // Set after the body is built, since the length covers the boundaries and the metadata
            // as well as data.
            upload.headers.set("Content-Length", std::to_string(upload.body.size()));
        }
        // Ends up in the error text, as in "Google Drive file create failed". existing still tells
        // the two cases apart, because checked_id was given a copy of the id.
        const std::string_view context = *existing ? "file update" : "file create";
        auto response = send(std::move(upload));
        if (!response) return std::unexpected(std::move(response.error()));
        if (!is_success(response->status)) return std::unexpected(failed_answer(*response, context));
        return {};
    });
    if (!outcome) return fail(outcome.error().to_app_error());
    return {};
}

Result<std::vector<std::uint8_t>> GoogleDriveStorageAdaptor::get(const ObjectKey& key) {
    if (auto checked = ports::check_object_key(key); !checked) return fail(std::move(checked.error()));
    auto place = place_of(key);
    if (!place) return fail(place.error().to_app_error());
    auto outcome = with_retry([&](const std::string& token) -> GDriveResult<std::vector<std::uint8_t>> {
        auto file = search_file(token, place->folder_id, place->name, "files(id)");
        if (!file) return std::unexpected(std::move(file.error()));
        // No match here and a 404 on the download give the same error, so callers see one kind of
        // missing object.
        if (!*file) return std::unexpected(GDriveBackendError::object_not_found());
        auto id = checked_id((*file)->id);
        if (!id) return std::unexpected(std::move(id.error()));
        auto response =
            send(request(http::Method::Get, endpoints_.files_url() + "/" + *id + "?alt=media", token));
        if (!response) return std::unexpected(std::move(response.error()));
        // The file can vanish between the search and the download. This test has to precede
        // failed_answer, which gives 404 no meaning of its own.
        if (response->status == 404) return std::unexpected(GDriveBackendError::object_not_found());
        if (!is_success(response->status)) return std::unexpected(failed_answer(*response, "file download"));
        return std::move(response->body);
    });
    if (!outcome) return fail(outcome.error().to_app_error());
    return std::move(*outcome);
}

// Deleting something that is not there succeeds, both when the search finds nothing and when Drive
// answers 404 because the file went away in between. Callers can therefore repeat a delete_.
Result<void> GoogleDriveStorageAdaptor::delete_(const ObjectKey& key) {
    if (auto checked = ports::check_object_key(key); !checked) return checked;
    auto place = place_of(key);
    if (!place) return fail(place.error().to_app_error());
    auto outcome = with_retry([&](const std::string& token) -> GDriveResult<void> {
        auto file = search_file(token, place->folder_id, place->name, "files(id)");
        if (!file) return std::unexpected(std::move(file.error()));
        if (!*file) return {};
        auto id = checked_id((*file)->id);
        if (!id) return std::unexpected(std::move(id.error()));
        auto response = send(request(http::Method::Delete, endpoints_.files_url() + "/" + *id, token));
        if (!response) return std::unexpected(std::move(response.error()));
        if (response->status == 404 || is_success(response->status)) return {};
        return std::unexpected(failed_answer(*response, "file delete"));
    });
    if (!outcome) return fail(outcome.error().to_app_error());
    return {};
}

// Resolves the prefix with prepare_folder in either mode. The part before the first slash picks
// the folder, and the keys returned are the file names as Drive gives them, with no user part in
// front.
Result<std::vector<ObjectKey>> GoogleDriveStorageAdaptor::list(const ObjectKey& prefix) {
    if (auto checked = ports::check_object_prefix(prefix); !checked) return fail(std::move(checked.error()));
    auto place = prepare_folder(prefix);
    if (!place) return fail(place.error().to_app_error());
    auto outcome = with_retry([&](const std::string& token) -> GDriveResult<std::vector<ObjectKey>> {
        // Declared inside the lambda, so a repeated run starts with no keys and at the first page.
        // Otherwise names already read would appear twice.
        std::vector<ObjectKey> keys;
        std::optional<std::string> page_token;
        std::set<std::string> seen_tokens;
        const std::string q = fmt::format("'{}' in parents and mimeType != '{}' and trashed = false",
                                          drive_query_literal(place->folder_id), kDriveFolderMimeType);
        while (true) {
            // From page to page only the token changes. At 1000 names a page, 2500 files take at
            // least three requests.
            foundation::url::FormFields params = {
                {"q", q}, {"fields", "nextPageToken,files(id,name)"}, {"pageSize", "1000"}};
            if (page_token) params.emplace_back("pageToken", *page_token);
            auto response =
                send(request(http::Method::Get, query_url(endpoints_.files_url(), params), token));
            if (!response) return std::unexpected(std::move(response.error()));
            if (!is_success(response->status)) return std::unexpected(failed_answer(*response, "file list"));
            auto page = decode<PagedRecord>(*response);
            if (!page) return std::unexpected(std::move(page.error()));
            if (page->files) {
                for (auto& file : *page->files) keys.emplace_back(std::move(file.name));
            }
            // The one successful way out of the loop; an empty token counts as the end, like a
            // missing one.
            if (!page->next_page_token || page->next_page_token->empty()) return keys;
            // A token met before would list the same pages again, for ever.
            if (!seen_tokens.insert(*page->next_page_token).second)
                return std::unexpected(
                    GDriveBackendError::other("answer", "Google Drive listing repeated a page token"));
            // The set holds one token for each page that announced another. With a limit of 3, a
            // third page without a token would still end well, while a third page that names a
            // fourth gives this error.
            if (seen_tokens.size() >= cloud_drive::kMaxListingPages)
                return std::unexpected(GDriveBackendError::other(
                    "answer", fmt::format("Google Drive listing has more than {} pages",
                                          cloud_drive::kMaxListingPages)));
            // Moved only now, because the checks above still read the token and the set needed its
            // own copy.
            page_token = std::move(page->next_page_token);
        }
    });
    if (!outcome) return fail(outcome.error().to_app_error());
    return std::move(*outcome);
}

// Answers from the search alone and downloads nothing. A failed search is an error and not false,
// so an outage is not mistaken for a missing object.
Result<bool> GoogleDriveStorageAdaptor::exists(const ObjectKey& key) {
    if (auto checked = ports::check_object_key(key); !checked) return fail(std::move(checked.error()));
    auto place = place_of(key);
    if (!place) return fail(place.error().to_app_error());
    auto outcome = with_retry([&](const std::string& token) -> GDriveResult<bool> {
        auto file = search_file(token, place->folder_id, place->name, "files(id)");
        if (!file) return std::unexpected(std::move(file.error()));
        return file->has_value();
    });
    if (!outcome) return fail(outcome.error().to_app_error());
    return *outcome;
}

// Goes to prepare_restored_file directly, so it expects a quillmere-restored key in either mode.
// Its error stays a GDriveBackendError, which lets the caller look at the kind.
GDriveResult<std::string> GoogleDriveStorageAdaptor::web_url_for_restored_file(const ObjectKey& key) {
    auto place = prepare_restored_file(key);
    if (!place) return std::unexpected(std::move(place.error()));
    return with_retry([&](const std::string& token) -> GDriveResult<std::string> {
        auto file = search_file(token, place->folder_id, place->name, "files(id, webViewLink)");
        if (!file) return std::unexpected(std::move(file.error()));
        if (!*file) return std::unexpected(GDriveBackendError::object_not_found());
        // A file that exists but comes without a link is reported apart from a missing file.
        if (!(*file)->web_view_link)
            return std::unexpected(
                GDriveBackendError::other("answer", "Google Drive did not return a webViewLink"));
        return std::move(*(*file)->web_view_link);
    });
}

}  // namespace quillmere_core::adapters::storage
