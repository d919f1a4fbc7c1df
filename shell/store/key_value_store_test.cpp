#include "shell/store/key_value_store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "testing/fixtures.hpp"

namespace shell::store {
namespace {

namespace fs = std::filesystem;
using quillmere_testing::TempDir;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(KeyValueStore, MissingFileIsEmptyAndSavedFileIsOwnerOnly) {
    TempDir tmp;
    Stores stores(tmp / "app");  // the folder is made on the first save
    auto store = stores.open("prefs.json");
    ASSERT_TRUE(store) << store.error();
    EXPECT_FALSE((*store)->get("a"));
    EXPECT_FALSE(fs::exists(tmp / "app"));

    (*store)->set("b", {{"z", 1}, {"a", 2}});
    (*store)->set("a", true);
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(file_text(tmp / "app" / "prefs.json"), R"({"b":{"z":1,"a":2},"a":true})");
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "app" / "prefs.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(tmp / "app"), std::vector<std::string>{"prefs.json"});  // no temporary left

    // Replacing and removing.
    (*store)->set("a", "x");
    EXPECT_TRUE((*store)->remove("b"));
    EXPECT_FALSE((*store)->remove("b"));
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(file_text(tmp / "app" / "prefs.json"), R"({"a":"x"})");

    // One content per file name; a fresh set of stores reads the file back.
    EXPECT_EQ(stores.open("prefs.json")->get(), store->get());
    Stores again(tmp / "app");
    EXPECT_EQ(again.open("prefs.json").value()->get("a"), nlohmann::ordered_json("x"));
}

TEST(KeyValueStore, ACrashBeforeTheRenameLeavesTheOldContent) {
    TempDir tmp;
    write_text(tmp / "prefs.json", R"({"settings":{"enabled":true}})");
    struct stat before {};
    ASSERT_EQ(::stat((tmp / "prefs.json").c_str(), &before), 0);

    // What a save that died between writing its temporary file and renaming it leaves behind.
    write_text(tmp / ".prefs.json.0011223344556677.tmp", R"({"settings":{"enab)");
    {
        auto store = KeyValueStore::open(tmp / "prefs.json");
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ((*store)->get("settings"), nlohmann::ordered_json({{"enabled", true}}));

        // The next save replaces the file whole by a rename: the old file is never written in place.
        (*store)->set("settings", {{"enabled", false}});
        ASSERT_TRUE((*store)->save());
    }
    struct stat after {};
    ASSERT_EQ(::stat((tmp / "prefs.json").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(file_text(tmp / "prefs.json"), R"({"settings":{"enabled":false}})");
}

TEST(KeyValueStore, UnreadableFilesAndBadNames) {
    TempDir tmp;
    write_text(tmp / "broken.json", R"({"a":)");
    write_text(tmp / "list.json", "[1]");
    fs::create_directory(tmp / "folder.json");
    fs::create_symlink(tmp / "list.json", tmp / "link.json");
    Stores stores(tmp.path());
    for (const char* name : {"broken.json", "list.json", "folder.json", "link.json"}) {
        EXPECT_FALSE(stores.open(name)) << name;
    }
    for (const char* name : {"", ".", "..", "../x.json", "a/b.json", "/etc/passwd"}) {
        auto store = stores.open(name);
        ASSERT_FALSE(store) << name;
        EXPECT_TRUE(store.error().starts_with("invalid store name")) << store.error();
    }
    EXPECT_EQ(file_text(tmp / "broken.json"), R"({"a":)");  // left as it was

    // A folder that cannot hold the file fails the save with the reason.
    write_text(tmp / "plain", "x");
    auto store = KeyValueStore::open(tmp / "plain" / "prefs.json");
    ASSERT_TRUE(store) << store.error();
    auto saved = (*store)->save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("plain"), std::string::npos) << saved.error();
}

// Found by fuzzing: a file nested 10,000 deep crashed the copy and the writer, and a file that does not
// parse was quoted in the error, which reaches the page (biometric.json holds a wrapped key).
TEST(KeyValueStore, AHostileFileIsRefusedWithoutCrashingOrBeingQuoted) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"deep.json", R"({"a":)" + std::string(10000, '[') + std::string(10000, ']') + "}",
         "recursion limit exceeded"},
        {"cut.json", R"({"wrapped_key":"c2VjcmV0LXdyYXBwZWQta2V5)", "invalid string: missing closing quote"},
        {"junk.json", R"({"wrapped_key":"c2VjcmV0LXdyYXBwZWQta2V5"} c2VjcmV0)", "invalid literal"},
        {"huge.json", R"({"n":1e999})", "number out of range"},
    };
    for (const Case& c : cases) {
        write_text(tmp / c.name, c.text);
        auto store = KeyValueStore::open(tmp / c.name);
        ASSERT_FALSE(store) << c.name;
        EXPECT_TRUE(store.error().starts_with((tmp / c.name).string() + ": not valid JSON: "))
            << store.error();
        EXPECT_NE(store.error().find(c.error), std::string::npos) << store.error();
        for (const char* quoted : {"c2Vj", "1e999", "[["})
            EXPECT_EQ(store.error().find(quoted), std::string::npos) << store.error();
    }
    // Nesting a store of ours never needs is still well within the bound.
    write_text(tmp / "nested.json", R"({"a":)" + std::string(100, '[') + std::string(100, ']') + "}");
    EXPECT_TRUE(KeyValueStore::open(tmp / "nested.json"));
}

}  // namespace
}  // namespace shell::store
