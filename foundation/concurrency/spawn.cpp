#include "foundation/concurrency/spawn.hpp"

#include <pthread.h>

namespace foundation {

void set_thread_name(std::string_view name) {
    // pthread_setname_np refuses names over 15 bytes instead of cutting them.
    const std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string thread_name() {
    char buffer[16] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

}  // namespace foundation
