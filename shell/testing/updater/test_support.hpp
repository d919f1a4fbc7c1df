/*
 * Serves update manifests and files from a loopback HTTP server, along with helpers that read the
 * checked-in fixtures. A test chooses the manifest with publish or set_manifest, and endpoint()
 * gives the address it is fetched from. The url inside a published manifest then leads the client
 * to one of the download routes: a whole file, a 404 or a broken transfer. Handlers read the
 * manifest and payload under a mutex at request time, so a test can swap either while the server
 * runs.
 */
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/encoding/encoding.hpp"
#include "shell/updater/updater.hpp"
#include "testing/fixtures.hpp"
#include "testing/loopback_server.hpp"

// The checked-in update fixtures of testdata/ (see its README) and a loopback server that publishes them.
namespace shell::updater::test_support {

inline std::filesystem::path testdata(const std::string& name) {
    const char* source = std::getenv("QM_SOURCE_DIR");
    // Without QM_SOURCE_DIR the path is relative to the working directory, so the test must then
    // run from the source root.
    return std::filesystem::path(source ? source : ".") / "shell" / "updater" / "testdata" / name;
}

inline std::string fixture_text(const std::string& name) {
    const auto bytes = quillmere_testing::read_file(testdata(name));
    return std::string(bytes.begin(), bytes.end());
}

inline std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
    return quillmere_testing::read_file(testdata(name));
}

inline std::string base64_of(const std::string& text) {
    return foundation::encoding::base64_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The update server: a manifest and the files it points at, on loopback.
class UpdateServer {
  public:
    UpdateServer() {
        server_.http().Get("/stable/latest-updater.json",
                           [this](const httplib::Request&, httplib::Response& res) {
                               std::lock_guard lock(mutex_);
                               res.set_content(manifest_, "application/json");
                           });
        server_.http().Get("/download/update.bin",
                           [this](const httplib::Request& req, httplib::Response& res) {
                               ++downloads;
                               std::lock_guard lock(mutex_);
                               last_accept = req.get_header_value("Accept");
                               last_user_agent = req.get_header_value("User-Agent");
                               res.set_content(as_text(payload_), "application/octet-stream");
                           });
        server_.http().Get("/download/missing", [this](const httplib::Request&, httplib::Response& res) {
            ++downloads;
            res.status = 404;
        });
        // Announces the whole file, sends half of it and drops the connection.
        server_.http().Get("/download/truncated", [this](const httplib::Request&, httplib::Response& res) {
            ++downloads;
            // Read from the fixture itself, so set_payload does not change what this route sends.
            const auto bytes = fixture_bytes("update.bin");
            res.set_content_provider(bytes.size(), "application/octet-stream",
                                     [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // For a 1000-byte file the first call has offset 0 and
                                         // writes 500 bytes; the next has offset 500 and returns
                                         // false, which makes httplib drop the connection short of
                                         // the announced length.
                                         if (offset > 0) return false;
                                         sink.write(reinterpret_cast<const char*>(bytes.data()),
                                                    bytes.size() / 2);
                                         return true;
                                     });
        });
        // Started last, once every route is registered and the member initialisers have filled the
        // manifest and payload.
        server_.start();
    }

    std::string endpoint() const { return server_.url() + "/stable/latest-updater.json"; }

    // A manifest offering `version` at `path` with this .minisig text.
    void publish(const std::string& version, const std::string& path, const std::string& minisig,
                 const char* notes = nullptr) {
        // The path is appended as it is to the server's url, so it must begin with a slash.
        nlohmann::json entry = {{"url", server_.url() + path}, {"signature", base64_of(minisig)}};
        nlohmann::json manifest = {{"version", version},
                                   {"pub_date", "2026-12-01T10:00:00Z"},
                                   {"platforms", {{UpdaterSettings::default_target(), entry}}}};
        // A null `notes` leaves the key out of the manifest instead of writing an empty one.
        if (notes) manifest["notes"] = notes;
        std::lock_guard lock(mutex_);
        manifest_ = manifest.dump();
    }
    void set_manifest(std::string text) {
        std::lock_guard lock(mutex_);
        manifest_ = std::move(text);
    }
    void set_payload(std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        payload_ = std::move(bytes);
    }

    // Counts requests to all three download routes, failed ones included, but not manifest
    // fetches.
    std::atomic<int> downloads{0};
    // Taken from the latest request for update.bin; the other routes leave them unchanged.
    std::string last_accept, last_user_agent;

  private:
    quillmere_testing::LoopbackServer server_;
    std::mutex mutex_;
    std::string manifest_ = "{}";
    std::vector<std::uint8_t> payload_ = fixture_bytes("update.bin");
};

}  // namespace shell::updater::test_support
