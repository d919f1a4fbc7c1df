#include "core/adapters/storage/sftp/sftp_connection.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/encoding/encoding.hpp"
#include "testing/peers/sftp_peer.hpp"

namespace quillmere_core::adapters::storage::sftp {
namespace {

using quillmere_testing::SftpPeer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::size_t open_fd_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A user name no account has: if it ever shows up in the server's log, credentials were offered.
std::string unique_user(const std::string& label) {
    return "qm-" + label + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A TCP relay to the server that can be told to stop relaying, to play a server that goes silent
// in the middle of a session. With `after_key_exchange` it stops by itself at the client's first
// message after its NEWKEYS, the first one that asks for authentication: a server that finished the
// key exchange and then never answers.
class FreezableRelay {
  public:
    explicit FreezableRelay(std::uint16_t target_port, bool after_key_exchange = false)
        : target_port_(target_port), after_key_exchange_(after_key_exchange) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FreezableRelay() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    void freeze() { frozen_ = true; }

  private:
    void run() {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(target_port_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            char buffer[16384];
            while (!stop_) {
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(fds, 2, 20) <= 0 || frozen_) continue;
                bool closed = false;
                for (int i = 0; i < 2 && !closed && !frozen_; ++i) {
                    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                    if (i == 0 && client_sent_newkeys_) {
                        frozen_ = true;
                        break;
                    }
                    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                    if (i == 0 && n > 0 && after_key_exchange_)
                        watch_client(std::string_view(buffer, static_cast<std::size_t>(n)));
                    if (n <= 0 ||
                        ::write(i == 0 ? server : client, buffer, static_cast<std::size_t>(n)) != n) {
                        closed = true;
                    }
                }
                if (closed) break;
            }
        }
        ::close(server);
        ::close(client);
    }

    // Until NEWKEYS the client's packets are plain: its version line, then packets of a 4-byte length,
    // a padding length and the message number.
    void watch_client(std::string_view data) {
        if (client_sent_newkeys_) return;
        pending_.append(data);
        if (!version_read_) {
            const auto end = pending_.find('\n');
            if (end == std::string::npos) return;
            pending_.erase(0, end + 1);
            version_read_ = true;
        }
        while (pending_.size() >= 6) {
            const auto* b = reinterpret_cast<const unsigned char*>(pending_.data());
            const std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                                       (std::size_t{b[2]} << 8) | std::size_t{b[3]};
            if (pending_.size() < 4 + length) return;
            const int message = b[5];
            pending_.erase(0, 4 + length);
            if (message == 21) {  // SSH_MSG_NEWKEYS
                client_sent_newkeys_ = true;
                return;
            }
        }
    }

    std::uint16_t target_port_;
    bool after_key_exchange_ = false;
    bool version_read_ = false;
    bool client_sent_newkeys_ = false;
    std::string pending_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> frozen_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SftpConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto found = quillmere_testing::sftp_peer_from_env();
        if (!found) GTEST_SKIP() << "QM_SFTP_* not set: run through scripts/test";
        peer = *found;
    }
    SftpPeer peer;
};

TEST(SftpFingerprint, MatchesOpenSshForAKeyBlob) {
    auto peer = quillmere_testing::sftp_peer_from_env();
    if (!peer) GTEST_SKIP() << "QM_SFTP_* not set: run through scripts/test";
    // The public key file is "<type> <Base64 of the wire blob> <comment>".
    const std::string line = quillmere_testing::read_text_file(peer->host_public_key_file);
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    auto blob = foundation::encoding::base64_decode(line.substr(first + 1, second - first - 1));
    ASSERT_TRUE(blob);
    const std::string fingerprint = fingerprint_of_key_blob(*blob);
    EXPECT_EQ(fingerprint, peer->fingerprint);
    EXPECT_EQ(fingerprint.size(), 50u);
}

TEST(SftpHostKeyDecision, Table) {
    const std::string fp = "SHA256:Nw/ZcNuCfHgOqTfYnmEMapH32zrecyxHmn1U2MBHDOg";
    EXPECT_EQ(accept_server_key(fp, HostKeyMode::Verify, fp), HostKeyDecision::Accept);
    EXPECT_EQ(accept_server_key(fp, HostKeyMode::Capture, fp), HostKeyDecision::Accept);
    EXPECT_EQ(accept_server_key(std::nullopt, HostKeyMode::Verify, fp), HostKeyDecision::Reject);
    EXPECT_EQ(accept_server_key(std::nullopt, HostKeyMode::Capture, fp), HostKeyDecision::Accept);
    for (const std::string& other : {fp + " ", " " + fp, fp + "=", std::string("sha256:") + fp.substr(7),
                                     std::string(""), fp.substr(7)}) {
        EXPECT_EQ(accept_server_key(other, HostKeyMode::Verify, fp), HostKeyDecision::Reject) << other;
        EXPECT_EQ(accept_server_key(other, HostKeyMode::Capture, fp), HostKeyDecision::Reject) << other;
    }
}

TEST_F(SftpConnectionTest, ConfirmedKeyConnectsWithEachAuthentication) {
    struct Case {
        const char* name;
        SftpSettings settings;
    };
    SftpSettings rsa = peer.key_settings("/");
    rsa.auth = SftpPrivateKeyAuth{peer.rsa_key_pem, std::nullopt};  // gets in only via rsa-sha2
    SftpSettings encrypted = peer.key_settings("/");
    encrypted.auth = SftpPrivateKeyAuth{peer.encrypted_key_pem, peer.encrypted_key_passphrase};
    const Case cases[] = {
        {"ed25519", peer.key_settings("/")},
        {"rsa", rsa},
        {"encrypted ed25519", encrypted},
        {"password", peer.password_settings("/")},
    };
    for (const Case& c : cases) {
        for (HostKeyMode mode : {HostKeyMode::Verify, HostKeyMode::Capture}) {
            auto connection = connect(c.settings, mode);
            ASSERT_TRUE(connection) << c.name << ": " << connection.error();
            EXPECT_TRUE(connection->is_ready()) << c.name;
            EXPECT_EQ(connection->host_key_fingerprint(), peer.fingerprint) << c.name;
            auto root = connection->stat("/");
            ASSERT_TRUE(root) << c.name << ": " << root.error().text;
            EXPECT_TRUE(root->is_directory);
        }
    }
}

TEST_F(SftpConnectionTest, UnconfirmedOrDifferentKeyIsRefusedBeforeCredentials) {
    const std::string user = unique_user("refused");
    std::vector<std::optional<std::string>> known = {std::nullopt,
                                                     peer.fingerprint + " ",
                                                     " " + peer.fingerprint,
                                                     peer.fingerprint + "=",
                                                     "sha256:" + peer.fingerprint.substr(7),
                                                     std::string(""),
                                                     "MD5:00:11:22"};
    const std::size_t fds = open_fd_count();
    for (const auto& key : known) {
        SftpSettings settings = peer.password_settings("/");
        settings.username = user;
        settings.known_host_key = key;
        std::vector<HostKeyMode> modes = {HostKeyMode::Verify};
        if (key) modes.push_back(HostKeyMode::Capture);  // with a key, Capture verifies too
        for (HostKeyMode mode : modes) {
            auto connection = connect(settings, mode);
            ASSERT_FALSE(connection) << key.value_or("(none)");
            EXPECT_EQ(connection.error().kind(), AppError::Kind::Network);
            EXPECT_EQ(connection.error().message(), "SFTP server not reachable: Unknown server key");
        }
    }
    EXPECT_EQ(open_fd_count(), fds);  // nothing left open
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THAT(quillmere_testing::read_text_file(peer.sshd_log), Not(HasSubstr(user)));
}

TEST_F(SftpConnectionTest, CaptureWithoutKeyStopsBeforeAuthentication) {
    const std::string user = unique_user("capture");
    SftpSettings settings = peer.password_settings("/");
    settings.username = user;
    settings.known_host_key.reset();
    auto connection = connect(settings, HostKeyMode::Capture);
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_FALSE(connection->is_ready());
    EXPECT_EQ(connection->host_key_fingerprint(), peer.fingerprint);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THAT(quillmere_testing::read_text_file(peer.sshd_log), Not(HasSubstr(user)));
}

TEST_F(SftpConnectionTest, AuthenticationFailures) {
    SftpSettings wrong_password = peer.password_settings("/");
    wrong_password.auth = SftpPasswordAuth{"not-the-password-Zq81"};
    auto refused = connect(wrong_password, HostKeyMode::Verify);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::PermissionDenied);
    EXPECT_EQ(refused.error().message(), "SFTP authentication failed");
    EXPECT_FALSE(refused.error().source());
    EXPECT_THAT(refused.error().debug(), Not(HasSubstr("Zq81")));

