#pragma once

#include <concepts>

// What the restore engine needs of its environment; the engine is generic over it and binds at compile
// time. AppEnv is the production model.
namespace quillmere_core::applications::restore::env {

template <class E>
concept RestoreEnv = std::copyable<E> && requires(const E& env) {
    { env.clone_env() } -> std::same_as<E>;
    env.api;
};

}  // namespace quillmere_core::applications::restore::env
