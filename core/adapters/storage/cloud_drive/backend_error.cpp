/*
 * Turns failed cloud-drive answers into classified errors with text a user can read, and builds
 * and wipes the form requests that carry credentials. A response goes through from_response, which
 * settles 401 and 404 itself and hands other statuses to from_status for logging, wording and a
 * choice between Transient and Other. The wording comes from readable_failure_text, which takes
 * its detail from the body through detail_of. to_app_error later maps the stored kind, source and
 * text to an AppError. A form request is built by form_post and is meant to be wiped with
 * wipe_body after sending.
 */
#include "core/adapters/storage/cloud_drive/backend_error.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <vector>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "foundation/url/form.hpp"

namespace quillmere_core::adapters::storage::cloud_drive {

namespace {

constexpr std::size_t kDetailLimit = 240;

// Code points of valid UTF-8 text with the byte offset where each begins.
struct CodePoint {
    char32_t value;
    std::size_t offset;
    std::size_t length;
};

// Expects valid UTF-8, since the lead byte alone decides the length and continuation bytes are not
// checked. For the bytes C3 A9, the lead gives length 2 and the mask 0x1F leaves 3; then (3 << 6)
// | 0x29 gives U+00E9.
std::vector<CodePoint> code_points(std::string_view text) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Keeps the inner loop from reading past the end if the last sequence is cut short.
        if (i + length > text.size()) length = text.size() - i;
        char32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k)
            value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back({value, i, length});
        i += length;
    }
    return out;
}

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Works on code points so that trimming and cutting never split a character; the stored offsets
// lead back to the bytes of body.
std::optional<std::string> detail_of(std::string_view raw_body) {
    const std::string body = foundation::text::utf8_lossy(raw_body);
    const auto points = code_points(body);
    std::size_t first = 0;
    std::size_t last = points.size();
    while (first < last && is_unicode_space(points[first].value)) ++first;
    while (last > first && is_unicode_space(points[last - 1].value)) --last;
    // An empty or all-space body ends here, so the accesses to points[first] and trimmed.front()
    // below always have a character to read.
    if (first == last) return std::nullopt;
    const std::size_t begin = points[first].offset;
    const std::size_t end = points[last - 1].offset + points[last - 1].length;
    const std::string_view trimmed = std::string_view(body).substr(begin, end - begin);
    if (trimmed.front() == '<') return std::nullopt;
    std::string lower(trimmed);
    // Only ASCII letters are lowered, which is enough to match the tag and leaves multi-byte
    // characters and the locale out of it.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("<html") != std::string::npos) return std::nullopt;
    const std::size_t count = last - first;
    if (count <= kDetailLimit) return foundation::text::fold_line_breaks(trimmed);
    // With 241 code points left, this is the offset of the last one, so exactly 240 are kept. The
    // dots come on top of that limit.
    const std::size_t cut = points[first + kDetailLimit].offset;
    return foundation::text::fold_line_breaks(std::string_view(body).substr(begin, cut - begin)) + "...";
}

}  // namespace

// The 429 and 500-599 tests must agree with those in from_status, because these two texts become
// the Transient text. They leave out both the status and the body.
std::string readable_failure_text(std::string_view drive_name, int status, std::string_view body,
                                  std::string_view context) {
    if (status == 429)
        return fmt::format("{} is rate limiting requests. Try again in a few minutes.", drive_name);
    if (status >= 500 && status <= 599)
        return fmt::format("{} is temporarily unavailable. Try again in a few minutes.", drive_name);
    const std::string status_line = api::status_text(status);
    if (auto detail = detail_of(body))
        return fmt::format("{} {} failed ({}): {}", drive_name, context, status_line, *detail);
    return fmt::format("{} {} failed ({}).", drive_name, context, status_line);
}

std::string body_text(const foundation::http::Response& response) {
    return foundation::text::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
}

template <class Traits>
BackendError<Traits> BackendError<Traits>::from_transport(const foundation::http::TransportError& error) {
    return network_failure(ErrorSource{"http", error.to_string()});
}

template <class Traits>
BackendError<Traits> BackendError<Traits>::from_status(int status, std::string_view body,
                                                       std::string_view context) {
    foundation::log::warn(Traits::log_target, fmt::format("{} request failed", Traits::name),
                          {{"status", status}, {"context", context}, {"body", body}});
    std::string text = readable_failure_text(Traits::name, status, body, context);
    // Transient carries the text itself, while Other carries it inside a source, where
    // to_app_error and debug look for it.
    if (status == 429 || (status >= 500 && status <= 599)) return transient(std::move(text));
    return other(ErrorSource{"http_status", std::move(text)});
}

template <class Traits>
BackendError<Traits> BackendError<Traits>::from_response(const foundation::http::Response& response,
                                                         std::string_view context) {
    if (response.status == 401) return auth_expired();
    if (response.status == 404) return object_not_found();
    // The temporary string from body_text lives until from_status returns, so the view passed on
    // stays valid.
    return from_status(response.status, body_text(response), context);
}

template <class Traits>
AppError BackendError<Traits>::to_app_error() const {
    const std::string_view name = Traits::name;
    switch (kind_) {
        case FailureKind::NetworkFailure:
            return AppError::network(fmt::format("temporary {} network failure", name), source_);
        case FailureKind::ObjectNotFound:
            return AppError::not_found(fmt::format("{} object not found", name), source_);
        case FailureKind::AuthExpired:
            return AppError::permission_denied(std::string(Traits::auth_failed), source_);
        case FailureKind::Transient:
            return AppError::network(text_);
        case FailureKind::Other:
            // Other leaves the switch because its message depends on whether a source exists.
            break;
    }
    if (source_) return AppError::internal(fmt::format("{} error: {}", name, source_->text), source_);
    return AppError::internal(fmt::format("unexpected {} error", name));
}

template <class Traits>
std::string BackendError<Traits>::debug() const {
    // Indexed by the numeric value of FailureKind, so the order must match the enum; a new kind
    // needs its name at the same position.
    static constexpr std::string_view names[] = {"NetworkFailure", "ObjectNotFound", "AuthExpired",
                                                 "Transient", "Other"};
    const std::string_view kind = names[static_cast<int>(kind_)];
    if (kind_ == FailureKind::Transient) return fmt::format("{}({:?})", kind, text_);
    if (source_) return fmt::format("{}({}: {:?})", kind, source_->kind, source_->text);
    return std::string(kind);
}

// The member templates are defined in this source file, so each traits type needs an instantiation
// here to link, matched by the extern declaration in the header.
template class BackendError<GoogleDriveTraits>;
template class BackendError<OneDriveTraits>;

void set_bearer(foundation::http::Headers& headers, std::string_view access_token) {
    headers.set("Authorization", fmt::format("Bearer {}", access_token), true);
}

foundation::http::Request form_post(std::string url,
                                    const std::vector<std::pair<std::string, std::string>>& fields) {
    foundation::http::Request request;
    request.method = foundation::http::Method::Post;
    request.url = std::move(url);
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    std::string body = foundation::url::form_encode(fields);
    request.body.assign(body.begin(), body.end());
    // The encoded string is a second copy of the fields, so it is overwritten once the request has
    // its own. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that
    // is not read again.
    OPENSSL_cleanse(body.data(), body.size());
    return request;
}

void wipe_body(foundation::http::Request& request) {
    // Must come before clear(), which sets the size to zero without erasing the bytes. An empty
    // body skips the call.
    if (!request.body.empty()) OPENSSL_cleanse(request.body.data(), request.body.size());
    request.body.clear();
}

}  // namespace quillmere_core::adapters::storage::cloud_drive
