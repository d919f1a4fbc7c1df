#pragma once

#include <optional>
#include <string>

#include "api_types/remote_storage.hpp"

// The radosgw that scripts/test starts, as the tests see it through the QM_S3_* environment variables.
namespace quillmere_testing {

struct S3Peer {
    std::string endpoint;  // what the storage factory is pointed at instead of AWS
    api_types::remote_storage::S3Credentials credentials;  // of a bucket made for the caller alone
};

// A fresh bucket named `prefix` followed by a UUID; empty when the variables are absent (the test binary
// was run outside scripts/test). A bucket that could not be made fails the calling test.
std::optional<S3Peer> s3_peer_with_fresh_bucket(const std::string& prefix);

}  // namespace quillmere_testing
