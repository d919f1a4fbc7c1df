/*
 * Pins the JSON forms of exclusion configurations and of the preview's request and response,
 * together with the label text. One shared configuration holding all three entry kinds feeds the
 * writing, round-trip, view and label checks, so a change to it alters the expectations of two
 * tests. The reading tables run JSON text through the codecs and compare either the value or the
 * full refusal message. Responses are checked mainly in the writing direction, as one complete
 * string.
 */
#include "api_types/exclusions.hpp"

#include <gtest/gtest.h>

#include "api_types/reading_table.hpp"

namespace api_types::backup_config {
namespace {

using api_types::testing::expect_reading_table;
using api_types::testing::read_error;
using foundation::json::from_json_value;
using foundation::json::to_json_text;
using P = BackupExclusionPreset;
using K = BackupExclusionRuleKind;
using Entry = BackupExclusionEntry;

// Fills the rule by position, so the arguments must follow the order of the struct's members.
BackupExclusionRule rule(std::string id, bool enabled, K kind, std::string value) {
    return {std::move(id), enabled, kind, std::move(value)};
}

// Built so that losses show: the presets stand apart and not in enum order, the glob has outer
// spaces, and the disabled r2 has a value made of blanks. A codec that sorted, trimmed or dropped
// entries could not reproduce it.
const BackupExclusionConfig mixed{{Entry::preset(P::OsMetadata),
                                   Entry::custom(rule("r1", true, K::FileExtension, "log")),
                                   Entry::glob(" **/tmp/** "), Entry::preset(P::TemporaryAndCache),
                                   Entry::custom(rule("r2", false, K::PathContains, "  "))}};

// Whole strings are compared, so spacing, key order and entry order all count. An empty
// configuration still writes its entries key, although reading can do without it.
TEST(BackupExclusionConfig, WritesCompactlyKindBeforeData) {
    EXPECT_EQ(to_json_text(BackupExclusionConfig{}), R"({"entries":[]})");
    EXPECT_EQ(to_json_text(mixed),
              R"({"entries":[{"kind":"Preset","data":"OsMetadata"},)"
              R"({"kind":"Custom","data":{"id":"r1","enabled":true,"kind":"FileExtension","value":"log"}},)"
              R"({"kind":"Glob","data":" **/tmp/** "},{"kind":"Preset","data":"TemporaryAndCache"},)"
              R"({"kind":"Custom","data":{"id":"r2","enabled":false,"kind":"PathContains","value":"  "}}]})");
    // What is written reads back to the same configuration: spaces, disabled rules and order kept.
    EXPECT_EQ(foundation::json::from_json_text<BackupExclusionConfig>(to_json_text(mixed)).value(), mixed);
}

// An absent entries key reads as an empty list, but an explicit null is refused, because the
// default covers only a missing key. A rule's members have no such default: leaving out enabled is
// an error and does not fall back to the member's initial false. A preset payload may also be a
// map with one key and a null value, and an entry may be a two-element array. Names match by exact
// case, so osMetadata is unknown.
TEST(BackupExclusionConfig, ReadingTable) {
    const auto dup = rule("same", true, K::FolderName, "node_modules");
    expect_reading_table<BackupExclusionConfig>({
        {R"({})", BackupExclusionConfig{}, ""},
        {R"({"entries":[],"version":2})", BackupExclusionConfig{}, ""},
        {R"({"entries":[{"data":"InstallersAndArchives","kind":"Preset"}]})",
         BackupExclusionConfig{{Entry::preset(P::InstallersAndArchives)}}, ""},
        {R"({"entries":[{"kind":"Glob","data":"*.iso","note":"x"}]})",
         BackupExclusionConfig{{Entry::glob("*.iso")}}, ""},
        {R"({"entries":[{"kind":"Preset","data":{"DeveloperDependencies":null}}]})",
         BackupExclusionConfig{{Entry::preset(P::DeveloperDependencies)}}, ""},
        {R"({"entries":[["Glob","*.tmp"]]})", BackupExclusionConfig{{Entry::glob("*.tmp")}}, ""},
        // two rules with one id are both kept
        {R"({"entries":[{"kind":"Custom","data":{"value":"node_modules","kind":"FolderName","enabled":true,"id":"same"}},)"
         R"({"kind":"Custom","data":{"id":"same","enabled":true,"kind":"FolderName","value":"node_modules"}}]})",
         BackupExclusionConfig{{Entry::custom(dup), Entry::custom(dup)}}, ""},
        // refusals: the whole configuration fails
        {R"({"entries":null})", std::nullopt, "invalid type: null, expected a sequence"},
        {R"({"entries":[{"kind":"Custom","data":{"id":"a","enabled":true,"kind":"FolderName"}}]})",
         std::nullopt, "missing field `value`"},
        {R"({"entries":[{"kind":"Custom","data":{"id":"a","kind":"FolderName","value":"v"}}]})", std::nullopt,
         "missing field `enabled`"},
        {R"({"entries":[{"kind":"Glob"}]})", std::nullopt, "missing field `data`"},
        {R"({"entries":[{"data":"*.x"}]})", std::nullopt, "missing field `kind`"},
        {R"({"entries":[{"kind":"Preset","data":"osMetadata"}]})", std::nullopt,
         "unknown variant `osMetadata`, expected one of `TemporaryAndCache`, `InstallersAndArchives`, "
         "`DeveloperDependencies`, `OsMetadata`"},
        {R"({"entries":[{"kind":"Regex","data":".*"}]})", std::nullopt,
         "unknown variant `Regex`, expected one of `Preset`, `Custom`, `Glob`"},
        {R"({"entries":[{"kind":"Custom","data":{"id":"a","enabled":true,"kind":"Extension","value":"v"}}]})",
         std::nullopt,
         "unknown variant `Extension`, expected one of `FileExtension`, `FolderName`, `FileOrFolderName`, "
         "`PathContains`"},
        {R"({"entries":[{"kind":"Glob","data":7}]})", std::nullopt,
         "invalid type: integer `7`, expected a string"},
        {R"({"entries":[{"kind":"Glob","kind":"Glob","data":"x"}]})", std::nullopt, "duplicate field `kind`"},
        {R"({"entries":["Glob"]})", std::nullopt,
         "invalid type: string \"Glob\", expected adjacently tagged enum BackupExclusionEntry"},
        {R"({"entries":[]} [])", std::nullopt, "trailing characters"},
    });
}

// The views and the label treat disabled rules differently: custom_rules() returns r2, while
// summary_label() leaves it out of the count. The glob keeps its outer spaces in globs().
TEST(BackupExclusionConfig, ViewsAndSummaryLabels) {
    EXPECT_EQ(mixed.presets(), (std::vector<P>{P::OsMetadata, P::TemporaryAndCache}));
    EXPECT_EQ(mixed.custom_rules(),
              (std::vector<BackupExclusionRule>{rule("r1", true, K::FileExtension, "log"),
                                                rule("r2", false, K::PathContains, "  ")}));
    EXPECT_EQ(mixed.globs(), std::vector<std::string>{" **/tmp/** "});

    EXPECT_EQ(display_name(P::TemporaryAndCache), "Temporary and cache files");
    EXPECT_EQ(display_name(P::InstallersAndArchives), "Installers and archives");
    EXPECT_EQ(display_name(P::DeveloperDependencies), "Developer dependency folders");
    EXPECT_EQ(display_name(P::OsMetadata), "OS metadata");

    struct Case {
        BackupExclusionConfig config;
        std::string label;
    };
    // In each row the braces open the case, then its config, then the entries list. The last row
    // shows that a preset entered twice is named twice; the label does not merge duplicates.
    const Case cases[] = {
        {{}, "None"},
        {{{Entry::custom(rule("a", false, K::FolderName, "x"))}}, "None"},
        {{{Entry::glob("*.bak")}}, "1 custom rule"},
        {{{Entry::custom(rule("a", true, K::FolderName, "x"))}}, "1 custom rule"},
        // presets in entry order, then one enabled rule plus one glob; the disabled rule does not count
        {mixed, "OS metadata, Temporary and cache files, 2 custom rules"},
        {{{Entry::preset(P::OsMetadata), Entry::preset(P::OsMetadata)}}, "OS metadata, OS metadata"},
    };
    // Rows carry no name, so the configuration's JSON is printed to show which one failed.
    for (const Case& c : cases) EXPECT_EQ(c.config.summary_label(), c.label) << to_json_text(c.config);
}

// Values are read as sent: "~/Documents" is not expanded and a sample_limit of 0 stays 0. The
// limit 18446744073709551615 is 2^64 - 1, the largest value the field holds. -1 is an integer out
// of range and so an invalid value, whereas 2.5 is an invalid type. An empty exclusions object is
// enough, but the key itself is required.
TEST(PreviewBackupExclusions, RequestReadingAndResponseWriting) {
    expect_reading_table<PreviewBackupExclusionsRequest>({
        {R"({"source_directory":"~/Documents","exclusions":{},"sample_limit":0})",
         PreviewBackupExclusionsRequest{"~/Documents", {}, 0}, ""},
        {R"({"sample_limit":18446744073709551615,"exclusions":{"entries":[{"kind":"Glob","data":"*.o"}]},"source_directory":"/s"})",
         PreviewBackupExclusionsRequest{"/s", {{Entry::glob("*.o")}}, 18446744073709551615ull}, ""},
        {R"({"source_directory":"/s","exclusions":{},"sample_limit":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u64"},
        {R"({"source_directory":"/s","exclusions":{},"sample_limit":2.5})", std::nullopt,
         "invalid type: floating point `2.5`, expected u64"},
        {R"({"source_directory":"/s","sample_limit":1})", std::nullopt, "missing field `exclusions`"},
    });
    // IPC arguments arrive parsed.
    auto parsed = from_json_value<PreviewBackupExclusionsRequest>(
        nlohmann::json::parse(R"({"source_directory":"/s","exclusions":{"entries":[]},"sample_limit":3})"));
    // This input is an already parsed JSON value, so it exercises from_json_value instead of the
    // text reader used by the table above.
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->sample_limit, 3u);

    // The second sample has no matched rule, so that an empty optional is seen to be written as
    // null and not left out.
    const PreviewBackupExclusionsResponse response{
        3,
        2,
        300,
        20,
        {{"a/x.log", 10, "**/*.log"}, {"b/.DS_Store", 10, std::nullopt}},
        {"cannot read c: denied"}};
    EXPECT_EQ(to_json_text(response),
              R"({"included_files":3,"excluded_files":2,"included_bytes":300,"excluded_bytes":20,)"
              R"("sample_excluded_files":[{"path":"a/x.log","size":10,"matched_rule":"**/*.log"},)"
              R"({"path":"b/.DS_Store","size":10,"matched_rule":null}],"errors":["cannot read c: denied"]})");
    // Reading is laxer than writing: matched_rule may be absent because it is optional, so there
    // is no error message to return here.
    EXPECT_EQ(read_error<PreviewExcludedFile>(R"({"path":"p","size":1})"), "<read>");
}

}  // namespace
}  // namespace api_types::backup_config
