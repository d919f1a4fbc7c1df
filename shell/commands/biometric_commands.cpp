/*
 * Answers the five biometric commands on top of two separate places: the keychain, which holds a
 * random 32-byte key as Base64 text, and a key-value store, which holds the data key encrypted
 * with that random key plus an on/off flag. Enabling needs an unlocked data key and writes the
 * keychain item first, then the record and the flag. Unlocking reads the two back in the same
 * order, decrypts the data key, derives the other keys from it and fills the key slots of the
 * application state. Neither place alone is enough to recover the data key.
 */
#include <openssl/crypto.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/domain/dek.hpp"
#include "core/domain/derived_keys.hpp"
#include "core/model/base.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"
#include "foundation/random/random.hpp"
#include "foundation/secret/secret_bytes.hpp"
#include "shell/app_handle.hpp"
#include "shell/commands/account_commands.hpp"
#include "shell/dispatcher/commands.hpp"
#include "shell/models/results.hpp"

// Biometric unlock: the data key wrapped under a random key that only the desktop's secret store
// releases, once the user has proved presence. Nothing here reaches the service.
namespace shell::commands {

namespace {

namespace log = foundation::log;
using error::CommandError;
using error::CommandResult;
using quillmere_core::domain::Dek;
using quillmere_core::domain::DerivedKeys;
using quillmere_core::model::EncryptedData;

// Enabling, disabling and unlocking all find their data by these names. Changing one of them cuts
// off what earlier runs have saved: the item or record stays where it is and unlocking fails until
// the feature is enabled again.
constexpr std::string_view kDomain = "app.quillmere.biometric";
constexpr std::string_view kItemName = "biometric_key";
constexpr std::string_view kStore = "biometric.json";
constexpr std::string_view kWrappedKey = "biometric_dek";
constexpr std::string_view kEnabled = "biometric_enabled";
constexpr std::string_view kPromptReason = "Unlock your Quillmere encryption";
constexpr std::string_view kNoKeychain = "no keychain service";
constexpr std::string_view kNoStores = "no key-value store service";
constexpr std::string_view kNoPresenceCheck = "biometric authentication is not available on this computer";

std::unexpected<CommandError> failed(std::string text) {
    return std::unexpected(CommandError::from(std::move(text)));
}

// The error stays a bare text so that each caller decides what a missing store means: enabling and
// unlocking put their own prefix before it, the enabled query answers false, and disabling skips
// the step.
std::expected<std::shared_ptr<store::KeyValueStore>, std::string> open_store(const AppHandle& handle) {
    store::Stores* stores = handle.services().stores;
    if (!stores) return std::unexpected(std::string(kNoStores));
    return stores->open(kStore);
}

// The bytes of a Base64 text, kept in a wiped buffer from the start.
foundation::SecretBytes text_bytes(const std::string& text) {
    return foundation::SecretBytes(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Where the platform has no biometric check its secret store hands an item back without asking anyone,
// so nothing is stored or released there: the key would be one the user never authenticates for.
std::expected<platform::Keychain*, std::string> keychain_with_presence_check(const AppHandle& handle) {
    platform::Keychain* keychain = handle.services().keychain;
    if (!keychain) return std::unexpected(std::string(kNoKeychain));
    // A status query that fails keeps its own error text, apart from a query that succeeds and
    // reports no biometric check.
    auto status = keychain->status();
    if (!status) return std::unexpected(std::move(status.error()));
    if (!status->is_available) return std::unexpected(std::string(kNoPresenceCheck));
    return keychain;
}

// A computer without a biometric check is a successful answer with `is_available` false. The
// command fails when there is no keychain service or when the status query itself fails.
CommandResult<models::BiometricStatusResponse> is_biometric_available(AppHandle& handle) {
    log::Span span(kAccountTarget, "is_biometric_available");
    platform::Keychain* keychain = handle.services().keychain;
    auto status = keychain
                      ? keychain->status()
                      : std::expected<platform::BiometryStatus, std::string>(std::unexpected(kNoKeychain));
    if (!status) return failed(fmt::format("Biometry status check failed: {}", status.error()));
    return models::BiometricStatusResponse{status->is_available,
                                           std::string(platform::biometry_type_text(status->type))};
}

// Never fails: a store that cannot be opened, a missing flag and a flag that is not a boolean all
// read as false. It looks at the flag alone, not at the keychain item or the wrapped key.
CommandResult<bool> is_biometric_enabled(AppHandle& handle) {
    log::Span span(kAccountTarget, "is_biometric_enabled");
    auto opened = open_store(handle);
    if (!opened) return false;
    auto value = (*opened)->get(kEnabled);
    return value && value->is_boolean() && value->get<bool>();
}

// Nothing is written until the data key has been wrapped, so a failure up to that point leaves an
// earlier setup as it was.
CommandResult<void> enable_biometric_unlock(state::AppState& app, AppHandle& handle) {
    log::Span span(kAccountTarget, "enable_biometric_unlock");
    auto data_key = app.data_key->get();
    if (!data_key) return failed("Encryption not unlocked.");
    const Dek dek(std::move(*data_key));
    auto keychain = keychain_with_presence_check(handle);
    if (!keychain)
        return failed(fmt::format("Failed to store biometric key in keychain: {}", keychain.error()));

    // A fresh key is drawn on every enabling, and the record below is wrapped under this one, so
    // item and record belong together as a pair. The size must match the length check in
    // `biometric_unlock`.
    foundation::SecretArray<32> biometric_key;
    if (auto drawn = foundation::random::fill(biometric_key.mutable_bytes()); !drawn)
        return failed(fmt::format("Failed to generate biometric key: {}", drawn.error()));
    auto wrapped = dek.encrypt_dek_with_raw_key(biometric_key.bytes());
    if (!wrapped)
        return failed(
            fmt::format("Failed to encrypt DEK with biometric key: {}", wrapped.error().to_string()));

    // The item is stored as text: 32 key bytes become 44 Base64 characters. The ordinary string is
    // wiped as soon as its bytes are in `item`, which therefore has to be built first.
    std::string encoded = foundation::encoding::base64_encode(biometric_key.bytes());
    const foundation::SecretBytes item = text_bytes(encoded);
    wipe_text(encoded);
    auto stored = (*keychain)->store(kDomain, kItemName, item);
    if (!stored) return failed(fmt::format("Failed to store biometric key in keychain: {}", stored.error()));

    // The record goes in as text inside a string value, as it is read back.
    const std::string record = foundation::json::to_json_text(*wrapped);
    auto opened = open_store(handle);
    if (!opened) return failed(fmt::format("Failed to open biometric store: {}", opened.error()));
    (*opened)->set(std::string(kWrappedKey), record);
    (*opened)->set(std::string(kEnabled), true);
    // `set` is called for both values before this single save, so the record and its flag are
    // written out together.
    if (auto saved = (*opened)->save(); !saved)
        return failed(fmt::format("Failed to save biometric store: {}", saved.error()));
    log::info(kAccountTarget, "Biometric unlock enabled");
    return {};
}

// Needs no unlocked key and leaves the key slots alone, so a session that is already unlocked
// stays so. The flag is set to false rather than removed, and the command reports success whatever
// the steps answered.
CommandResult<void> disable_biometric_unlock(AppHandle& handle) {
    log::Span span(kAccountTarget, "disable_biometric_unlock");
    // Each step is best effort: an absent item or store simply means there is less to switch off.
    if (platform::Keychain* keychain = handle.services().keychain) (void)keychain->remove(kDomain, kItemName);
    if (auto opened = open_store(handle)) {
        (*opened)->remove(kWrappedKey);
        (*opened)->set(std::string(kEnabled), false);
        (void)(*opened)->save();
    }
    log::info(kAccountTarget, "Biometric unlock disabled");
    return {};
}

CommandResult<void> biometric_unlock(state::AppState& app, AppHandle& handle) {
    log::Span span(kAccountTarget, "biometric_unlock");
    auto keychain = keychain_with_presence_check(handle);
    // A refused presence check is carried over as if the read had failed, so both cases leave
    // through the one error line below.
    auto item = keychain
                    ? (*keychain)->read(kDomain, kItemName, kPromptReason)
                    : std::expected<foundation::SecretBytes, std::string>(std::unexpected(keychain.error()));
    if (!item) return failed(fmt::format("Biometric authentication failed: {}", item.error()));

    auto decoded = foundation::encoding::base64_decode(
        std::string_view(reinterpret_cast<const char*>(item->data()), item->size()));
    if (!decoded) return failed(fmt::format("Invalid biometric key encoding: {}", decoded.error()));
    // The key must be taken over before the decoded buffer is cleansed. OPENSSL_cleanse is used
    // because a plain memset on a buffer about to be freed may be optimized away.
    const foundation::SecretBytes biometric_key(*decoded);
    OPENSSL_cleanse(decoded->data(), decoded->size());
    // Valid Base64 can still hold the wrong number of bytes, so the length is checked before the
    // bytes are used as a key.
    if (biometric_key.size() != 32) return failed("Invalid biometric key length.");

    auto opened = open_store(handle);
    if (!opened) return failed(fmt::format("Failed to open biometric store: {}", opened.error()));
    auto blob = (*opened)->get(kWrappedKey);
    // The record was saved as JSON text inside a string, so another value type is treated like a
    // missing one. After disabling it is absent.
    if (!blob || !blob->is_string()) return failed("No biometric DEK blob found in local store.");
    auto wrapped = foundation::json::from_json_text<EncryptedData>(blob->get_ref<const std::string&>());
    if (!wrapped)
        return failed(fmt::format("Failed to parse encrypted DEK blob: {}", wrapped.error().to_string()));

    auto dek = Dek::decrypt_dek_with_raw_key(biometric_key.bytes(), *wrapped);
    if (!dek)
        return failed(fmt::format("Failed to decrypt DEK with biometric key: {}", dek.error().to_string()));
    // Derivation comes before the slots are touched: if it fails, the application state is left as
    // it was, not filled with a data key that lacks its derived keys.
    auto keys = DerivedKeys::derive(*dek);
    if (!keys) return std::unexpected(CommandError::from(std::move(keys.error())));
    fill_key_slots(app, *dek, std::move(*keys));
    log::info(kAccountTarget, "DEK unlocked via biometric authentication");
    return {};
}

}  // namespace

void register_biometric(dispatcher::CommandTable& table) {
    table.set_body(ipc::is_biometric_available, is_biometric_available);
    table.set_body(ipc::is_biometric_enabled, is_biometric_enabled);
    table.set_body(ipc::enable_biometric_unlock, enable_biometric_unlock);
    table.set_body(ipc::disable_biometric_unlock, disable_biometric_unlock);
    table.set_body(ipc::biometric_unlock, biometric_unlock);
}

}  // namespace shell::commands
