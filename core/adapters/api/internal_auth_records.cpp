/*
 * Converts LoginResponse to and from JSON by hand, because a missing role is allowed but a null
 * one is not. Reading first screens the node, then decodes it into a private form with an optional
 * role, and finally copies that into the public record with the default filled in. Writing works
 * directly from the public record.
 */
#include "core/adapters/api/internal_auth_records.hpp"

namespace {

using quillmere_core::adapters::api::internal::LoginResponse;
using quillmere_core::adapters::api::internal::UserRole;

// The declared form, with `role` optional; null is refused before this reader runs.
struct LoginResponseForm {
    std::string access_token;
    std::string refresh_token;
    foundation::Uuid user_id;
    std::string name;
    std::string email;
    // Optional so that an absent role can be told apart from a given one; the default is applied
    // later, in the codec's read.
    std::optional<UserRole> role;
    bool encryption_setup_required = false;
};
QM_JSON_RECORD(LoginResponseForm, QM_FIELD(access_token), QM_FIELD(refresh_token), QM_FIELD(user_id),
               QM_FIELD(name), QM_FIELD(email), QM_FIELD(role), QM_FIELD(encryption_setup_required))

}  // namespace

namespace foundation::json {

Result<LoginResponse> Codec<LoginResponse>::read(const Node& n) {
    if (n.is_object()) {
        // Scans every member without stopping at the first role, so a null role is refused even
        // when a valid role member comes before it.
        for (const Member& m : n.as_object()) {
            if (m.key == "role" && m.value.is_null()) {
                // Runs the role codec on the null to pass on its own error; the fixed message
                // below covers the case where that codec accepts null.
                auto refused = Codec<UserRole>::read(m.value);
                if (!refused) return std::unexpected(refused.error());
                return fail("invalid type: null, expected enum UserRole");
            }
        }
    } else if (!n.is_array()) {
        // Arrays pass on to the form's reader, but a string or number ends here, with an error
        // naming LoginResponse and not the helper form.
        return std::unexpected(invalid_type(n, "struct LoginResponse"));
    }
    auto form = Codec<LoginResponseForm>::read(n);
    if (!form) return std::unexpected(form.error());
    LoginResponse out;
    out.access_token = std::move(form->access_token);
    out.refresh_token = std::move(form->refresh_token);
    out.user_id = form->user_id;
    out.name = std::move(form->name);
    out.email = std::move(form->email);
    // An object without role thus reads as UserRole::User, while a role that is present keeps its
    // decoded value.
    out.role = form->role.value_or(UserRole::User);
    out.encryption_setup_required = form->encryption_setup_required;
    return out;
}

nlohmann::ordered_json Codec<LoginResponse>::write(const LoginResponse& v) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the output. The role is written even when read had filled it in by default.
    auto out = nlohmann::ordered_json::object();
    out["access_token"] = v.access_token;
    out["refresh_token"] = v.refresh_token;
    out["user_id"] = v.user_id.to_string();
    out["name"] = v.name;
    out["email"] = v.email;
    out["role"] = Codec<UserRole>::write(v.role);
    out["encryption_setup_required"] = v.encryption_setup_required;
    return out;
}

}  // namespace foundation::json
