/*
 * Checks the reader of a tray entry with a table of JSON texts, each paired with the value it must
 * give or the exact error text, and then with one malformed UUID on its own. Several rows hold two
 * faults at once; they fix which of the two is reported.
 */
#include "shell/models/tray_config_item.hpp"

#include "api_types/reading_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace shell::models {
namespace {

constexpr const char* id_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(TrayConfigItem, ReadsBothFormsAndReportsTheFirstFaultIdBeforeName) {
    // The rows spell this UUID plainly, in braces with capitals and with a urn prefix; the three
    // spellings must compare equal to this one value.
    const auto id = *foundation::json::parse_uuid_text(id_text);
    using Case = api_types::testing::ReadCase<TrayConfigItem>;
    api_types::testing::expect_reading_table<TrayConfigItem>({
        {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Docs","extra":1})",
         TrayConfigItem{id, "Docs"}, ""},
        {R"({"name":"Docs","id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}"})", TrayConfigItem{id, "Docs"}, ""},
        {R"(["urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","Docs"])", TrayConfigItem{id, "Docs"}, ""},
        Case{R"("Docs")", std::nullopt, R"(invalid type: string "Docs", expected struct TrayConfigItem)"},
        Case{R"({"name":5,"id":7})", std::nullopt, "invalid type: integer `7`, expected a UUID string"},
        Case{R"({"name":5,"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", std::nullopt,
             "invalid type: integer `5`, expected a string"},
        Case{R"({"name":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        Case{R"({})", std::nullopt, "missing field `id`"},
        Case{R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", std::nullopt, "missing field `name`"},
        Case{R"(["67e55044-10b1-426f-9247-bb680e5fe0c8"])", std::nullopt,
             "invalid length 1, expected struct TrayConfigItem with 2 elements"},
        Case{R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","Docs",3])", std::nullopt,
             "invalid length 3, expected fewer elements in array"},
        Case{R"([1,"Docs",3])", std::nullopt, "invalid type: integer `1`, expected a UUID string"},
    });
    // Only the start of this message is compared, so the wording after the prefix may change
    // without breaking the test.
    auto bad = foundation::json::from_json_value<TrayConfigItem>(
        nlohmann::json::parse(R"({"id":"abc","name":"x"})"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("UUID parsing failed: ")) << bad.error().message;
}

}  // namespace
}  // namespace shell::models
