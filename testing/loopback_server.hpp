#pragma once

// An in-process cpp-httplib server on 127.0.0.1 and a free port, plain or TLS, stopped and joined when the
// object goes away. Header-only; the test program links cpp-httplib.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace quillmere_testing {

class LoopbackServer {
  public:
    LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}
    LoopbackServer(const std::string& cert_path, const std::string& key_path)
        : server_(std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str())) {
        if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Register handlers before start().
    httplib::Server& http() { return *server_; }

    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 500 && !server_->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    int port() const { return port_; }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace quillmere_testing
