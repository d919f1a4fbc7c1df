/*
 * Turns a parsed JSON node into a tray entry in two passes. The node's shape first yields pointers
 * to the two values, and only then are the values decoded, so both accepted forms share one
 * decoding path. The first fault found ends the read.
 */
#include "shell/models/tray_config_item.hpp"

namespace foundation::json {

Result<shell::models::TrayConfigItem> Codec<shell::models::TrayConfigItem>::read(const Node& n) {
    const Node* id = nullptr;
    const Node* name = nullptr;
    if (n.is_object()) {
        // Arguments arrive parsed, so a key given twice already holds its last value.
        for (const Member& m : n.as_object()) {
            if (m.key == "id") id = &m.value;
            if (m.key == "name") name = &m.value;
        }
    } else if (n.is_array()) {
        const Node::Array& elements = n.as_array();
        if (elements.size() < 2)
            return std::unexpected(invalid_length(elements.size(), struct_length_text("TrayConfigItem", 2)));
        id = &elements[0];
        name = &elements[1];
    } else {
        return std::unexpected(invalid_type(n, "struct TrayConfigItem"));
    }
    shell::models::TrayConfigItem out;
    if (id) {
        auto r = Codec<Uuid>::read(*id);
        if (!r) return std::unexpected(r.error());
        out.id = *r;
    }
    if (name) {
        auto r = Codec<std::string>::read(*name);
        if (!r) return std::unexpected(r.error());
        out.name = std::move(*r);
    }
    if (!id) return std::unexpected(missing_field("id"));
    if (!name) return std::unexpected(missing_field("name"));
    // Surplus elements are judged after the two values have been decoded, so [1,"Docs",3] fails on
    // the integer 1 and not on its length of 3.
    if (n.is_array() && n.as_array().size() > 2)
        return std::unexpected(invalid_length(n.as_array().size(), too_many_elements));
    return out;
}

}  // namespace foundation::json
