/*
 * Describes the requests and responses for verifying an e-mail address and for sending the code
 * again. Each record reads and writes JSON through its macro, and the one that holds the code also
 * has a printable form that leaves it out.
 */
#pragma once

#include <ostream>
#include <string>

#include "foundation/json/codec.hpp"

// E-mail address verification. The code the service mails is a secret: never shown.
namespace api_types::email_verification {

struct VerifyEmailRequest {
    std::string email;
    std::string code;  // secret

    // Shows the address in quotes and "<redacted>" for the code; the stream operator prints the
    // same text.
    std::string debug() const;

    bool operator==(const VerifyEmailRequest&) const = default;
};

// The JSON form does carry the code, since the service needs it.
QM_JSON_RECORD(VerifyEmailRequest, QM_FIELD(email), QM_FIELD(code))

std::ostream& operator<<(std::ostream& out, const VerifyEmailRequest& request);

struct VerifyEmailResponse {
    std::string message;
    // The default applies to values built in code; JSON without this key is refused.
    bool verified = false;

    bool operator==(const VerifyEmailResponse&) const = default;
};

QM_JSON_RECORD(VerifyEmailResponse, QM_FIELD(message), QM_FIELD(verified))

struct ResendVerificationRequest {
    std::string email;

    bool operator==(const ResendVerificationRequest&) const = default;
};

QM_JSON_RECORD(ResendVerificationRequest, QM_FIELD(email))

struct ResendVerificationResponse {
    std::string message;

    bool operator==(const ResendVerificationResponse&) const = default;
};

QM_JSON_RECORD(ResendVerificationResponse, QM_FIELD(message))

}  // namespace api_types::email_verification
