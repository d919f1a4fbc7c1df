/*
 * Reads an S3 server's address and keys from the environment and has a Python helper create a
 * bucket there, named with a random UUID so that tests do not share one. If the endpoint, access
 * key or secret is absent, it returns empty before any command runs.
 */
#include "testing/peers/s3_peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/uuid/uuid.hpp"
#include "testing/fixtures.hpp"

namespace quillmere_testing {

namespace {
const char* env_text(const char* name) {
    // A variable that is set but empty counts as absent.
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}
}  // namespace

std::optional<S3Peer> s3_peer_with_fresh_bucket(const std::string& prefix) {
    const char* endpoint = env_text("QM_S3_ENDPOINT");
    const char* access_key = env_text("QM_S3_ACCESS_KEY");
    const char* secret = env_text("QM_S3_SECRET");
    if (endpoint == nullptr || access_key == nullptr || secret == nullptr) return std::nullopt;
    const char* repo = env_text("QM_SOURCE_DIR");
    const std::string bucket = prefix + foundation::Uuid::new_v4().to_string();
    const std::string helper =
        "python3 " + shell_quote(std::string(repo ? repo : ".") + "/testing/s3_peer.py");
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // the peer is still returned.
    EXPECT_EQ(run_command(helper + " create-bucket " + bucket).exit_code, 0) << "could not create " << bucket;
    return S3Peer{endpoint, {access_key, secret, "us-east-1", bucket}};
}

}  // namespace quillmere_testing
