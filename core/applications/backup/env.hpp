#pragma once

#include <concepts>

// What the backup engine needs of its environment; the engine is generic over it and binds at compile
// time. AppEnv is the production model.
namespace quillmere_core::applications::backup::env {

template <class E>
concept BackupEnv = std::copyable<E> && requires(const E& env) {
    { env.clone_env() } -> std::same_as<E>;
    env.api;
    env.local_index;
};

}  // namespace quillmere_core::applications::backup::env
