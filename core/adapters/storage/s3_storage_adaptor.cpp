#include "core/adapters/storage/s3_storage_adaptor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <pugixml.hpp>
#include <set>

#include "core/adapters/storage/s3_http_client.hpp"
#include "foundation/log/log.hpp"

namespace quillmere_core::adapters::storage {

namespace {

using foundation::http::Method;
using foundation::http::Response;
using foundation::http::TransportError;
using Bytes = std::vector<std::uint8_t>;

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

bool is_lower_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Region names go into a host name, so only what AWS region names are made of.
bool valid_region(std::string_view region) {
    return !region.empty() &&
           std::all_of(region.begin(), region.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// A bucket that can stand as the first label of an HTTPS host name (no dots: they break the wildcard
// certificate). Others are addressed in the path.
bool virtual_host_bucket(std::string_view bucket) {
    return bucket.size() >= 3 && bucket.size() <= 63 && is_lower_alnum(bucket.front()) &&
           is_lower_alnum(bucket.back()) &&
           std::all_of(bucket.begin(), bucket.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

S3Failure from_transport(const TransportError& error) {
    S3FailureKind kind = S3FailureKind::Dispatch;
    if (error.malformed) {
        kind = S3FailureKind::Construction;
    } else if (error.kind == TransportError::Kind::Timeout) {
        kind = S3FailureKind::Timeout;
    } else if (error.status) {
        kind = S3FailureKind::Response;
    }
    return S3Failure{kind, error.to_string(), error.status.has_value()};
}

// "HTTP 403 SignatureDoesNotMatch: <message>" from an S3 error answer; the body is read only for its
// code and message.
S3Failure service_failure(const Response& response) {
    std::string detail = fmt::format("HTTP {}", response.status);
    detail += read_s3_error_body(response.body);
    if (const auto request_id = response.headers.get("x-amz-request-id")) {
        detail += fmt::format(" (request id {})", *request_id);
    }
    return S3Failure{S3FailureKind::Service, std::move(detail)};
}

AppError fail_with(S3Failure failure) {
    return map_s3_error(std::move(failure)).to_app_error();
}

}  // namespace

std::string read_s3_error_body(std::span<const std::uint8_t> body) {
    std::string detail;
    pugi::xml_document doc;
    if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
        const auto error = doc.child("Error");
        const std::string code = error.child("Code").text().get();
        const std::string message = error.child("Message").text().get();
        if (!code.empty()) detail += " " + code;
        if (!message.empty()) detail += ": " + message;
    }
    return detail;
}

std::optional<S3ListPage> read_s3_list_page(std::span<const std::uint8_t> body) {
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(body.data(), body.size());
    const auto result = doc.child("ListBucketResult");
    if (!parsed || !result) return std::nullopt;
    S3ListPage page;
    for (const auto contents : result.children("Contents")) {
        const auto key_node = contents.child("Key");
        if (key_node) page.keys.emplace_back(key_node.text().get());
    }
    page.truncated = std::string_view(result.child("IsTruncated").text().get()) == "true";
    if (page.truncated) page.next_token = result.child("NextContinuationToken").text().get();
    return page;
}

std::string_view short_description(S3FailureKind kind) {
    switch (kind) {
        case S3FailureKind::Construction:
            return "failed to construct request";
        case S3FailureKind::Timeout:
            return "request has timed out";
        case S3FailureKind::Dispatch:
            return "dispatch failure";
        case S3FailureKind::Response:
            return "response error";
        case S3FailureKind::Service:
            return "service error";
    }
    return "dispatch failure";
}

AppError S3BackendError::to_app_error() && {
    if (kind_ == Kind::Unexpected) return AppError::internal("unexpected s3 error", std::move(source_));
    return AppError::network("temporary s3 network failure", std::move(source_));
}

S3BackendError map_s3_error(S3Failure failure) {
    const auto description = short_description(failure.kind);
    foundation::log::error(kS3Target, fmt::format("S3 error: {}", description));
    const auto kind = failure.kind == S3FailureKind::Service ? S3BackendError::Kind::Unexpected
                                                             : S3BackendError::Kind::Transient;
    return S3BackendError(kind, ErrorSource{"s3", fmt::format("{}: {}", description, failure.detail)});
}

Result<S3StorageAdaptor> S3StorageAdaptor::create(S3AdaptorSettings settings) {
    AwsCredentials credentials(std::move(settings.access_key), std::move(settings.secret));
    return S3StorageAdaptor(std::move(settings.bucket), std::move(settings.region), std::move(credentials),
                            std::move(settings.endpoint), build_http_client(settings.stall_time));
}

S3StorageAdaptor::S3StorageAdaptor(std::string bucket, std::string region, AwsCredentials credentials,
                                   std::optional<std::string> endpoint, foundation::http::Client client)
    : bucket_(std::move(bucket)),
      region_(std::move(region)),
      credentials_(std::move(credentials)),
      endpoint_(std::move(endpoint)),
      client_(std::move(client)) {}

std::expected<std::string, std::string> s3_request_url(std::string_view bucket, std::string_view region,
                                                       const std::optional<std::string>& endpoint,
                                                       const std::optional<std::string>& key) {
    using foundation::url::percent_encode;
    const std::string object_path = key ? "/" + percent_encode(*key, true) : std::string();
    if (bucket.empty()) return std::unexpected(std::string("empty bucket name"));
    if (endpoint) {
        const auto base = foundation::url::Url::parse(*endpoint);
        if (!base) return std::unexpected("invalid endpoint: " + base.error());
        if ((base->scheme() != "http" && base->scheme() != "https") || base->query() || base->fragment() ||
            (!base->path().empty() && base->path() != "/")) {
            return std::unexpected(std::string("endpoint must be an http or https URL without a path"));
        }
        return fmt::format("{}://{}/{}{}", base->scheme(), base->authority(), percent_encode(bucket),
                           object_path);
    }
    if (!valid_region(region)) return std::unexpected(std::string("invalid region"));
    if (virtual_host_bucket(bucket)) {
        return fmt::format("https://{}.s3.{}.amazonaws.com{}", bucket, region, key ? object_path : "/");
    }
    return fmt::format("https://s3.{}.amazonaws.com/{}{}", region, percent_encode(bucket), object_path);
}

std::expected<std::string, S3Failure> S3StorageAdaptor::url_for(const std::optional<std::string>& key) const {
    auto url = s3_request_url(bucket_, region_, endpoint_, key);
    if (!url) return std::unexpected(S3Failure{S3FailureKind::Construction, std::move(url.error())});
    return std::move(*url);
}

std::expected<Response, S3Failure> S3StorageAdaptor::send(Method method, std::string url, Bytes body,
                                                          std::size_t max_answer_bytes) const {
    foundation::http::Request request{method, std::move(url), {}, std::move(body)};
    if (auto signed_ok = sign_request(request, credentials_, region_, "s3", std::chrono::system_clock::now());
        !signed_ok) {
        return std::unexpected(S3Failure{S3FailureKind::Construction, signed_ok.error()});
    }
    auto response = client_.send(request, max_answer_bytes);
    if (!response) return std::unexpected(from_transport(response.error()));
    return std::move(*response);
}

Result<void> S3StorageAdaptor::put(const ObjectKey& key, Bytes data) {
    if (auto checked = ports::check_object_key(key); !checked) return checked;
    const auto url = url_for(key.as_str());
    if (!url) return fail(fail_with(url.error()));
    const auto response = send(Method::Put, *url, std::move(data));
    if (!response) return fail(fail_with(response.error()));
    if (!is_success(response->status)) return fail(fail_with(service_failure(*response)));
    return {};
}

Result<Bytes> S3StorageAdaptor::get(const ObjectKey& key) {
    if (auto checked = ports::check_object_key(key); !checked) return fail(checked.error());
    const auto url = url_for(key.as_str());
    if (!url) return fail(fail_with(url.error()));
    // Nothing larger than a sealed chunk can be one; an endless answer stops there.
    auto response = send(Method::Get, *url, {}, ports::kMaxObjectBytes);
    if (!response) {
        if (response.error().answer_started) {
            // The object's body could not be read: transient, and not one of the logged request failures.
            return fail(
                S3BackendError(S3BackendError::Kind::Transient,
                               ErrorSource{"s3", "failed to read object body: " + response.error().detail})
                    .to_app_error());
        }
        return fail(fail_with(response.error()));
    }
    if (!is_success(response->status)) return fail(fail_with(service_failure(*response)));
    return std::move(response->body);
}

Result<void> S3StorageAdaptor::delete_(const ObjectKey& key) {
    if (auto checked = ports::check_object_key(key); !checked) return checked;
    const auto url = url_for(key.as_str());
    if (!url) return fail(fail_with(url.error()));
    const auto response = send(Method::Delete, *url);
    if (!response) return fail(fail_with(response.error()));
    if (!is_success(response->status)) return fail(fail_with(service_failure(*response)));
    return {};
}

Result<std::vector<ObjectKey>> S3StorageAdaptor::list(const ObjectKey& prefix) {
    if (auto checked = ports::check_object_prefix(prefix); !checked) return fail(checked.error());
    const auto bucket_url = url_for(std::nullopt);
    if (!bucket_url) return fail(fail_with(bucket_url.error()));

    std::vector<ObjectKey> keys;
    std::optional<std::string> token;
    std::set<std::string> tokens_seen;
    while (true) {
        std::string url = fmt::format("{}?list-type=2&prefix={}", *bucket_url,
                                      foundation::url::percent_encode(prefix.as_str()));
        if (token) url += "&continuation-token=" + foundation::url::percent_encode(*token);
        const auto response = send(Method::Get, url);
        if (!response) return fail(fail_with(response.error()));
        if (!is_success(response->status)) return fail(fail_with(service_failure(*response)));

        auto page = read_s3_list_page(response->body);
        if (!page) {
            return fail(fail_with(S3Failure{S3FailureKind::Response, "unreadable ListObjectsV2 answer"}));
        }
        for (auto& key : page->keys) keys.emplace_back(std::move(key));
        if (!page->truncated) break;
        std::string next = std::move(page->next_token);
        // A truncated answer must move the listing on; anything else would loop for ever.
        if (next.empty() || !tokens_seen.insert(next).second) {
            return fail(fail_with(
                S3Failure{S3FailureKind::Response, "truncated listing without a new continuation token"}));
        }
        token = std::move(next);
    }
    return keys;
}

Result<bool> S3StorageAdaptor::exists(const ObjectKey& key) {
    if (auto checked = ports::check_object_key(key); !checked) return fail(checked.error());
    const auto url = url_for(key.as_str());
    if (!url) return fail(fail_with(url.error()));
    const auto response = send(Method::Head, *url);
    if (!response) return fail(fail_with(response.error()));
    if (response->status == 404) return false;
    if (!is_success(response->status)) return fail(fail_with(service_failure(*response)));
    return true;
}

}  // namespace quillmere_core::adapters::storage
