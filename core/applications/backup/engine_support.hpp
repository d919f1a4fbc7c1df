#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "api_types/remote_storage.hpp"
#include "core/adapters/storage/storage_factory.hpp"
#include "core/domain/api_client_error_conversion.hpp"
#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"
#include "foundation/uuid/uuid.hpp"

// Small glue shared by the backup engine's templates.
namespace quillmere_core::applications::backup::detail {

// A port held by value or through a (smart) pointer, as a reference.
template <class P>
decltype(auto) port(P& held) {
    if constexpr (std::is_pointer_v<P> || requires { held.operator->(); }) {
        return (*held);
    } else {
        return (held);
    }
}

// The storage adaptor for one file's chunks, by the factory's rules. An environment may bring its own
// `storage_factory(config, storage_id)`; tests bind in-memory storage that way.
template <class E>
Result<ports::BoxedStoragePort> chunk_storage_for(
    E& env, const api_types::remote_storage::RemoteStorageConfig& config,
    const foundation::Uuid& storage_id) {
    if constexpr (requires { env.storage_factory(config, storage_id); }) {
        return env.storage_factory(config, storage_id);
    } else {
        return quillmere_core::adapters::storage::create_storage_port(config, storage_id, false);
    }
}

using ports::borrow;

}  // namespace quillmere_core::applications::backup::detail
