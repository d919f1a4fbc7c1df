/*
 * Checks how exclusion entries become globs, how the compiled globs match, how a bad pattern is
 * reported and how a path is made relative to its root. Most tests walk a table of cases, using
 * small helpers to build entries and compile them. Paths are plain text here: none has to exist,
 * and a flag says whether one stands for a directory.
 */
#include "core/applications/backup/exclusions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmere_core::applications::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

BackupExclusionEntry glob(std::string p) {
    return BackupExclusionEntry::glob(std::move(p));
}
BackupExclusionEntry preset(BackupExclusionPreset p) {
    return BackupExclusionEntry::preset(p);
}
// The id is the same for each rule, since neither the expansion nor the compile reads it. A rule
// is enabled here unless the test says otherwise, the opposite of the record's own default.
BackupExclusionEntry rule(BackupExclusionRuleKind kind, std::string value, bool enabled = true) {
    return BackupExclusionEntry::custom(BackupExclusionRule{"r1", enabled, kind, std::move(value)});
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// compile the test goes on with an empty set that matches nothing. The error is read only when
// there is one.
CompiledExclusions compiled(std::vector<BackupExclusionEntry> entries) {
    auto c = compile_exclusions(entries);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    return c ? std::move(*c) : CompiledExclusions{};
}

// The matching rules, one pattern at a time; `dir` also exercises the trailing-"/" retry.
TEST(GlobMatching, Table) {
    struct Case {
        const char* pattern;
        std::string path;
        bool dir;
        bool match;
    };
    const Case cases[] = {
        // leading **/ matches zero or more folders
        {"**/x", "x", false, true},
        {"**/x", "a/b/x", false, true},
        {"**/x", "ax", false, false},
        {"**/x", "a/bx", false, false},
        {"**/x", "x/y", false, false},
        // trailing /** matches below, not the folder itself, unless it is a directory (retry with "/")
        {"**/x/**", "x/y", false, true},
        {"**/x/**", "a/x/y/z", false, true},
        {"**/x/**", "x", false, false},
        {"**/x/**", "x", true, true},
        {"**/x/**", "a/x", true, true},
        {"**/x/**", "ax/y", false, false},
        {"**/x/**", "xa", true, false},
        // /**/ in the middle: zero or more folders
        {"a/**/b", "a/b", false, true},
        {"a/**/b", "a/x/y/b", false, true},
        {"a/**/b", "ab", false, false},
        {"**", "any/depth/at/all", false, true},
        {"**/**/x", "x", false, true},
        // * and ? cross "/"
        {"*.txt", "a/b.txt", false, true},
        {"*", "a/b/c", false, true},
        {"a?b", "a/b", false, true},
        {"a?b", "ab", false, false},
        {"?", "\xC3\xA9", false, true},  // one character, two bytes
        {"*", "line\nbreak", false, true},
        // ** not a whole component is a plain *
        {"a**b", "a/x/b", false, true},
        {"x**", "xyz", false, true},
        // whole-path, case-sensitive, no implicit anchoring to a component
        {"a", "ba", false, false},
        {"a", "ab", false, false},
        {"**/*.zip", "A.ZIP", false, false},
        {"**/*.zip", "dl/a.zip", false, true},
        {".DS_Store", ".DS_Store", false, true},
        {".DS_Store", "a/.DS_Store", false, false},
        {"**/*.tar.gz", "x/y.tar.gz", false, true},
        {"**/*.tar.gz", "x/y.targz", false, false},
        {"**/*.", "name.", false, true},
        {"**/*.", "name", false, false},
        // classes
        {"[ab]c", "ac", false, true},
        {"[ab]c", "cc", false, false},
        {"[!ab]c", "cc", false, true},
        {"[!ab]c", "ac", false, false},
        {"[^a]", "b", false, true},
        {"[a-c]", "b", false, true},
        {"[a-c]", "d", false, false},
        {"[]]", "]", false, true},
        {"[a-]", "-", false, true},
        {"[\xC3\xA9]", "\xC3\xA9", false, true},
        {"[!a]", "/", false, true},
        // alternatives
        {"{a,b}.txt", "a.txt", false, true},
        {"{a,b}.txt", "b.txt", false, true},
        {"{a,b}.txt", "c.txt", false, false},
        {"x{,y}", "x", false, true},
        {"**/{node_modules,dist}/**", "p/dist/f", false, true},
        {"{*.log,*.tmp}", "a/b.tmp", false, true},
        // escapes, and regular-expression characters are plain characters
        {"\\*", "*", false, true},
        {"\\*", "a", false, false},
        {"a\\?", "a?", false, true},
        {"a\\?", "ab", false, false},
        {"a+b(c)$^|.", "a+b(c)$^|.", false, true},
        {"a+b(c)", "aab(c)", false, false},
        {"a.b", "axb", false, false},
        {"}", "}", false, true},
        {",", ",", false, true},
        {" spaced ", " spaced ", false, true},
        {" spaced ", "spaced", false, false},
        // PathContains shape
        {"**/*foo*/**", "a/xfooy/b", false, true},
        {"**/*foo*/**", "a/b/foo", false, false},
        {"**/*foo*/**", "a/b/foo", true, true},
        {"**/*foo*/**", "foo/x", false, true},
    };
    for (const auto& c : cases) {
        // Each pattern is compiled alone through compile_exclusions, so a hit can only come from
        // that pattern, and the directory retry is tested along with the glob itself.
        const auto ex = compiled({glob(c.pattern)});
        // PrintToString escapes line breaks and other control characters, which would otherwise
        // garble the failure message.
        EXPECT_EQ(ex.is_match(c.path, c.dir), c.match)
            << "pattern " << c.pattern << " path " << testing::PrintToString(c.path)
            << (c.dir ? " (dir)" : "");
    }
}

TEST(GlobMatching, PatternsThatDoNotParseFailTheCompileWithTheirText) {
    struct Case {
        const char* pattern;
        const char* reason;
    };
    // A "]" straight after "[" is a member of the class, so "[]" is still open, while "[]]" in the
    // table above matches "]". "a\\" is the letter a and a single backslash with nothing left to
    // escape. The byte FF does not occur in valid UTF-8.
    const Case cases[] = {
        {"[", "unclosed character class; missing ']'"},
        {"[]", "unclosed character class; missing ']'"},
        {"a[b", "unclosed character class; missing ']'"},
        {"[z-a]", "invalid range; 'z' > 'a'"},
        {"{a,b", "unclosed alternate group; missing '}'"},
        {"{a,{b}}", "nested alternate groups are not allowed"},
        {"a\\", "dangling '\\'"},
        {"\xFF", "invalid UTF-8 in pattern"},
    };
    for (const auto& c : cases) {
        // A valid entry before it does not save the compile.
        auto r = compile_exclusions({preset(BackupExclusionPreset::OsMetadata), glob(c.pattern)});
        // Stops here on success, because the error read below exists only after a failure.
        ASSERT_FALSE(r.has_value()) << c.pattern;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Internal);
        // The message quotes the pattern exactly as it was given, even the invalid byte, so the
        // person can find the entry to correct.
        EXPECT_EQ(r.error().message(),
                  std::string("Invalid exclusion glob pattern `") + c.pattern + "`: " + c.reason);
        // The parser's reason is part of the message and is not attached as a separate source.
        EXPECT_FALSE(r.error().source().has_value());
    }
}

