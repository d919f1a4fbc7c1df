// Build step: turns the interface's built files into the C++ source of the program's asset table. Each
// file is stored Brotli-compressed under its path with a leading "/"; the SHA-256 hashes of the inline
// scripts of every page, and of every script loader (a ".js" file with a "_bg.wasm" module beside it),
// are computed here so that the content security policy admits exactly those scripts.
//
//     qm_embed_assets OUTPUT.cpp ROOT [KEY=FILE ...]
//
// Every regular file under ROOT is embedded except C sources (the build compiles those to WebAssembly
// and passes the modules as KEY=FILE).
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string csp_hash(std::string_view script) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The bodies of the page's inline scripts (those without a "src" attribute), in document order.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> scripts;
    const std::string low = lower(html);
    std::size_t at = 0;
    while ((at = low.find("<script", at)) != std::string::npos) {
        const std::size_t tag_end = low.find('>', at);
        if (tag_end == std::string::npos) break;
        const std::string tag = low.substr(at, tag_end - at);
        const std::size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool has_src = false;
        for (std::size_t s = tag.find("src"); s != std::string::npos; s = tag.find("src", s + 1)) {
            const bool word_start = s > 0 && std::isspace(static_cast<unsigned char>(tag[s - 1]));
            std::size_t after = s + 3;
            while (after < tag.size() && std::isspace(static_cast<unsigned char>(tag[after]))) ++after;
            if (word_start && (after >= tag.size() || tag[after] == '=' ||
                               std::isspace(static_cast<unsigned char>(tag[after])))) {
                has_src = true;
                break;
            }
        }
        if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        at = close + 1;
    }
    return scripts;
}

std::string c_literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
    out << "alignas(16) const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out << "\n";
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
    }
    if (bytes.empty()) out << "0";
    out << "};\n";
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 3) {
        std::cerr << "usage: qm_embed_assets OUTPUT.cpp ROOT [KEY=FILE ...]\n";
        return 2;
    }
    const fs::path output = argv[1];
    const fs::path root = argv[2];
    std::map<std::string, fs::path> files;  // key to file, in key order
    if (fs::is_directory(root)) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            if (entry.path().extension() == ".c" || entry.path().filename().string().starts_with("."))
                continue;
            files["/" + entry.path().lexically_relative(root).generic_string()] = entry.path();
        }
    }
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq == std::string::npos) throw std::runtime_error("expected KEY=FILE: " + arg);
        files[arg.substr(0, eq)] = arg.substr(eq + 1);
    }

    std::vector<std::string> global_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    std::ostringstream code;
    code << "// Generated by qm_embed_assets from the interface's built files. Do not edit.\n"
            "#include \"shell/desktop/assets.hpp\"\n\nnamespace shell::desktop {\nnamespace {\n\n";
    std::size_t index = 0;
    std::vector<std::pair<std::string, std::string>> entries;  // key, array name
    for (const auto& [key, path] : files) {
        const std::string bytes = read_file(path);
        if (key.ends_with(".html")) {
            for (const auto& script : inline_scripts(bytes)) page_hashes[key].push_back(csp_hash(script));
        }
        if (key.ends_with(".js")) {
            const std::string stem = key.substr(0, key.size() - 3);
            if (files.contains(stem + "_bg.wasm")) global_hashes.push_back(csp_hash(bytes));
        }
        const std::string name = "asset_" + std::to_string(index++);
        write_bytes(code, name, compress(bytes));
        entries.emplace_back(key, name);
    }
    code << "\nconst EmbeddedAsset assets[] = {\n";
    for (const auto& [key, name] : entries)
        code << "    {" << c_literal(key) << ", {" << name << ", sizeof " << name << "}},\n";
    if (entries.empty()) code << "    {\"\", {}},\n";
    code << "};\n\nconst std::string_view global_hashes[] = {\n";
    for (const auto& hash : global_hashes) code << "    " << c_literal(hash) << ",\n";
    code << "    \"\"};\n\n";
    std::size_t page_index = 0;
    for (const auto& [key, hashes] : page_hashes) {
        code << "const std::string_view page_" << page_index++ << "[] = {";
        for (const auto& hash : hashes) code << c_literal(hash) << ", ";
        code << "};\n";
    }
    code << "\nconst PageHashes pages[] = {\n";
    page_index = 0;
    for (const auto& [key, hashes] : page_hashes) {
        code << "    {" << c_literal(key) << ", page_" << page_index++ << "},\n";
    }
    if (page_hashes.empty()) code << "    {\"\", {}},\n";
    code << "};\n\n}  // namespace\n\nconst AssetTable& embedded_asset_table() {\n"
         << "    static const AssetTable table{std::span(assets, " << entries.size()
         << "), std::span(global_hashes, " << global_hashes.size() << "), std::span(pages, "
         << page_hashes.size() << ")};\n    return table;\n}\n\n}  // namespace shell::desktop\n";

    std::ofstream out(output, std::ios::binary);
    out << code.str();
    return out.good() ? 0 : 1;
} catch (const std::exception& e) {
    std::cerr << "qm_embed_assets: " << e.what() << "\n";
    return 1;
}
