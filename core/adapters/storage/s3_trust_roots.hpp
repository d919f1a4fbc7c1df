#pragma once

#include <cstdint>
#include <span>

namespace quillmere_core::adapters::storage {

// The DER bytes of the S3 client's trust anchors, fixed at build time from the build machine's
// public web-PKI roots (see core/CMakeLists.txt), in the bundle's order.
std::span<const std::span<const std::uint8_t>> trust_root_ders();

}  // namespace quillmere_core::adapters::storage
