#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/json/node.hpp"

// JSON text read into nlohmann's own tree, for values kept or passed on whole (store files, the page's
// arguments) rather than read into records.
namespace foundation::json {

// One value; a key given twice keeps its last value; nesting deeper than max_depth is refused, as copying
// and writing such a tree recurse. The error says what failed and never quotes the text.
Result<nlohmann::json> parse_value(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_value(std::string_view text);

}  // namespace foundation::json
