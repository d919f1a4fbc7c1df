// The record codec over text from the service and from files: a few records of each shape (plain
// records with nested lists, the hand-read service error, the tagged storage settings that hold
// secrets). What reads must write back to text that reads as the same value; the storage settings'
// error texts must never quote one of the input's string values.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api_types/error.hpp"
#include "api_types/remote_storage.hpp"
#include "api_types/restore_file_info.hpp"
#include "api_types/restore_job.hpp"
#include "foundation/json/codec.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

namespace json = foundation::json;

template <class T>
void round_trip(std::string_view input) {
    auto read = json::from_json_text<T>(input);
    if (!read) return;
    const std::string written = json::to_json_text(*read);
    auto again = json::from_json_text<T>(written);
    fuzz::check(again.has_value(), "a written record does not read back");
    fuzz::check(*again == *read, "a written record reads back as another value");
}

// Every string value in the document, at any depth (object keys are names, not values).
void string_values(const nlohmann::json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_structured()) {
        for (const auto& element : value) string_values(element, out);
    }
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

void storage_settings_never_quote_values(std::string_view input) {
    auto read = api_types::remote_storage::read_remote_storage_config(input);
    if (read) return;
    const std::string& message = read.error().message;
    auto document = nlohmann::json::parse(input, nullptr, false);
    if (document.is_discarded()) return;
    std::vector<std::string> values;
    string_values(document, values);
    for (const auto& value : values) {
        // Short values and plain names (which may be a field's or variant's own name, or words of the
        // error text itself) cannot be told apart from the text around them.
        if (value.size() < 6 || std::all_of(value.begin(), value.end(), is_name_char)) continue;
        if (message.find(value) != std::string::npos) {
            std::fprintf(stderr, "error text: %s\nvalue: %s\n", message.c_str(), value.c_str());
            fuzz::fail("a storage settings error quotes a value");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    round_trip<api_types::restore_file_info::GetFileVersionChunksResponse>(input);
    round_trip<api_types::restore_job::RestoreDestination>(input);
    round_trip<api_types::remote_storage::RemoteStorageConfig>(input);
    // Read only: the client never writes a service error.
    (void)json::from_json_text<api_types::error::ApiError>(input);
    storage_settings_never_quote_values(input);
    return 0;
}
