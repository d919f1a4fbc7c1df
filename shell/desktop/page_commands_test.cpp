// Every command the page calls is one of the program's commands: the bundled loader is read for its
// `invoke('name'` calls, and each name is looked up in the program's table.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "shell/desktop/page_bundle.hpp"
#include "shell/dispatcher/command_table.hpp"

namespace shell::desktop {
namespace {

TEST(PageCommands, EveryCommandThePageCallsIsInTheProgramsTable) {
    const std::string loader = page_bundle::loader();
    ASSERT_FALSE(loader.empty()) << "no ui/quillmere_ui-*.js under QM_SOURCE_DIR";
    const auto table = dispatcher::CommandTable::program();

    static const std::regex call(R"(invoke\('([^']*)')");
    std::set<std::string> called;
    for (auto it = std::sregex_iterator(loader.begin(), loader.end(), call); it != std::sregex_iterator();
         ++it)
        called.insert((*it)[1].str());
    for (const std::string& name : called)
        EXPECT_NE(table.find(name), nullptr) << name << " is not a command";
    // The page's roads reach well beyond the sign-in: a sample of what each view calls.
    for (const char* name :
         {"login", "get_pending_policies", "unlock_with_recovery_key", "export_recovery_key",
          "test_sftp_connection", "add_sftp_storage", "list_all_devices", "enable_auto_backup",
          "reauth_onedrive_storage", "check_for_updates"})
        EXPECT_TRUE(called.contains(name)) << name << " is not called by the page";

    // A command named by a variable would escape the check above: only the bridge itself passes one on.
    static const std::regex indirect(R"(invoke\((?!'))");
    const auto others =
        std::distance(std::sregex_iterator(loader.begin(), loader.end(), indirect), std::sregex_iterator());
    EXPECT_EQ(others, 2) << "a view calls invoke() with a command name that is not written out";
}

}  // namespace
}  // namespace shell::desktop
