#include "foundation/memory/allocator.hpp"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>
#endif

namespace foundation::memory {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// Set across the second start only: the caller's own tunables ("=" and their text), or "-" for none.
constexpr const char* kCallersTunables = "QM_CALLERS_GLIBC_TUNABLES";
constexpr const char* kNoThreadCache = "glibc.malloc.tcache_count=0";

// This program's arguments as it was started.
std::vector<std::string> own_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        arguments.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return arguments;
}

// The caller's tunables back as they were, so that the programs this one starts get them and not ours.
void restore_callers_tunables(const char* callers) {
    if (callers[0] == '=') {
        (void)::setenv(kTunables, callers + 1, 1);
    } else {
        (void)::unsetenv(kTunables);
    }
    (void)::unsetenv(kCallersTunables);
}

// glibc reads its thread caches' size only from the environment at start: the program starts itself
// once more with them off, unless the caller chose a size.
void start_without_thread_caches() {
    if (const char* callers = std::getenv(kCallersTunables)) {
        restore_callers_tunables(callers);
        return;
    }
    // A preloaded library (valgrind, a profiler, another allocator) may replace the allocator or watch
    // this very image: the program is left as it was started.
    if (const char* preload = std::getenv("LD_PRELOAD"); preload != nullptr && *preload != '\0') return;
    const char* tunables = std::getenv(kTunables);
    const std::string callers = tunables != nullptr ? std::string("=") + tunables : std::string("-");
    if (tunables != nullptr && std::string(tunables).find("glibc.malloc.tcache_count") != std::string::npos)
        return;
    std::vector<std::string> arguments = own_arguments();
    if (arguments.empty()) return;
    const std::string ours = tunables != nullptr && *tunables != '\0'
                                 ? std::string(tunables) + ":" + kNoThreadCache
                                 : kNoThreadCache;
    if (::setenv(kCallersTunables, callers.c_str(), 1) != 0) return;
    if (::setenv(kTunables, ours.c_str(), 1) != 0) {
        (void)::unsetenv(kCallersTunables);
        return;
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // By its own path, so that the process keeps its name.
    std::error_code failed;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (!failed) ::execv(program.c_str(), argv.data());
    restore_callers_tunables(callers.c_str());  // not started again: on as it is
}

}  // namespace
#endif

void share_allocator_arenas() {
#if defined(__GLIBC__)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    start_without_thread_caches();
#endif
    (void)mallopt(M_ARENA_MAX, 2);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

}  // namespace foundation::memory
