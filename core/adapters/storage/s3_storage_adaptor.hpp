#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapters/storage/s3_sigv4.hpp"
#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"
#include "foundation/http/http.hpp"
#include "foundation/url/url.hpp"

namespace quillmere_core::adapters::storage {

using ports::ObjectKey;

inline constexpr std::string_view kS3Target = "quillmere_core::adapters::s3_storage_adaptor";

// What the adaptor is built from. The first four fields carry the names of the S3 credential record,
// so that the factory copies them one to one. Holds a secret: never log or print it.
struct S3AdaptorSettings {
    std::string access_key;
    std::string secret;
    std::string region;
    std::string bucket;
    // Another S3 service in place of AWS ("http://127.0.0.1:9000"): the bucket then goes into the path.
    // Absent: AWS's endpoint for the region.
    std::optional<std::string> endpoint;
    // A request is abandoned once less than one byte a second moved over this long (see
    // foundation::http::ClientSettings); a test shortens it.
    std::chrono::seconds stall_time{60};
};

// How one S3 request failed, with its short description.
enum class S3FailureKind {
    Construction,  // "failed to construct request"
    Timeout,       // "request has timed out"
    Dispatch,      // "dispatch failure"
    Response,      // "response error"
    Service,       // "service error"
};
std::string_view short_description(S3FailureKind kind);

struct S3Failure {
    S3FailureKind kind;
    std::string detail;           // the underlying error's text: curl's, or S3's status, code and message
    bool answer_started = false;  // the failure came while reading an answer that had begun
};

class S3BackendError {
  public:
    enum class Kind { Transient, Unexpected };

    S3BackendError(Kind kind, std::optional<ErrorSource> source) : kind_(kind), source_(std::move(source)) {}
    Kind kind() const { return kind_; }
    const std::optional<ErrorSource>& source() const { return source_; }

    // Transient: Network "temporary s3 network failure"; Unexpected: Internal "unexpected s3 error".
    AppError to_app_error() &&;

  private:
    Kind kind_;
    std::optional<ErrorSource> source_;
};

// Logs "S3 error: {short description}" at ERROR, then classifies: a service error is Unexpected,
// everything else Transient. The failure's detail becomes the source.
S3BackendError map_s3_error(S3Failure failure);

// The address of an object (`key` given, as its text) or of the bucket itself. AWS: the bucket as the
// first host label when it can be one, else in the path; an endpoint override: always in the path.
// Fails on a region or endpoint that cannot make a sound URL.
std::expected<std::string, std::string> s3_request_url(std::string_view bucket, std::string_view region,
                                                       const std::optional<std::string>& endpoint,
                                                       const std::optional<std::string>& key);

// What an S3 error answer's body says: " {Code}: {Message}", either part left out when the body does
// not hold it (or is not XML); empty for neither.
std::string read_s3_error_body(std::span<const std::uint8_t> body);

// One page of a ListObjectsV2 answer: its keys in order, and the continuation token when it is
// truncated (empty when a truncated answer names none). Nothing when the body is not such an answer.
struct S3ListPage {
    std::vector<std::string> keys;
    bool truncated = false;
    std::string next_token;
};
std::optional<S3ListPage> read_s3_list_page(std::span<const std::uint8_t> body);

// The StoragePort of one S3 bucket. Immutable after construction; safe to use from several threads.
class S3StorageAdaptor : public ports::StoragePort {
  public:
    // Makes no request and never fails: wrong settings show at the first request.
    static Result<S3StorageAdaptor> create(S3AdaptorSettings settings);

    Result<void> put(const ObjectKey& key, std::vector<std::uint8_t> data) override;
    Result<std::vector<std::uint8_t>> get(const ObjectKey& key) override;
    Result<void> delete_(const ObjectKey& key) override;
    // Every key below the prefix, following continuation tokens until the listing is complete.
    Result<std::vector<ObjectKey>> list(const ObjectKey& prefix) override;
    // HeadObject; a 404 answer is false.
    Result<bool> exists(const ObjectKey& key) override;
    bool concurrent() const override { return true; }

    const std::string& bucket() const { return bucket_; }

  private:
    S3StorageAdaptor(std::string bucket, std::string region, AwsCredentials credentials,
                     std::optional<std::string> endpoint, foundation::http::Client client);

    std::expected<std::string, S3Failure> url_for(const std::optional<std::string>& key) const;
    // Signs and sends; only transport failures are errors here. An answer body above
    // `max_answer_bytes` is a transport failure.
    std::expected<foundation::http::Response, S3Failure> send(
        foundation::http::Method method, std::string url, std::vector<std::uint8_t> body = {},
        std::size_t max_answer_bytes = foundation::http::kDefaultMaxResponseBytes) const;

    std::string bucket_;
    std::string region_;
    AwsCredentials credentials_;
    std::optional<std::string> endpoint_;
    foundation::http::Client client_;
};

}  // namespace quillmere_core::adapters::storage
