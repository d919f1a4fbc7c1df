#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/error.hpp"
#include "foundation/http/http.hpp"

// The failures of the two cloud-drive adaptors: five kinds, the texts a user reads for a failed answer,
// and the one conversion into AppError. Both drives share the rules and differ only in their wording,
// which their traits carry.
namespace quillmere_core::adapters::storage::cloud_drive {

// A listing follows its next-page tokens for this many pages at most (a hundred million objects at
// Drive's 1,000 a page); past it, as on a token met before, the drive is taken to be looping.
inline constexpr std::size_t kMaxListingPages = 100'000;

struct GoogleDriveTraits {
    static constexpr std::string_view name = "Google Drive";
    static constexpr std::string_view auth_failed =
        "Google Drive authentication failed (token expired or revoked)";
    static constexpr std::string_view log_target = "quillmere_core::adapters::google_drive_storage_adaptor";
};

struct OneDriveTraits {
    static constexpr std::string_view name = "Microsoft OneDrive";
    static constexpr std::string_view auth_failed = "Microsoft OneDrive authentication failed";
    static constexpr std::string_view log_target = "quillmere_core::adapters::onedrive_storage_adaptor";
};

enum class FailureKind {
    NetworkFailure,  // no usable answer (connection, time-out, any client failure without a status)
    ObjectNotFound,  // 404, or a search that found nothing where an item is needed
    AuthExpired,     // 401 from the drive; 400 or 401 from the token endpoint
    Transient,       // 429, 500-599
    Other,           // everything else; for a failed answer the source is its readable text
};

// The readable text of a failed answer, for the drive named `drive_name`:
//  - 429: "{drive} is rate limiting requests. Try again in a few minutes."
//  - 500-599: "{drive} is temporarily unavailable. Try again in a few minutes."
//  - otherwise "{drive} {context} failed ({status}): {detail}", or "... failed ({status})." when the body
//    gives no detail. The detail is the body trimmed of Unicode white space, unless that is empty, starts
//    with "<" or holds "<html" in any case; it keeps its first 240 characters (code points) and gains
//    "..." when cut. The status is written "403 Forbidden" (its registered reason phrase, or
//    "<unknown status code>").
// Bytes of the body that are not UTF-8 count as U+FFFD.
std::string readable_failure_text(std::string_view drive_name, int status, std::string_view body,
                                  std::string_view context);

// The body of an answer as text, bad UTF-8 replaced.
std::string body_text(const foundation::http::Response& response);

template <class Traits>
class BackendError {
  public:
    static BackendError network_failure(ErrorSource source) {
        return BackendError(FailureKind::NetworkFailure, std::move(source), {});
    }
    static BackendError object_not_found(std::optional<ErrorSource> source = std::nullopt) {
        return BackendError(FailureKind::ObjectNotFound, std::move(source), {});
    }
    static BackendError auth_expired(std::optional<ErrorSource> source = std::nullopt) {
        return BackendError(FailureKind::AuthExpired, std::move(source), {});
    }
    static BackendError transient(std::string text) {
        return BackendError(FailureKind::Transient, std::nullopt, std::move(text));
    }
    static BackendError other(std::optional<ErrorSource> source = std::nullopt) {
        return BackendError(FailureKind::Other, std::move(source), {});
    }
    // A failure described by a plain text (a refused key, a decoding error).
    static BackendError other(std::string_view source_kind, std::string text) {
        return other(ErrorSource{std::string(source_kind), std::move(text)});
    }

    // Our HTTP client never turns a status into an error (every status is an answer), so each of its
    // failures is one without a usable answer: NetworkFailure, the client's error as the source.
    static BackendError from_transport(const foundation::http::TransportError& error);

    // A failed answer whose 401 (and, where it matters, 404) the caller has already handled: logs WARN
    // "{drive} request failed" with `status`, `context` and `body` (exactly as given), then Transient for
    // 429 and 500-599, else Other with the readable text as its source.
    static BackendError from_status(int status, std::string_view body, std::string_view context);

    // A failed answer, 401 and 404 included: AuthExpired and ObjectNotFound without reading the body or
    // logging; any other status as from_status.
    static BackendError from_response(const foundation::http::Response& response, std::string_view context);

    FailureKind kind() const { return kind_; }
    const std::optional<ErrorSource>& source() const { return source_; }
    // The Transient text; empty for the other kinds.
    const std::string& text() const { return text_; }

    // NetworkFailure: Network "temporary {drive} network failure"; ObjectNotFound: NotFound "{drive}
    // object not found"; AuthExpired: PermissionDenied with the drive's authentication text; Transient:
    // Network with its text; Other: Internal "{drive} error: {source text}", or "unexpected {drive} error"
    // without a source. Sources are kept. Never AuthTokenExpired: only the constructors make that.
    AppError to_app_error() const;

    std::string debug() const;

    bool operator==(const BackendError&) const = default;

  private:
    BackendError(FailureKind kind, std::optional<ErrorSource> source, std::string text)
        : kind_(kind), source_(std::move(source)), text_(std::move(text)) {}

    FailureKind kind_;
    std::optional<ErrorSource> source_;
    std::string text_;
};

extern template class BackendError<GoogleDriveTraits>;
extern template class BackendError<OneDriveTraits>;

using GDriveBackendError = BackendError<GoogleDriveTraits>;
using OneDriveBackendError = BackendError<OneDriveTraits>;

// Sets "Authorization: Bearer {token}", marked sensitive so no debug form shows it.
void set_bearer(foundation::http::Headers& headers, std::string_view access_token);

// A POST of an application/x-www-form-urlencoded body made of `fields` in order (token requests).
foundation::http::Request form_post(std::string url,
                                    const std::vector<std::pair<std::string, std::string>>& fields);

// Overwrites a request body that held credentials once it has been sent.
void wipe_body(foundation::http::Request& request);

}  // namespace quillmere_core::adapters::storage::cloud_drive
