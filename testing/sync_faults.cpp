#include "testing/sync_faults.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace quillmere_testing {
namespace {

std::atomic<int> faults_left{0};
std::atomic<int> fault_error{0};
std::atomic<long long> fault_delay_ms{0};
std::atomic<std::size_t> calls{0};

}  // namespace

void fail_next_syncs(int count, int error, std::chrono::milliseconds delay) {
    fault_error = error;
    fault_delay_ms = delay.count();
    faults_left = count;
}

std::size_t syncs_called() {
    return calls.load();
}

}  // namespace quillmere_testing

extern "C" int syncfs(int fd) noexcept {
    using namespace quillmere_testing;
    ++calls;
    for (int left = faults_left.load(); left > 0;) {
        if (!faults_left.compare_exchange_weak(left, left - 1)) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(fault_delay_ms.load()));
        errno = fault_error.load();
        return -1;
    }
    using Sync = int (*)(int);
    static const auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "syncfs"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}
