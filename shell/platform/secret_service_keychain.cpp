/*
 * Keeps secrets in the desktop's Secret Service through libsecret's blocking calls, each item
 * keyed by a service and an account string. Storing, reading and removing share one schema and
 * pass the same two attributes, so what is stored under a pair is found again under that pair. The
 * class holds no state between calls. Failures come back as text, taken from the GError or, when
 * nothing matched, from a fixed message.
 */
#include "shell/platform/secret_service_keychain.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include <fmt/format.h>

namespace shell::platform {

namespace {

// Items are found by the two attributes the interface names them with.
const SecretSchema* schema() {
    // Static because its address is handed out; the null name ends the attribute list.
    static const SecretSchema value = {"app.quillmere.Keychain",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

// Drops one reference; unique_ptr skips this for null, which a lookup without a match returns.
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using OwnedValue = std::unique_ptr<SecretValue, SecretValueUnref>;

// Takes over the error and frees it, so the text is copied out first and the caller must not use
// the pointer afterwards.
std::string take_message(GError* error) {
    if (!error) return "unknown error";
    std::string text = error->message ? error->message : "unknown error";
    g_error_free(error);
    return text;
}

constexpr const char* kNoItem = "The specified item could not be found in the keychain";

}  // namespace

std::expected<BiometryStatus, std::string> SecretServiceKeychain::status() {
    return BiometryStatus{false, BiometryType::None, std::nullopt, std::nullopt};
}

std::expected<void, std::string> SecretServiceKeychain::store(std::string_view domain, std::string_view name,
                                                              const foundation::SecretBytes& data) {
    // A string_view need not end in a zero, which the C calls below rely on, so both are copied.
    const std::string service(domain), account(name);
    // Domain "app.quillmere.test" and name "key" give "app.quillmere.test (key)"; lookups go by
    // the attributes, not by this label.
    const std::string label = fmt::format("{} ({})", service, account);
    // libsecret copies the data into its own non-pageable memory and wipes it when released.
    OwnedValue value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                      static_cast<gssize>(data.size()), "application/octet-stream"));
    GError* error = nullptr;
    // An item with the same attributes is replaced. The closing nullptr ends the variable list of
    // name and value pairs.
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error, "service",
        service.c_str(), "account", account.c_str(), nullptr);
    if (!stored) return std::unexpected(take_message(error));
    return {};
}

std::expected<foundation::SecretBytes, std::string> SecretServiceKeychain::read(std::string_view domain,
                                                                                std::string_view name,
                                                                                std::string_view) {
    const std::string service(domain), account(name);
    GError* error = nullptr;
    OwnedValue value(secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                        "account", account.c_str(), nullptr));
    // The error is checked first: a null value without an error means that no item matched.
    if (error) return std::unexpected(take_message(error));
    if (!value) return std::unexpected(std::string(kNoItem));
    gsize size = 0;
    // The size comes back separately, so data containing zero bytes keeps its full length. The
    // bytes belong to `value`, which lives until the result is built.
    const gchar* bytes = secret_value_get(value.get(), &size);
    return foundation::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes), size));
}

std::expected<void, std::string> SecretServiceKeychain::remove(std::string_view domain,
                                                               std::string_view name) {
    const std::string service(domain), account(name);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                        "account", account.c_str(), nullptr);
    // FALSE stands for a failure as well as for no match, so the error has to tell them apart.
    if (error) return std::unexpected(take_message(error));
    if (!removed) return std::unexpected(std::string(kNoItem));
    return {};
}

}  // namespace shell::platform