// ElementsAre checks the order as well as the content. The order matters because the lowest
// matching index decides which pattern is reported for a file.
TEST(EntryToGlobs, PresetsGiveTheirTableInOrder) {
    EXPECT_THAT(
        entry_to_globs(preset(BackupExclusionPreset::TemporaryAndCache)),
        ElementsAre("**/*.tmp", "**/*.temp", "**/*.cache", "**/.cache/**", "**/tmp/**", "**/temp/**"));
    EXPECT_THAT(
        entry_to_globs(preset(BackupExclusionPreset::InstallersAndArchives)),
        ElementsAre("**/*.dmg", "**/*.pkg", "**/*.msi", "**/*.exe", "**/*.deb", "**/*.rpm", "**/*.AppImage",
                    "**/*.zip", "**/*.tar", "**/*.tar.gz", "**/*.tgz", "**/*.7z", "**/*.rar", "**/*.iso"));
    EXPECT_THAT(entry_to_globs(preset(BackupExclusionPreset::DeveloperDependencies)),
                ElementsAre("**/node_modules/**", "**/target/**", "**/dist/**", "**/build/**", "**/.venv/**",
                            "**/venv/**", "**/.gradle/**"));
    EXPECT_THAT(entry_to_globs(preset(BackupExclusionPreset::OsMetadata)),
                ElementsAre(".DS_Store", "**/.DS_Store", "**/Thumbs.db", "**/desktop.ini"));
}

