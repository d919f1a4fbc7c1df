// Loads Debian's AFL++ instrumentation plugin into a g++ of a later point release.
//
// GCC refuses a plugin whose recorded configuration differs from its own in any byte, and Debian's
// afl++ was built against an earlier gcc-12 upload of the same release whose configure line differs
// only in its package version and build path. This plugin hands the real one the compiler's version
// with the configure line the real plugin recorded; the release itself is still checked by it.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

extern "C" {
struct plugin_gcc_version {
    const char* basever;
    const char* datestamp;
    const char* devphase;
    const char* revision;
    const char* configuration_arguments;
};
struct plugin_name_args;

int plugin_is_GPL_compatible;
}

namespace {

constexpr const char* kRealPlugin = AFL_REAL_PLUGIN;
// The configure line recorded in the real plugin's image: the NUL-terminated text that starts as the
// compiler's own does (up to its second word, "../src/configure -v"); empty when there is none.
std::string recorded_arguments(std::string_view image, std::string_view own) {
    const auto second = own.find(' ', own.find(' ') + 1);
    const std::string_view head = own.substr(0, second);
    if (head.empty()) return {};
    const auto at = image.find(head);
    if (at == std::string_view::npos) return {};
    const auto end = image.find('\0', at);
    return std::string(image.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

std::string adapted_arguments;

}  // namespace

extern "C" int plugin_init(plugin_name_args* info, plugin_gcc_version* version) {
    std::ifstream in(kRealPlugin, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string recorded = recorded_arguments(image, version->configuration_arguments);
    const std::string arguments = recorded.empty() ? std::string(version->configuration_arguments) : recorded;
    adapted_arguments = arguments;
    plugin_gcc_version adapted = *version;
    adapted.configuration_arguments = adapted_arguments.c_str();

    void* real = dlopen(kRealPlugin, RTLD_NOW | RTLD_GLOBAL);
    if (real == nullptr) {
        std::fprintf(stderr, "afl plugin shim: %s\n", dlerror());
        return 1;
    }
    auto* init =
        reinterpret_cast<int (*)(plugin_name_args*, plugin_gcc_version*)>(dlsym(real, "plugin_init"));
    if (init == nullptr) {
        std::fprintf(stderr, "afl plugin shim: no plugin_init in %s\n", kRealPlugin);
        return 1;
    }
    return init(info, &adapted);
}
