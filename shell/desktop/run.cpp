/*
 * Carries the process from launch to exit. run() resolves the service address, installs the
 * logger, builds the context on a separate thread, and gives the address and context to a
 * DesktopApp whose run() result becomes the exit status. A failure in those first three steps goes
 * to stop(), which prints one line and ends with 101, so later steps can rely on the earlier ones.
 */
#include "shell/desktop/run.hpp"
#include "foundation/memory/allocator.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/desktop/app_context.hpp"
#include "shell/desktop/desktop_app.hpp"
#include "shell/desktop/startup.hpp"

namespace shell::desktop {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void end(int status) {
    // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
    // output is pushed out here first.
    std::fflush(stdout);
    std::fflush(stderr);
    // Command and background threads are not waited for: Quit ends them with the process.
    std::_Exit(status);
}

[[noreturn]] void stop(const std::string& message) {
    std::fputs((message + "\n").c_str(), stderr);
    end(101);
}

struct ContextJob {
    std::optional<std::expected<AppContext, std::string>> result;
};

void* build_context_thread(void* job) {
    static_cast<ContextJob*>(job)->result = build_context(AssetSet(embedded_asset_table()));
    return nullptr;
}

// The context is built in one long routine: on a thread with a large stack of its own.
AppContext context_on_large_stack() {
    pthread_attr_t attr;
    pthread_t thread;
    // The new thread writes into this local, so it must be joined before the result is read or
    // this frame ends.
    ContextJob job;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
        pthread_create(&thread, &attr, &build_context_thread, &job) != 0)
        stop("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    // Linux allows 15 characters in a thread name; this one has 14.
    pthread_setname_np(thread, "qm-gen-context");
    pthread_join(thread, nullptr);
    // An empty optional means the thread stored nothing; a filled one may still hold the build's
    // error.
    if (!job.result || !*job.result)
        stop("failed to create the generated context: " +
             (job.result ? job.result->error() : std::string("no result")));
    return std::move(**job.result);
}

std::filesystem::path running_program() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("quillmere") : path;
}

}  // namespace

void run() {
    auto base_url = service_base_url(std::getenv("API_BASE_URL"), default_api_base_url());
    if (!base_url) stop(base_url.error());
    if (auto logger = install_program_logger(app_identifier()); !logger)
        stop("error while building the application: " + logger.error());
    AppContext context = context_on_large_stack();
    auto* app = new DesktopApp(std::move(context), std::move(*base_url), running_program());
    end(app->run());
}

}  // namespace shell::desktop

namespace quillmere {

void main() {
    foundation::memory::share_allocator_arenas();
    (void)shell::desktop::raise_open_file_limit();
    shell::desktop::run();
}

}  // namespace quillmere
