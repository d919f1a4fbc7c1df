#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmere_core::model {

// One piece of a file, named by the SHA-256 of its plain bytes. It owns its bytes and is moved, whole,
// from the chunker to whoever consumes it.
struct Chunk {
    std::vector<std::uint8_t> data;
    std::array<std::uint8_t, 32> hash{};
    std::uint32_t index = 0;
    std::uint32_t size = 0;

    // The hash as 64 lower-case hex characters; the name of the chunk in storage and at the service.
    std::string hash_string() const;
};

}  // namespace quillmere_core::model
