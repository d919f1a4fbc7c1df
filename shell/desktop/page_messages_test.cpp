// What a person reads when a command fails: the page's message layer, as the program embeds it, run in
// JavaScriptCore over a table of the commands' own texts. Known, fixable failures read in the page's words;
// the others keep the rule (the message, or the generic text for "internal").
#include <jsc/jsc.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/desktop/page_bundle.hpp"

// Read by UndefinedBehaviorSanitizer in checked builds: the script engine is built without RTTI.
extern "C" const char* __ubsan_default_options() {
    // The macro has to expand to a string literal, since only then does the compiler join it to
    // "suppressions=". The sanitizer's runtime asks for these options while it starts, so the
    // answer is a constant that needs nothing set up first.
    return "suppressions=" QM_UBSAN_SUPPRESSIONS;
}

namespace shell::desktop {
namespace {

using nlohmann::json;

// A script context holding the page's failures table and its bridge, with no program behind the bridge.
class PageMessages {
  public:
    // Loads the modules at once. A failure here is kept in problem_ instead of being asserted,
    // because gtest's ASSERT macros cannot be used in a constructor; each test therefore checks
    // problem() before its first eval().
    PageMessages() : context_(jsc_context_new(), g_object_unref) {
        const std::string bundle = page_bundle::loader();
        const std::string words = page_bundle::module_of(bundle, "shared_ui/words.js");
        const std::string failures = page_bundle::module_of(bundle, "shared_ui/failures.js");
        const std::string bridge = page_bundle::module_of(bundle, "shared_ui/bridge.js");
        // An unset QM_SOURCE_DIR ends here too: loader() then gives an empty text, in which
        // module_of() finds none of the three.
        if (words.empty() || failures.empty() || bridge.empty()) {
            problem_ = "no shared_ui/words.js, failures.js or bridge.js in the bundle under QM_SOURCE_DIR";
            return;
        }
        // A bare JavaScriptCore context has no browser window, so `window` is made another name
        // for the global object, and console calls are replaced with ones that do nothing.
        const std::string setup =
            "var window = globalThis; globalThis.console = { error() {}, warn() {}, log() {} };\n";
        // The three modules run as one script at global level, so the names they bind stay in the
        // context for each later eval(). The closing `true` gives the script a plain result that
        // run() turns into null; what counts here is whether it threw, which run() notes in
        // problem_.
        run(setup + words + "\n" + failures + "\n" + bridge + "\n;true");
    }

    // Empty as long as the modules were found and no script has thrown.
    const std::string& problem() const { return problem_; }

    // The value of an expression over the page's names, through JSON; null with a problem noted when it
    // throws.
    json eval(const std::string& expression) {
        return run("JSON.stringify((() => " + expression + ")() ?? null)");
    }

  private:
    // Evaluates in the shared context and reads a string result as JSON. A thrown exception and a
    // result that is not a string both give null; only the exception leaves a report.
    json run(const std::string& script) {
        std::unique_ptr<JSCValue, decltype(&g_object_unref)> value(
            jsc_context_evaluate(context_.get(), script.c_str(), static_cast<gssize>(script.size())),
            g_object_unref);
        // A throw is not seen in the returned value but stays pending on the context. The report
        // is taken before the clearing because the context owns the exception, and without the
        // clearing the next run would find this one again.
        if (JSCException* e = jsc_context_get_exception(context_.get()); e != nullptr) {
            char* report = jsc_exception_report(e);
            // A later success does not reset this, so the text is that of the latest throw, not
            // necessarily of the latest call.
            problem_ = report;
            g_free(report);
            jsc_context_clear_exception(context_.get());
            return nullptr;
        }
        if (!jsc_value_is_string(value.get())) return nullptr;
        char* text = jsc_value_to_string(value.get());
        // With exceptions switched off, text that is not JSON gives a discarded value instead of a
        // throw, so the g_free below is reached either way.
        json out = json::parse(text, nullptr, false);
        g_free(text);
        return out;
    }

