#pragma once

#include "shell/platform/keychain.hpp"

// The keychain over the desktop's Secret Service (libsecret, on the session bus). Linux has no biometric
// authentication, so the status says so; items live in the user's default collection, which the
// Secret Service releases only while it is unlocked and asks the user to unlock when it is not.
namespace shell::platform {

class SecretServiceKeychain final : public Keychain {
  public:
    std::expected<BiometryStatus, std::string> status() override;
    std::expected<void, std::string> store(std::string_view domain, std::string_view name,
                                           const foundation::SecretBytes& data) override;
    // `reason` has no place here: the Secret Service shows its own unlock prompt when one is needed.
    std::expected<foundation::SecretBytes, std::string> read(std::string_view domain, std::string_view name,
                                                             std::string_view reason) override;
    std::expected<void, std::string> remove(std::string_view domain, std::string_view name) override;
};

}  // namespace shell::platform
