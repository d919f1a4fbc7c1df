// The chunk catalogue under "api/chunk/": one row per storage and content hash, linked to the file
// versions that use it by chunk index. A chunk a collection run holds is not taken up (gc.cpp).
#include <limits>

#include "testing/service_standin/standin.hpp"

namespace standin {

namespace {

void check_status_history(const json& history) {
    if (!history.is_array() || history.empty())
        refuse_validation("expected a non-empty list: status_history");
    for (const auto& entry : history) {
        if (!entry.is_object()) refuse_validation("expected an object: status_history[]");
        const Body row(entry);
        row.timestamp("timestamp");
        row.choice("status", {"Verified"});
    }
}

void create(Call& call) {
    const json hash = call.body.bytes("hash", 32);
    const std::string hash_hex = hex(hash);
    const std::int64_t size = call.body.integer("size", 0, std::numeric_limits<std::int64_t>::max());
    const Storage& storage = owned(state.store.storages, call.body.uuid("storage_id"), call, "storage");
    const FileVersion& version =
        owned(state.store.versions, call.body.uuid("remote_file_version_id"), call, "file version");
    if (version.storage_id != storage.id) refuse_validation("storage_id is not the file version's storage");
    const std::int64_t index = call.body.integer("chunk_index", 0, 2147483647LL);
    const json& meta = call.body.member("storage_meta");
    check_storage_meta(meta, "storage_meta", call.uid(), hash_hex);
    check_status_history(call.body.member("status_history"));

    const auto key = std::make_pair(storage.id, hash_hex);
    const auto known = state.store.chunk_by_hash.find(key);
    bool existed = known != state.store.chunk_by_hash.end();
    std::string chunk_id;
    Chunk* lapsed = nullptr;
    if (existed) {
        // The stored metadata stays; a rewrite of the object corrects it with update-storage-meta.
        chunk_id = known->second;
        Chunk& stored = state.store.chunks.at(chunk_id);
        if (stored.size != size) refuse_conflict("A chunk with this hash is known with another size.");
        // A collection may be deleting the object this registration leans on.
        const ChunkHold hold = chunk_hold(stored);
        if (hold == ChunkHold::Held) refuse_conflict(kChunkHeldMessage);
        if (hold == ChunkHold::Lapsed) lapsed = &stored;
    } else {
        Chunk chunk{state.next_id(), call.uid(), storage.id, hash, hash_hex, size, meta, {}};
        chunk_id = chunk.id;
        state.store.chunks[chunk.id] = chunk;
        state.store.chunk_by_hash[key] = chunk.id;
        changed(state.store.chunks, chunk.id);
    }

    auto& links = state.store.version_chunks[version.id];
    const auto link = links.find(index);
    if (link != links.end() && link->second != chunk_id)
        refuse_conflict("Chunk " + std::to_string(index) + " of this file version is registered already.");
    if (lapsed != nullptr) {
        // The object may have been deleted by a collection that never confirmed it: the chunk counts as
        // new, so that a client that found the object in storage writes it again. A seal that comes with
        // an object written just now is taken, and the row is trusted again.
        existed = false;
        if (meta["ObjectStore"].contains("encryption")) {
            lapsed->storage_meta = meta;
            lapsed->reserved_by.clear();
            changed(state.store.chunks, lapsed->id);
        }
    }
    links[index] = chunk_id;
    changed(state.store.version_chunks, version.id);
    call.ok({{"id", chunk_id}, {"existed_in_db", existed}});
}

void update_storage_meta(Call& call) {
    Chunk& chunk = owned(state.store.chunks, call.body.uuid("chunk_id"), call, "chunk");
    const json& meta = call.body.member("storage_meta");
    check_storage_meta(meta, "storage_meta", call.uid(), chunk.hash_hex);
    if (chunk_hold(chunk) == ChunkHold::Held) refuse_conflict(kChunkHeldMessage);
    chunk.storage_meta = meta;
    // The object was written again under this seal, so a lapsed hold is over.
    if (meta["ObjectStore"].contains("encryption")) chunk.reserved_by.clear();
    changed(state.store.chunks, chunk.id);
    call.ok_empty();
}

void version_chunks(Call& call) {
    const FileVersion& version =
        owned(state.store.versions, call.body.uuid("version_id"), call, "file version");
    json rows = json::array();
    const auto links = state.store.version_chunks.find(version.id);
    if (links != state.store.version_chunks.end()) {
        for (const auto& [index, chunk_id] : links->second) {  // in chunk index order
            const Chunk& chunk = state.store.chunks.at(chunk_id);
            rows.push_back({{"chunk_id", chunk.id},
                            {"chunk_index", index},
                            {"hash", chunk.hash},
                            {"size", chunk.size},
                            {"storage_meta", chunk.storage_meta}});
        }
    }
    call.ok({{"chunks", rows}});
}

}  // namespace

void register_chunks() {
    add_route("POST", "api/chunk/create", Input::Object, create);
    add_route("POST", "api/chunk/update-storage-meta", Input::Object, update_storage_meta);
    add_route("POST", "api/chunk/version-chunks", Input::Object, version_chunks);
}

}  // namespace standin
