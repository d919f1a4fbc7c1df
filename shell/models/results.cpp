/*
 * Turns the outcome of a device search into a JSON object tagged with the name of the alternative
 * held, followed by that alternative's member if it has one.
 */
#include "shell/models/results.hpp"

#include <array>

namespace shell::models {

// index() picks the name, so the array must keep the order of the variant's alternatives: index 1
// gives "MultipleFound".
std::string_view DeviceResolutionResult::type_name() const {
    static constexpr std::array<std::string_view, 3> names = {"Resolved", "MultipleFound", "NoneFound"};
    return names[index()];
}

}  // namespace shell::models

namespace foundation::json {

nlohmann::ordered_json Codec<shell::models::DeviceResolutionResult>::write(
    const shell::models::DeviceResolutionResult& result) {
    auto out = nlohmann::ordered_json::object();
    // Set first because ordered_json writes members in insertion order.
    out["type"] = std::string(result.type_name());
    if (const auto* one = std::get_if<shell::models::Resolved>(&result)) {
        out["device"] = to_json_value(one->device);
    } else if (const auto* many = std::get_if<shell::models::MultipleFound>(&result)) {
        out["devices"] = to_json_value(many->devices);
    }
    return out;
}

}  // namespace foundation::json
