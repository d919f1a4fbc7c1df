#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "foundation/log/log.hpp"

// A spawned task is a named thread that carries the caller's log spans.
namespace foundation {

// Names the calling thread; the kernel keeps the first 15 bytes.
void set_thread_name(std::string_view name);
// The calling thread's name.
std::string thread_name();

inline constexpr const char* kTaskLogTarget = "foundation::concurrency";

namespace detail {
template <typename F>
auto task_body(std::string name, F&& fn) {
    return [name = std::move(name), context = log::current_context(),
            fn = std::forward<F>(fn)](std::stop_token stop) mutable {
        set_thread_name(name);
        log::ContextScope scope(std::move(context));
        // A throw that left the thread would end the whole program. Tasks report their own failures to
        // their run; this is the last guard for one that did not.
        try {
            if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
                std::invoke(fn, std::move(stop));
            } else {
                std::invoke(fn);
            }
        } catch (const std::exception& e) {
            log::error(kTaskLogTarget, "Task ended by an exception", {{"task", name}, {"error", e.what()}});
        } catch (...) {
            log::error(kTaskLogTarget, "Task ended by an exception", {{"task", name}});
        }
    };
}
}  // namespace detail

// Starts `fn()` or `fn(std::stop_token)` on a joining thread; the jthread's stop source cancels it.
template <typename F>
std::expected<std::jthread, std::error_code> spawn(std::string name, F&& fn) {
    try {
        return std::jthread(detail::task_body(std::move(name), std::forward<F>(fn)));
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
}

// Starts `fn()` or `fn(std::stop_token)` on a detached thread; the token is `stop`.
template <typename F>
std::expected<void, std::error_code> spawn_detached(std::string name, F&& fn, std::stop_token stop = {}) {
    try {
        std::thread(detail::task_body(std::move(name), std::forward<F>(fn)), std::move(stop)).detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
}

}  // namespace foundation