    // Owns the reference that jsc_context_new returned. Each value made in run() is released
    // there, before the context goes.
    std::unique_ptr<JSCContext, decltype(&g_object_unref)> context_;
    std::string problem_;
};

TEST(PageMessages, KnownFixableFailuresReadInThePagesWordsAndOthersKeepTheRule) {
    PageMessages page;
    ASSERT_EQ(page.problem(), "");
    const std::string generic = "Something went wrong. Please check your connection and try again.";
    // Shared by three causes that mean the same to the person typing: a failed checksum, an
    // invalid symbol and a wrong length.
    const std::string mistyped_key = "That recovery key is not right: check the groups you typed.";
    // Used by both tables of this test. In the second one `command` holds the event's name and
    // `code` stays empty, as runFailureText takes no code.
    struct Case {
        std::string command;  // empty: a refusal of the page's own
        std::string code;
        std::string message;
        std::string shown;
    };
    // The wording depends on command and message together. "Encryption failed" reads as a wrong
    // password from unlock_encryption, as an outdated key from unlock_with_recovery_key, and as
    // the generic text from login. Messages with a changing tail are known by their start:
    // "Directory does not exist: " matches with a path behind it and with none.
    const std::vector<Case> cases = {
        {"unlock_encryption", "internal", "Encryption failed", "The encryption password is not right."},
        {"unlock_with_recovery_key", "internal", "Recovery key checksum verification failed", mistyped_key},
        {"unlock_with_recovery_key", "internal",
         "Invalid Base32 encoding in recovery key: invalid symbol at 4", mistyped_key},
        {"unlock_with_recovery_key", "internal", "Invalid recovery key length: expected 34 bytes, got 33",
         mistyped_key},
        {"unlock_with_recovery_key", "internal", "Recovery key must start with QMRK prefix",
         "A recovery key starts with \"QMRK\": type all of it, as you saved it."},
        {"unlock_with_recovery_key", "internal", "Encryption failed",
         "That recovery key is not the current one: if you replaced it, type the newer key."},
        {"change_encryption_password", "internal", "Current password is incorrect.",
         "The current encryption password is not right."},
        {"test_local_connection", "internal", "Directory does not exist: /media/bakup",
         "That folder does not exist."},
        {"add_local_storage", "internal", "Directory does not exist: ", "That folder does not exist."},
        {"add_local_storage", "internal", "Path is not a directory: /home/ada/notes.txt",
         "That is a file, not a folder: choose a folder."},
        {"test_local_connection", "internal", "Directory is not writable: /media/cd (Read-only file system)",
         "QuillMere may not write into that folder: choose another one, or allow writing into it."},
        {"signup_and_login", "internal", "An account with this e-mail address already exists.",
         "An account with this email address exists already: sign in, or ask for a new password."},
        {"test_sftp_connection", "internal", "Password is required for SFTP password authentication.",
         "Enter your password on the SFTP server."},
        {"add_sftp_storage", "internal", "SSH private key is required for SFTP private key authentication.",
         "Paste your private key for the SFTP server."},
        {"open_restored_file", "internal",
         "Opening restored files is not supported for this storage provider yet.",
         "Files restored into an S3 bucket or an SFTP server cannot be opened from here: find them in that "
         "storage."},
        {"enable_auto_backup", "internal", "Device not registered for scheduler.",
         "Automatic backups need this computer registered: sign in again, then switch them on."},
        {"preview_backup_exclusions", "internal",
         "Invalid exclusion glob pattern `[`: unclosed character class; missing ']'",
         "\"[\" is not a pattern QuillMere can read: check its brackets and braces."},
        // The same texts from other commands, and other texts from these commands, keep the rule.
        {"login", "internal", "Encryption failed", generic},
        {"unlock_encryption", "internal", "transport error", generic},
        {"change_encryption_password", "validation", "The new password is too short.",
         "The new password is too short."},
        {"add_local_storage", "validation",
         "This storage location is already one of your storages: \"Drive\"",
         "This storage location is already one of your storages: \"Drive\""},
        {"", "validation", "Directory does not exist: /x", "Directory does not exist: /x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + ": " + c.message);
        // dump() writes each text as a quoted and escaped literal that JavaScript reads back
        // unchanged, so quotes in a message, as around "Drive", do not end the string early. An
        // empty command is passed as null, not as "".
        const json shown =
            page.eval("messageOf(new CommandFailure(" + json(c.code).dump() + ", " + json(c.message).dump() +
                      ", " + (c.command.empty() ? std::string("null") : json(c.command).dump()) + "))");
        // If the script threw, `shown` is null, the comparison fails and the report says why.
        EXPECT_EQ(shown, c.shown) << page.problem();
    }

    // A run's failure as it arrives on its event: known ones in the page's words, the others without the
    // error kind in front.
    const std::vector<Case> runs = {
        {"backup-progress", "",
         "Internal error: Invalid exclusion glob pattern `[`: unclosed character class",
         "\"[\" is not a pattern QuillMere can read: check its brackets and braces."},
        {"backup-progress", "", "Internal error: Failed to write chunk: connection lost",
         "Failed to write chunk: connection lost"},
        {"restore-progress", "", "Permission denied: restore destination folder is not writable: /mnt/ro",
         "That folder cannot take the restored files: QuillMere may not write into /mnt/ro."},
        {"restore-progress", "", "Validation error: restore destination is not a folder: /home/ada/a.txt",
         "That folder cannot take the restored files: /home/ada/a.txt is a file, not a folder."},
        {"restore-progress", "", "Validation error: restore folder must be an absolute path",
         "Enter the folder to restore into as a full path, starting with \"/\"."},
        {"restore-progress", "", "Network error: transport error", "Network error: transport error"},
    };
    // "Internal error: Failed to write chunk: connection lost" loses its first part, while
    // "Network error: transport error" is expected back whole.
    for (const Case& c : runs) {
        SCOPED_TRACE(c.command + ": " + c.message);
        EXPECT_EQ(page.eval("runFailureText(" + json(c.command).dump() + ", " + json(c.message).dump() + ")"),
                  c.shown)
            << page.problem();
    }
}

// The reason's form decides the wording: "N of M files could not be restored" is told as single
// files failing, anything else as a restore that stopped.
TEST(PageMessages, ARestoreThatDidNotCompleteSaysWhichFilesFailedAndWhy) {
    PageMessages page;
    ASSERT_EQ(page.problem(), "");
    struct Case {
        std::string reason;  // as the run's last record gives it
        // Held as json so that dump() gives either a quoted name or a bare null for the call.
        json file;           // the failed file as the page names it, or null
        // Zero leaves out the sentence about restored files; one reads "1 file was", two "2 files
        // were".
        int restored;
        // Pieces of the backup not found in the storage; above zero, the text adds that nothing
        // was written.
        int missing;
        std::string shown;
    };
    // Traced for the third entry: "Internal error: " goes, "2 of 3 files" stays, "; the first: "
    // becomes "The first, x.txt: ", and the restored count of 1 adds the last sentence. In the
    // fourth, the null file drops the naming part, and the reason's own full stop is not doubled.
    const std::vector<Case> cases = {
        // Files that failed alone: the others were restored.
        {"Internal error: 1 of 1 files could not be restored: Is a directory", "note.txt", 0, 0,
         "1 of 1 file could not be restored. note.txt: Is a directory."},
        {"Internal error: 1 of 3 files could not be restored: No space left on device", "a/b.txt", 2, 0,
         "1 of 3 files could not be restored. a/b.txt: No space left on device. 2 files were restored."},
        {"Internal error: 2 of 3 files could not be restored; the first: Permission denied", "x.txt", 1, 0,
         "2 of 3 files could not be restored. The first, x.txt: Permission denied. 1 file was restored."},
        {"Internal error: 4 of 9 files could not be restored; the first: File name too long.", nullptr, 0, 0,
         "4 of 9 files could not be restored. File name too long."},
        // A restore that stopped as a whole keeps saying where and why.
        {"Network error: transport error", "photos/beach.raw", 1, 0,
         "The restore stopped at photos/beach.raw: Network error: transport error. 1 file had been restored "
         "before."},
        {"Internal error: Chunk not found", nullptr, 0, 2,
         "The restore stopped: Chunk not found. 2 pieces of the backup could not be found in the storage, so "
         "nothing was written."},
        {"", nullptr, 0, 0, "The restore stopped: it could not finish."},
        {"Validation error: restore folder must be an absolute path", nullptr, 0, 0,
         "The restore stopped: Enter the folder to restore into as a full path, starting with \"/\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The arguments go in the order reason, file, restored, missing; the two counts are
        // written as plain numbers.
        EXPECT_EQ(page.eval("restoreFailedText(" + json(c.reason).dump() + ", " + c.file.dump() + ", " +
                            std::to_string(c.restored) + ", " + std::to_string(c.missing) + ")"),
                  c.shown)
            << page.problem();
    }
    // The failed file's own line gives its reason alone.
    EXPECT_EQ(
        page.eval("restoreFileFailureText(" +
                  json("Internal error: 1 of 1 files could not be restored: Is a directory").dump() + ")"),
        "Is a directory");
    // A reason without a count in front loses only its error kind.
    EXPECT_EQ(page.eval("restoreFileFailureText(\"Internal error: Chunk not found\")"), "Chunk not found");
}

}  // namespace
}  // namespace shell::desktop