    // A key the account does not authorise: refused by the server, not by the key reader.
    SftpSettings unknown_key = peer.key_settings("/");
    unknown_key.username = peer.password_user;
    unknown_key.auth = SftpPrivateKeyAuth{peer.rsa_key_pem, std::nullopt};
    auto unauthorised = connect(unknown_key, HostKeyMode::Verify);
    ASSERT_FALSE(unauthorised);
    EXPECT_EQ(unauthorised.error().message(), "SFTP authentication failed");
}

TEST_F(SftpConnectionTest, UnreadablePrivateKeys) {
    struct Case {
        const char* name;
        std::string pem;
        std::optional<std::string> passphrase;
        const char* reason;  // part of the decoder's text that the message carries
    };
    const Case cases[] = {
        {"not a key",
         "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n-----END OPENSSH PRIVATE KEY-----\n",
         std::nullopt, "Not an OpenSSH private key"},
        {"plain text", "hello", std::nullopt, "unsupported"},
        // The decoder says nothing here: our own description stands in.
        {"encrypted, no passphrase", peer.encrypted_key_pem, std::nullopt,
         "passphrase that is missing or wrong"},
        {"encrypted, wrong passphrase", peer.encrypted_key_pem, std::string("wrong-Pw77"),
         "correct password?"},
    };
    for (const Case& c : cases) {
        SftpSettings settings = peer.key_settings("/");
        settings.auth = SftpPrivateKeyAuth{c.pem, c.passphrase};
        // An error earlier work on this thread left queued is not the key's.
        ERR_raise_data(ERR_LIB_USER, 1, "left by earlier work");
        auto connection = connect(settings, HostKeyMode::Verify);
        ASSERT_FALSE(connection) << c.name;
        EXPECT_THAT(connection.error().message(), Not(HasSubstr("lib(128)"))) << c.name;
        EXPECT_EQ(connection.error().kind(), AppError::Kind::Validation) << c.name;
        EXPECT_THAT(connection.error().message(), StartsWith("SFTP private key could not be read: "))
            << c.name;
        EXPECT_THAT(connection.error().message(), HasSubstr(c.reason)) << c.name;
        EXPECT_THAT(connection.error().debug(), Not(HasSubstr("wrong-Pw77")));
        EXPECT_THAT(connection.error().debug(), Not(HasSubstr("PRIVATE KEY")));
    }
}

