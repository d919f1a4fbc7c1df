/*
 * Checks the path from embedded table to answered request: stored bytes and hashes, decompression,
 * address parsing, fallback, policy text and the context built from them. The asset tests compare
 * against the files under testdata/ui, found through QM_SOURCE_DIR or else the working directory.
 * Expected policies are mostly written out in full, so a change of wording, order or build domain
 * shows up here.
 */
#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "foundation/log/log.hpp"
#include "shell/desktop/app_context.hpp"
#include "shell/desktop/asset_resolver.hpp"
#include "shell/desktop/assets.hpp"

namespace shell::desktop {
namespace {

std::string source_file(const std::string& name) {
    // Binary mode keeps line endings as they are, since the comparison is byte for byte.
    std::ifstream in(std::string(std::getenv("QM_SOURCE_DIR") ? std::getenv("QM_SOURCE_DIR") : ".") +
                         "/shell/desktop/testdata/ui/" + name,
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(EmbeddedAssets, HoldTheBuiltFilesExactlyWithTheirScriptHashes) {
    const AssetSet assets(embedded_asset_table());
    for (const std::string name : {"index.html", "frame.html", "probe-0123456789abcdef.js"}) {
        auto bytes = assets.get("/" + name);
        ASSERT_TRUE(bytes) << name;
        EXPECT_EQ(text_of(*bytes), source_file(name)) << name;
    }
    auto wasm = assets.get("/probe-0123456789abcdef_bg.wasm");
    ASSERT_TRUE(wasm);
    // The four bytes that open every WebAssembly module, enough to show that the binary file was
    // unpacked.
    EXPECT_TRUE(std::equal(wasm->begin(), wasm->begin() + 4, std::begin({0x00, 0x61, 0x73, 0x6d})));
    EXPECT_FALSE(assets.get("/probe-0123456789abcdef_bg.c")) << "sources are not embedded";
    EXPECT_FALSE(assets.get("index.html")) << "keys begin with /";

    // The loader's hash for every page, then the page's two inline scripts in document order.
    const auto hashes = assets.csp_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 3u);
    // A SHA-256 digest is 32 bytes, which base64 writes as 43 characters and one "=". The single
    // quotes are part of the policy's syntax.
    for (const auto& hash : hashes)
        EXPECT_TRUE(std::regex_match(hash, std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
    EXPECT_EQ(hashes.size(), 3u);
    // The stylesheet has no page entry, so only the global hash is left. It equals the first one
    // above because global hashes come before a page's own.
    EXPECT_EQ(assets.csp_hashes("/output.css"), std::vector<std::string>{hashes[0]});
    // One global hash and one for the page's own script.
    EXPECT_EQ(assets.csp_hashes("/frame.html").size(), 2u);
}

TEST(EmbeddedAssets, DamagedOrTruncatedStreamsAreAbsent) {
    // Longer than the decoder's 4096-byte output buffer, so unpacking takes at least three rounds:
    // 4096 + 4096 + 1808.
    const std::string text(10'000, 'q');
    std::string stream(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    // Passed in as the room available and set by the encoder to the length written; the resize
    // below drops the unused rest.
    std::size_t size = stream.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(stream.data())));
    stream.resize(size);
    // The span does not own its bytes. The temporary strings passed below live until the end of
    // their full expression, which covers the call.
    auto span = [](const std::string& s) {
        return std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    auto whole = brotli_decompress(span(stream), stream.size());
    ASSERT_TRUE(whole);
    EXPECT_EQ(text_of(*whole), text);
    // One byte short, the decoder still asks for input when none is left, and that counts as
    // failure although some output may already exist.
    EXPECT_FALSE(brotli_decompress(span(stream.substr(0, stream.size() - 1)), 0));
    EXPECT_FALSE(brotli_decompress(span("not brotli at all"), 0));
}

TEST(AssetResolver, PathsOfRequests) {
    // The cases cover each step of the path rules. "%2E" decodes to a dot, while "%ZZ" is no hex
    // pair and stays as written. "%FF" alone is not valid UTF-8 and becomes U+FFFD, the three
    // bytes EF BF BD. An address of another origin gives an empty path and so the index page.
    struct Case {
        std::string url, path;
    } cases[] = {
        {"quillmere://app", "index.html"},
        {"quillmere://app/", "index.html"},
        {"quillmere://app/index.html?x=1#top", "index.html"},
        {"quillmere://app/index%2Ehtml", "index.html"},
        {"quillmere://app/settings/", "settings"},
        {"quillmere://app/a%ZZb", "a%ZZb"},
        {"quillmere://app/%FF", "\xEF\xBF\xBD"},
        {"https://elsewhere.example/index.html", "index.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_path(c.url), c.path) << c.url;
}

TEST(AssetResolver, ServesTypesPolicyAndFallsBackToThePage) {
    // Installed before the first request, so the fallback messages checked further down are
    // recorded.
    auto capture = foundation::log::install_capture();
    const AssetSet assets(embedded_asset_table());
    const std::string policy = content_security_policy();

    // Lower-case hex, a query and a fragment together must still reach the page directly.
    auto page = resolve_asset(assets, policy, "quillmere://app/index%2ehtml?q#f");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, "/index.html");
    EXPECT_EQ(page->content_type, "text/html");
    ASSERT_TRUE(page->csp);
    EXPECT_EQ(*page->csp, policy_with_hashes(policy, assets.csp_hashes("/index.html")));

    auto wasm = resolve_asset(assets, policy, "quillmere://app/probe-0123456789abcdef_bg.wasm");
    ASSERT_TRUE(wasm);
    EXPECT_EQ(wasm->content_type, "application/wasm");
    // Only keys ending in ".html" carry a policy.
    EXPECT_FALSE(wasm->csp);
    auto loader = resolve_asset(assets, policy, "quillmere://app/probe-0123456789abcdef.js");
    ASSERT_TRUE(loader);
    EXPECT_EQ(loader->content_type, "text/javascript");
    EXPECT_FALSE(loader->csp);

    // Drops what the earlier requests logged, so the list below holds the messages of the next
    // request alone.
    capture->clear();
    auto route = resolve_asset(assets, policy, "quillmere://app/backups/42");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->key, "/index.html");
    EXPECT_TRUE(route->csp);
    std::vector<std::string> messages;
    for (const auto& r : capture->records()) messages.push_back(r.message);
    // Three misses give three messages; the fourth candidate is found and logs nothing. Each
    // message names the original path and the next candidate.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Asset `backups/42` not found; fallback to backups/42.html",
                            "Asset `backups/42` not found; fallback to backups/42/index.html",
                            "Asset `backups/42` not found; fallback to index.html",
                        }));

    // A folder with a page of its own is served that page.
    auto frame = resolve_asset(assets, policy, "quillmere://app/frame");
    // "/frame" is not a key, so the second candidate, "/frame.html", answers before the index page
    // is reached.
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->key, "/frame.html");
}

TEST(ContentSecurityPolicy, SixDirectivesWithHashesAddedToScripts) {
    const std::string policy = content_security_policy();
    EXPECT_EQ(policy,
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob:; connect-src 'self' http://localhost:* https://*.amazonaws.com "
              "https://*.quillmere.app; font-src 'self' data:");
    // The extended directive stands in the middle, which shows that the hashes go inside it, in
    // the order given, and that its neighbours keep their place.
    EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'; font-src data:",
                                 {"'sha256-a'", "'sha256-b'"}),
              "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; font-src data:");
}