TEST(EntryToGlobs, RulesAreTrimmedAndShapedByKind) {
    using K = BackupExclusionRuleKind;
    struct Case {
        K kind;
        std::string value;
        std::vector<std::string> globs;
    };
    // In the row with the ideographic space, E3 80 80 is U+3000 and C2 A0 is U+00A0. The x between
    // them is the folder name; it is not a hex digit, so it ends the escape before it.
    const Case cases[] = {
        {K::FileExtension, "log", {"**/*.log"}},
        {K::FileExtension, " .log\t", {"**/*.log"}},
        {K::FileExtension, "..log", {"**/*.log"}},
        {K::FileExtension, "...", {"**/*."}},
        {K::FileExtension, "tar.gz", {"**/*.tar.gz"}},
        {K::FolderName, " cache ", {"**/cache/**"}},
        {K::FileOrFolderName, "secret", {"**/secret"}},
        {K::PathContains, "draft", {"**/*draft*/**"}},
        {K::FolderName, "my dir", {"**/my dir/**"}},            // inner space kept
        {K::FolderName, "\xE3\x80\x80x\xC2\xA0", {"**/x/**"}},  // ideographic and no-break spaces trimmed
        {K::FolderName, "", {}},
        {K::FileOrFolderName, " \t\n\xE3\x80\x80 ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entry_to_globs(rule(c.kind, c.value)), c.globs) << testing::PrintToString(c.value);
    // The value is usable, so the empty result is due to the rule being switched off.
    EXPECT_TRUE(entry_to_globs(rule(K::FileExtension, "log", false)).empty());
    // A raw glob may mean its spaces, so it passes through untouched.
    EXPECT_THAT(entry_to_globs(glob("  *.bak ")), ElementsAre("  *.bak "));
}

TEST(CompileExclusions, KeepsEntryOrderAndDuplicatesAndMatchedRuleIsTheLowestIndex) {
    const auto ex = compiled({glob("**/*.log"), preset(BackupExclusionPreset::DeveloperDependencies),
                              rule(BackupExclusionRuleKind::FileExtension, "log"),
                              rule(BackupExclusionRuleKind::FolderName, "x", false)});
    ASSERT_EQ(ex.patterns.size(), 9u);
    EXPECT_EQ(ex.patterns.front(), "**/*.log");
    EXPECT_EQ(ex.patterns.back(), "**/*.log");
    // The set must not merge the duplicate, or its indices would no longer agree with the list of
    // patterns.
    EXPECT_EQ(ex.glob_set.size(), 9u);

    EXPECT_EQ(ex.matched_rule("build/out.log"), "**/*.log");
    EXPECT_EQ(ex.matched_rule("build/out.o"), "**/build/**");
    // Both node_modules at index 1 and dist at index 3 match. The preset's order decides, not how
    // deep the folder lies.
    EXPECT_EQ(ex.matched_rule("a/node_modules/m/dist/i.js"), "**/node_modules/**");
    // No trailing-"/" retry: the folder itself names no rule although is_match excludes it.
    EXPECT_TRUE(ex.is_match("build", true));
    EXPECT_EQ(ex.matched_rule("build"), std::nullopt);
    EXPECT_EQ(ex.matched_rule("src/main.cpp"), std::nullopt);
}

// No entries, a blank value and a disabled rule each lead to an empty set, which must exclude
// nothing rather than everything.
TEST(CompileExclusions, NoPatternsMeansNothingIsExcluded) {
    for (const auto& entries : std::vector<std::vector<BackupExclusionEntry>>{
             {},
             {rule(BackupExclusionRuleKind::FileExtension, "  ")},
             {rule(BackupExclusionRuleKind::FolderName, "tmp", false)}}) {
        const auto ex = compiled(entries);
        EXPECT_TRUE(ex.patterns.empty());
        EXPECT_TRUE(ex.glob_set.empty());
        // The empty path is the source folder itself; as a directory it is tried a second time as
        // "/".
        EXPECT_FALSE(ex.is_match("", true));
        EXPECT_FALSE(ex.is_match("tmp", true));
        EXPECT_EQ(ex.matched_rule("tmp/x"), std::nullopt);
    }
}

TEST(CompileExclusions, PresetAndRuleEdgeCases) {
    const auto temp = compiled({preset(BackupExclusionPreset::TemporaryAndCache)});
    EXPECT_FALSE(temp.is_match("a/tmp", false));  // a file named tmp
    EXPECT_TRUE(temp.is_match("a/tmp", true));    // a folder named tmp
    EXPECT_TRUE(temp.is_match("x.tmp", false));

    const auto name = compiled({rule(BackupExclusionRuleKind::FileOrFolderName, "secret")});
    EXPECT_TRUE(name.is_match("a/secret", false));
    EXPECT_TRUE(name.is_match("b/secret", true));
    EXPECT_FALSE(name.is_match("b/secret/inside", false));
    EXPECT_FALSE(name.is_match("a/secrets", false));

    const auto ext = compiled({rule(BackupExclusionRuleKind::FileExtension, " .log ")});
    EXPECT_TRUE(ext.is_match("a/b/c.log", false));
    // The dot belongs to the pattern, so a name that merely ends in the same letters stays.
    EXPECT_FALSE(ext.is_match("a/b/clog", false));

    const auto dots = compiled({rule(BackupExclusionRuleKind::FileExtension, "..")});
    EXPECT_TRUE(dots.is_match("a/ends-in-dot.", false));
    EXPECT_FALSE(dots.is_match("a/plain", false));
}

TEST(NormalizeRelativePath, StripsTheRootByComponents) {
    struct Case {
        std::string root;
        std::string path;
        std::string relative;
    };
    // "/srcx/a" begins with the text "/src" but its first folder differs, so it is kept whole. A
    // root of "/" is a single component and leaves "etc/x". In "./src" the leading "." stands on
    // both sides and is stripped with the rest. A path equal to the root leaves nothing. The bytes
    // EF BF BD are U+FFFD, put in place of the invalid FF.
    const Case cases[] = {
        {"/src", "/src/a/b", "a/b"},
        {"/src/", "/src/a/b", "a/b"},
        {"/src", "/src", ""},
        {"/", "/etc/x", "etc/x"},
        {"src", "src/a", "a"},
        {"./src", "./src/a", "a"},
        {"/src", "/srcx/a", "/srcx/a"},  // not below the root: kept whole
        {"/src", "/other/a", "/other/a"},
        {"/src", "/src/a\\b", "a/b"},
        {"/src", "/src/bad\xFFname", "bad\xEF\xBF\xBDname"},
        {"/s\\rc", "/s\\rc/x", "x"},  // the root is stripped before backslashes become "/"
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_relative_path(c.root, c.path), c.relative) << c.root << " " << c.path;
}

}  // namespace
}  // namespace quillmere_core::applications::backup
