#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The interface's built files, stored in the program Brotli-compressed and keyed by path ("/index.html"),
// with the script hashes the content security policy needs. The table is generated when the program is
// built (tools/embed_assets.cpp); the program and the tests each link a table of their own.
namespace shell::desktop {

struct EmbeddedAsset {
    std::string_view key;
    std::span<const unsigned char> brotli;
};

struct PageHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;  // the page's inline scripts, in document order
};

struct AssetTable {
    std::span<const EmbeddedAsset> assets;
    std::span<const std::string_view> global_hashes;  // the script loaders, for every page
    std::span<const PageHashes> pages;
};

// Defined by the generated source linked into the executable.
const AssetTable& embedded_asset_table();

// Read-only and shared by every request; each call decompresses into a buffer of its own.
class AssetSet {
  public:
    explicit AssetSet(const AssetTable& table) : table_(&table) {}

    // The file's bytes, or none when the key is absent or its stream does not decompress.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    // The global hashes, then the page's own ones.
    std::vector<std::string> csp_hashes(std::string_view page_key) const;

  private:
    const AssetTable* table_;
};

// Brotli stream to bytes; none when the stream is damaged or incomplete.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stream,
                                                           std::size_t size_hint);

}  // namespace shell::desktop
