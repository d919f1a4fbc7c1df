#pragma once

#include <string>
#include <string_view>

#include "core/domain/dek.hpp"
#include "core/domain/derived_keys.hpp"
#include "shell/dispatcher/command_table.hpp"
#include "shell/state/app_state.hpp"

// The account and key commands: signing up and in, e-mail verification, setting up and unlocking the
// encryption with the password, the recovery key or biometrics, and re-protecting the data key.
namespace shell::commands {

inline constexpr std::string_view kAccountTarget = "shell::commands";

// Puts an unlocked data key and its derived keys into the slots, data key first, each under its own
// lock; what they held is wiped as it is dropped. Unlocks that run at once never leave a data key beside
// the derived keys of another.
void fill_key_slots(state::AppState& app, const quillmere_core::domain::Dek& dek,
                    quillmere_core::domain::DerivedKeys keys);

// Overwrites a secret text in place before it is dropped.
void wipe_text(std::string& text);

// Wipes the text it watches when the scope ends, however it ends.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    ~WipeOnExit() { wipe_text(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string& text_;
};

// Registers the account, encryption, recovery-key and biometric commands.
void register_account(dispatcher::CommandTable& table);

// The biometric commands alone; register_account calls it.
void register_biometric(dispatcher::CommandTable& table);

}  // namespace shell::commands