TEST_F(SftpConnectionTest, AccountWithoutSftpFailsAtSftpStart) {
    SftpSettings settings = peer.key_settings("/");
    settings.username = peer.nosftp_user;
    auto connection = connect(settings, HostKeyMode::Verify);
    ASSERT_FALSE(connection);
    EXPECT_THAT(connection.error().message(), StartsWith("failed to start SFTP session: "));
}

TEST_F(SftpConnectionTest, RefusedPortFailsAtOnce) {
    // Bind a port, then close it: nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);

    SftpSettings settings = peer.key_settings("/");
    settings.port = ntohs(address.sin_port);
    auto connection = connect(settings, HostKeyMode::Verify);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind(), AppError::Kind::Network);
    EXPECT_THAT(connection.error().message(), StartsWith("SFTP server not reachable: "));
}

TEST_F(SftpConnectionTest, SilentServerHitsTheConnectLimit) {
    // Listening without ever accepting: the TCP connection succeeds, no identification follows.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

    SftpSettings settings = peer.key_settings("/");
    settings.port = ntohs(address.sin_port);
    settings.time_limits.connect = std::chrono::milliseconds(300);
    const std::size_t fds = open_fd_count();
    auto connection = connect(settings, HostKeyMode::Verify);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind(), AppError::Kind::Network);
    EXPECT_EQ(connection.error().message(), "SFTP connection timed out");
    EXPECT_FALSE(connection.error().source());
    EXPECT_EQ(open_fd_count(), fds);
    ::close(fd);
}

TEST_F(SftpConnectionTest, ServerSilentAfterTheKeyExchangeHitsTheAuthenticationLimit) {
    for (const bool with_password : {false, true}) {
        SCOPED_TRACE(with_password ? "password" : "private key");
        const std::size_t fds = open_fd_count();
        {
            FreezableRelay relay(peer.port, true);
            SftpSettings settings = with_password ? peer.password_settings("/") : peer.key_settings("/");
            settings.port = relay.port();
            settings.time_limits.authenticate = std::chrono::milliseconds(500);
            const auto started = std::chrono::steady_clock::now();
            auto connection = connect(settings, HostKeyMode::Verify);
            const auto waited = std::chrono::steady_clock::now() - started;
            ASSERT_FALSE(connection);
            EXPECT_EQ(connection.error().kind(), AppError::Kind::Network);
            EXPECT_EQ(connection.error().message(), "SFTP authentication timed out");
            EXPECT_FALSE(connection.error().source());
            EXPECT_GE(waited, std::chrono::milliseconds(500));
        }
        EXPECT_EQ(open_fd_count(), fds);  // the session's socket went with the failed connection
    }
}

TEST_F(SftpConnectionTest, SilentSessionHitsTheRequestLimit) {
    FreezableRelay relay(peer.port);
    SftpSettings settings = peer.key_settings("/");
    settings.port = relay.port();
    settings.time_limits.request = std::chrono::milliseconds(700);
    auto connection = connect(settings, HostKeyMode::Verify);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->exists("/"));
    relay.freeze();
    const auto started = std::chrono::steady_clock::now();
    auto present = connection->exists("/");
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(present);
    EXPECT_EQ(present.error().text, "Timeout");
    EXPECT_GE(waited, std::chrono::milliseconds(700));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(map_sftp_error(present.error(), "failed to check SFTP object").to_string(),
              "Network error: failed to check SFTP object: Timeout");
}

TEST_F(SftpConnectionTest, ConcurrentConnectionsAreIndependent) {
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            auto connection = connect(peer.key_settings("/"), HostKeyMode::Verify);
            if (connection && connection->is_ready() && connection->stat("/")) ready.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ready.load(), 4);
}

}  // namespace
}  // namespace quillmere_core::adapters::storage::sftp