TEST(AppContextBuild, PasswordResetServiceIsABuildSettingThePageMayReach) {
    auto context = build_context(AssetSet(embedded_asset_table()));
    ASSERT_TRUE(context) << context.error();
    // The built-in address lies under the service's domain, which the policy lets the page reach.
    EXPECT_EQ(context->password_reset_service, "https://account.quillmere.app/");
    // A fresh context has the plain policy: no extra origin is added for the built-in service.
    EXPECT_EQ(context->csp, content_security_policy());
    // A loopback address is not covered by the policy's "localhost" entry, so the page could not
    // reach it without the added origin.
    use_password_reset_service(*context, "http://127.0.0.1:4321/");
    EXPECT_EQ(context->password_reset_service, "http://127.0.0.1:4321/");
    // The origin appears without its final slash, at the end of connect-src, while the stored
    // address above keeps the slash.
    EXPECT_EQ(context->csp,
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob:; connect-src 'self' http://localhost:* https://*.amazonaws.com "
              "https://*.quillmere.app http://127.0.0.1:4321; font-src 'self' data:");
}

TEST(AppContextBuild, IdentityWindowAndUpdaterSettings) {
    auto context = build_context(AssetSet(embedded_asset_table()));
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->product_name, "QuillMere");
    // The middle number of "0.6.0", read from the parsed version and not from its text.
    EXPECT_EQ(context->version.minor, 6u);
    EXPECT_EQ(context->window.label, "main");
    EXPECT_EQ(std::tie(context->window.width, context->window.height, context->window.min_width,
                       context->window.min_height),
              std::make_tuple(1280, 800, 960, 600));
    const auto& updater = context->plugins.at("updater");
    EXPECT_EQ(updater.size(), 3u);
    // Only the end of the address is compared, so the host remains free for the build to set.
    EXPECT_TRUE(updater.at("endpoints").at(0).get<std::string>().ends_with("/stable/latest-updater.json"));
    EXPECT_EQ(updater.at("windows").dump(), R"({"installMode":"passive"})");
    ASSERT_NE(context->default_icon, nullptr);
    // 32 * 32 pixels of 4 bytes each.
    EXPECT_EQ(context->default_icon->size(), 4096u);
}

}  // namespace
}  // namespace shell::desktop
