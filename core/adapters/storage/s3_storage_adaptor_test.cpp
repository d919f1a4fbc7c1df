#include "core/adapters/storage/s3_storage_adaptor.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/applications/restore/restore_file.hpp"
#include "foundation/log/log.hpp"
#include "foundation/uuid/uuid.hpp"
#include "testing/loopback_server.hpp"
#include "testing/storage_port_contract.hpp"
#include "testing/test_pki.hpp"

namespace quillmere_core::adapters::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

std::optional<std::string> env(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string source_dir() {
    return env("QM_SOURCE_DIR").value_or(".");
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

// Runs the boto3 helper; its standard output, or nothing when it failed.
std::optional<std::string> peer(const std::string& arguments) {
    const std::string command = "python3 " + quote(source_dir() + "/testing/s3_peer.py") + " " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) return std::nullopt;
    return out;
}

class TempFile {
  public:
    TempFile() {
        char path[] = "/tmp/qm-s3-XXXXXX";
        close(mkstemp(path));
        path_ = path;
    }
    ~TempFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }
    void write(const Bytes& data) const {
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    }
    Bytes read() const {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::string path_;
};

std::string new_bucket_name() {
    return "qm-" + foundation::Uuid::new_v4().to_string();
}

// Settings for a fresh bucket on the radosgw that scripts/test started, or nothing without one.
std::optional<S3AdaptorSettings> peer_settings() {
    const auto endpoint = env("QM_S3_ENDPOINT");
    if (!endpoint) return std::nullopt;
    const std::string bucket = new_bucket_name();
    EXPECT_TRUE(peer("create-bucket " + bucket)) << "could not create bucket " << bucket;
    return S3AdaptorSettings{env("QM_S3_ACCESS_KEY").value_or(""), env("QM_S3_SECRET").value_or(""),
                             "us-east-1", bucket, endpoint};
}

S3StorageAdaptor make(S3AdaptorSettings settings) {
    auto adaptor = S3StorageAdaptor::create(std::move(settings));
    EXPECT_TRUE(adaptor);
    return std::move(*adaptor);
}

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::vector<std::string> texts(const std::vector<ObjectKey>& keys) {
    std::vector<std::string> out;
    for (const auto& key : keys) out.push_back(key.as_str());
    std::sort(out.begin(), out.end());
    return out;
}

// ---- The storage contract against radosgw ----

quillmere_testing::StoragePortContractParam peer_contract() {
    return {"s3_radosgw", [] {
                static const std::optional<S3AdaptorSettings> settings = peer_settings();
                if (!settings) {
                    [] { GTEST_SKIP() << "QM_S3_ENDPOINT is not set (scripts/test starts radosgw)"; }();
                    // Never used: the skipped test's body does not run.
                    return ports::BoxedStoragePort(std::make_unique<S3StorageAdaptor>(
                        make({"unused", "unused", "us-east-1", "unused", "http://127.0.0.1:1"})));
                }
                return ports::BoxedStoragePort(std::make_unique<S3StorageAdaptor>(make(*settings)));
            }};
}

}  // namespace

QM_INSTANTIATE_STORAGE_PORT_CONTRACT(S3Radosgw, peer_contract());

namespace {

// ---- Against radosgw, with boto3 as the independent client ----

class S3PeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto found = peer_settings();
        if (!found) GTEST_SKIP() << "QM_S3_ENDPOINT is not set (scripts/test starts radosgw)";
        settings_ = *found;
        log_ = foundation::log::install_capture();
    }

    std::vector<foundation::log::Record> s3_errors() const {
        std::vector<foundation::log::Record> out;
        for (const auto& record : log_->records()) {
            if (record.message.starts_with("S3 error: ")) out.push_back(record);
        }
        return out;
    }

    S3AdaptorSettings settings_;
    std::shared_ptr<foundation::log::CaptureSink> log_;
};

TEST_F(S3PeerTest, Boto3ReadsWhatWeWriteAndWeReadWhatItWrites) {
    auto adaptor = make(settings_);
    const std::string odd_key = "quillmere-restored/user/caf\xc3\xa9 & co/+plus=%25;v1.2 (final)!.txt";
    Bytes data;
    for (int i = 0; i < 70000; ++i) data.push_back(static_cast<std::uint8_t>(i * 31 + 7));

    const auto stored = adaptor.put(ObjectKey(odd_key), data);
    ASSERT_TRUE(stored) << stored.error().debug();
    TempFile downloaded;
    ASSERT_TRUE(peer("get " + settings_.bucket + " " + quote(odd_key) + " " + downloaded.path()));
    EXPECT_EQ(downloaded.read(), data);
    EXPECT_EQ(peer("exists " + settings_.bucket + " " + quote(odd_key)), "true\n");

    TempFile uploaded;
    uploaded.write(bytes(std::string("from boto3\0\xff", 12)));
    ASSERT_TRUE(peer("put " + settings_.bucket + " 'user/by boto3' " + uploaded.path()));
    EXPECT_EQ(adaptor.get(ObjectKey("user/by boto3")), Result<Bytes>(uploaded.read()));
    EXPECT_EQ(adaptor.exists(ObjectKey("user/by boto3")), Result<bool>(true));

    const auto listed = adaptor.list(ObjectKey(""));
    ASSERT_TRUE(listed) << listed.error().debug();
    const auto boto_listed = peer("list " + settings_.bucket + " ''");
    ASSERT_TRUE(boto_listed);
    std::vector<std::string> boto_keys;
    std::istringstream lines(*boto_listed);
    for (std::string line; std::getline(lines, line);) boto_keys.push_back(line);
    std::sort(boto_keys.begin(), boto_keys.end());
    EXPECT_EQ(texts(*listed), boto_keys);
    EXPECT_EQ(boto_keys.size(), 2u);

    ASSERT_TRUE(adaptor.delete_(ObjectKey(odd_key)));
    EXPECT_EQ(peer("exists " + settings_.bucket + " " + quote(odd_key)), "false\n");
    EXPECT_TRUE(s3_errors().empty());
}

TEST_F(S3PeerTest, MissingObjects) {
    auto adaptor = make(settings_);
    const ObjectKey missing("user/" + std::string(64, 'e'));

    EXPECT_EQ(adaptor.exists(missing), Result<bool>(false));
    EXPECT_TRUE(adaptor.delete_(missing));
    EXPECT_TRUE(s3_errors().empty()) << "a missing object in exists or delete logs nothing";

    const auto got = adaptor.get(missing);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(got.error().message(), "unexpected s3 error");
    EXPECT_EQ(got.error().to_string(), "Internal error: unexpected s3 error");
    ASSERT_TRUE(got.error().source());
    EXPECT_THAT(got.error().source()->text, HasSubstr("NoSuchKey"));

    const auto errors = s3_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "S3 error: service error");
    EXPECT_EQ(errors[0].level, foundation::log::Level::Error);
    EXPECT_EQ(errors[0].target, kS3Target);
    EXPECT_TRUE(errors[0].fields.empty());
}

TEST_F(S3PeerTest, ListFollowsContinuationPastOneAnswer) {
    auto adaptor = make(settings_);
    constexpr int kObjects = 1003;  // one answer holds at most 1000 keys
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < kObjects; i += 8) {
                if (adaptor.put(ObjectKey(fmt::format("user/{:04}", i)), Bytes{1})) ++stored;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(stored.load(), kObjects);
    ASSERT_TRUE(adaptor.put(ObjectKey("other/0"), Bytes{1}));

    const auto listed = adaptor.list(ObjectKey("user/"));
    ASSERT_TRUE(listed) << listed.error().debug();
    const auto keys = texts(*listed);
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(kObjects));
    EXPECT_EQ(keys.front(), "user/0000");
    EXPECT_EQ(keys.back(), "user/1002");
}

// A listing costs a page for every thousand of the owner's objects, whatever the selection, so a
// restore's pre-check asks for each chunk on S3; another owner's object of a chunk is never this owner's.
TEST_F(S3PeerTest, TheRestorePreCheckFindsTheOwnersChunksAndNoOtherOwners) {
    auto adaptor = make(settings_);
    ASSERT_FALSE(adaptor.lists_cheaply());
    const auto owner = foundation::Uuid::new_v4();
    auto record = [&](char digit) {
        api_types::restore_file_info::RestoreChunkInfo info;
        info.hash.assign(32, static_cast<std::uint8_t>((digit - '0') * 0x11));
        const std::string hex(64, digit);
        info.storage_meta = api_types::chunk::ChunkObjectStoreMeta{owner.to_string() + "/" + hex, hex, {}};
        return info;
    };
    const auto present = record('1');
    const auto missing = record('2');
    ASSERT_TRUE(adaptor.put(ObjectKey(present.storage_meta.object_store().key), Bytes{1}));
    // Another owner's object of the missing chunk is not this owner's.
    ASSERT_TRUE(adaptor.put(ObjectKey(foundation::Uuid::new_v4().to_string() + "/" + std::string(64, '2')),
                            Bytes{1}));

    foundation::ThreadPool pool(2, "probe-test");
    applications::restore::ChunkProber prober(adaptor, owner, pool, 0,
                                              applications::restore::kProbeByListingFrom);
    prober.ask(present);
    prober.ask(missing);
    EXPECT_EQ(prober.answer(), Result<bool>(true));
    EXPECT_EQ(prober.answer(), Result<bool>(false));
}

// radosgw checks every request's signature against the user's keys, as AWS does.
TEST_F(S3PeerTest, WrongSecretOrUnknownKeyFailsEveryOperationAsAServiceError) {
    const ObjectKey key("user/present");
    ASSERT_TRUE(make(settings_).put(key, Bytes{1}));
    const struct {
        const char* name;
        std::string access_key;
        std::string secret;
        const char* code;  // the server's own
    } cases[] = {
        {"wrong secret", settings_.access_key, "not-the-secret", "SignatureDoesNotMatch"},
        {"unknown key", "AKIAUNKNOWNTOTHEPEER", settings_.secret, "InvalidAccessKeyId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        auto settings = settings_;
        settings.access_key = c.access_key;
        settings.secret = c.secret;
        auto adaptor = make(settings);  // building never fails

        std::vector<AppError> errors;
        if (auto r = adaptor.put(key, Bytes{2}); !r) errors.push_back(r.error());
        if (auto r = adaptor.get(key); !r) errors.push_back(r.error());
        if (auto r = adaptor.delete_(key); !r) errors.push_back(r.error());
        if (auto r = adaptor.list(ObjectKey("user/")); !r) errors.push_back(r.error());
        if (auto r = adaptor.exists(key); !r) errors.push_back(r.error());
        ASSERT_EQ(errors.size(), 5u);
        for (const auto& error : errors) {
            EXPECT_EQ(error.kind(), AppError::Kind::Internal);
            EXPECT_EQ(error.message(), "unexpected s3 error");
            EXPECT_EQ(error.debug().find(c.secret), std::string::npos);
        }
        EXPECT_THAT(errors[0].source()->text, HasSubstr(c.code));
        EXPECT_EQ(s3_errors().size(), 5u);
        for (const auto& record : log_->captured()) EXPECT_EQ(record.line.find(c.secret), std::string::npos);
    }

    // The object is untouched.
    EXPECT_EQ(make(settings_).get(key), Result<Bytes>(Bytes{1}));
}

TEST_F(S3PeerTest, MissingBucketIsUnexpectedButAbsentForHead) {
    auto settings = settings_;
    settings.bucket = new_bucket_name();  // never created
    auto adaptor = make(settings);
    const auto put = adaptor.put(ObjectKey("user/x"), Bytes{1});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind(), AppError::Kind::Internal);
    EXPECT_THAT(put.error().source()->text, HasSubstr("NoSuchBucket"));
    // HeadObject's 404 carries no body to tell a missing bucket from a missing key.
    EXPECT_EQ(adaptor.exists(ObjectKey("user/x")), Result<bool>(false));
}

// ---- Against a closed port and loopback stand-ins ----

int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

S3AdaptorSettings stub_settings(const std::string& endpoint) {
    return {"AKIDSTUB", "stub-secret", "eu-central-1", "my-bucket", endpoint};
}

std::vector<AppError> run_all(S3StorageAdaptor& adaptor) {
    std::vector<AppError> errors;
    const ObjectKey key("user/k");
    if (auto r = adaptor.put(key, Bytes{1}); !r) errors.push_back(r.error());
    if (auto r = adaptor.get(key); !r) errors.push_back(r.error());
    if (auto r = adaptor.delete_(key); !r) errors.push_back(r.error());
    if (auto r = adaptor.list(ObjectKey("user/")); !r) errors.push_back(r.error());
    if (auto r = adaptor.exists(key); !r) errors.push_back(r.error());
    return errors;
}

TEST(S3Adaptor, UnreachableEndpointIsATemporaryNetworkFailure) {
    const auto log = foundation::log::install_capture();
    auto adaptor = make(stub_settings("http://127.0.0.1:" + std::to_string(closed_port())));
    const auto errors = run_all(adaptor);
    ASSERT_EQ(errors.size(), 5u);
    for (const auto& error : errors) {
        EXPECT_EQ(error.kind(), AppError::Kind::Network);
        EXPECT_EQ(error.to_string(), "Network error: temporary s3 network failure");
    }
    EXPECT_EQ(log->with_message("S3 error: dispatch failure").size(), 5u);
}

TEST(S3Adaptor, ServerOutsideTheTrustRootsIsRefused) {
    const auto log = foundation::log::install_capture();
    quillmere_testing::TestPki pki;
    quillmere_testing::LoopbackServer server(pki.server_cert_path(), pki.server_key_path());
    std::atomic<int> requests{0};
    server.http().set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
        ++requests;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.start();
    auto adaptor = make(stub_settings(server.url("https")));
    const auto exists = adaptor.exists(ObjectKey("user/k"));
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().kind(), AppError::Kind::Network);
    EXPECT_EQ(log->with_message("S3 error: dispatch failure").size(), 1u);
    EXPECT_EQ(requests.load(), 0);
}

TEST(S3Adaptor, RefusedKeysSendNothing) {
    quillmere_testing::LoopbackServer server;
    std::atomic<int> requests{0};
    server.http().set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
        ++requests;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.start();
    auto adaptor = make(stub_settings(server.url()));
    for (const char* key : {"", "/abs", "a/../b", "a\\b"}) {
        const auto put = adaptor.put(ObjectKey(key), Bytes{1});
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().kind(), AppError::Kind::Validation) << key;
    }
    EXPECT_EQ(requests.load(), 0);
}

// What goes over the wire: one request each, path-style, signed, nothing added.
class S3StubTest : public ::testing::Test {
  protected:
    struct Seen {
        std::string method;
        std::string path;
        httplib::Params params;
        httplib::Headers headers;
        std::string body;
    };

    void SetUp() override {
        log_ = foundation::log::install_capture();
        const auto route = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                seen_.push_back({req.method, req.path, req.params, req.headers, req.body});
            }
            if (handler_) handler_(req, res);
        };
        auto& http = server_.http();
        http.Get(".*", route);
        http.Put(".*", route);
        http.Delete(".*", route);
        http.Post(".*", route);
        server_.start();
    }

    Seen only_request() {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(seen_.size(), 1u);
        return seen_.empty() ? Seen{} : seen_.front();
    }

    S3StorageAdaptor adaptor() { return make(stub_settings(server_.url())); }

    std::function<void(const httplib::Request&, httplib::Response&)> handler_;
    quillmere_testing::LoopbackServer server_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::shared_ptr<foundation::log::CaptureSink> log_;
};

TEST_F(S3StubTest, PutSendsTheBodySignedWithNothingElse) {
    handler_ = [](const httplib::Request&, httplib::Response& res) { res.status = 200; };
    ASSERT_TRUE(adaptor().put(ObjectKey("u/a b+c"), bytes("sealed")));
    const auto seen = only_request();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.path, "/my-bucket/u/a b+c");  // decoded by the server
    EXPECT_TRUE(seen.params.empty());
    EXPECT_EQ(seen.body, "sealed");
    EXPECT_EQ(seen.headers.count("Content-Type"), 0u);
    EXPECT_EQ(seen.headers.count("Expect"), 0u);
    EXPECT_EQ(seen.headers.find("Content-Length")->second, "6");
    EXPECT_EQ(seen.headers.find("X-Amz-Content-Sha256")->second, sha256_hex(bytes("sealed")));
    const std::string authorization = seen.headers.find("Authorization")->second;
    EXPECT_THAT(authorization, HasSubstr("Credential=AKIDSTUB/"));
    EXPECT_THAT(authorization, HasSubstr("/eu-central-1/s3/aws4_request"));
    for (const auto& [name, value] : seen.headers) {
        EXPECT_FALSE(name.starts_with("x-amz-meta") || name.starts_with("X-Amz-Meta")) << name;
        EXPECT_EQ(value.find("stub-secret"), std::string::npos) << name;
    }
}

TEST_F(S3StubTest, ListFollowsContinuationTokensInOrder) {
    handler_ = [](const httplib::Request& req, httplib::Response& res) {
        const auto token =
            req.has_param("continuation-token") ? req.get_param_value("continuation-token") : "";
        std::string body =
            "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
        if (token.empty()) {
            body +=
                "<Contents><Key>p/1</Key></Contents><Contents><Key>p/2</Key></Contents>"
                "<IsTruncated>true</IsTruncated><NextContinuationToken>t+1/=</NextContinuationToken>";
        } else if (token == "t+1/=") {
            body +=
                "<Contents><Key>p/3 &amp; more</Key></Contents><Contents></Contents>"
                "<IsTruncated>true</IsTruncated><NextContinuationToken>t2</NextContinuationToken>";
        } else {
            body += "<Contents><Key>p/4</Key></Contents><IsTruncated>false</IsTruncated>";
        }
        res.set_content(body + "</ListBucketResult>", "application/xml");
    };
    const auto listed = adaptor().list(ObjectKey("p/"));
    ASSERT_TRUE(listed) << listed.error().debug();
    std::vector<std::string> keys;
    for (const auto& key : *listed) keys.push_back(key.as_str());
    EXPECT_EQ(keys, (std::vector<std::string>{"p/1", "p/2", "p/3 & more", "p/4"}));

    std::lock_guard lock(mutex_);
    ASSERT_EQ(seen_.size(), 3u);
    EXPECT_EQ(seen_[0].path, "/my-bucket");
    EXPECT_EQ(seen_[0].params.size(), 2u);
    EXPECT_EQ(seen_[0].params.find("list-type")->second, "2");
    EXPECT_EQ(seen_[0].params.find("prefix")->second, "p/");
    EXPECT_EQ(seen_[1].params.find("continuation-token")->second, "t+1/=");
    EXPECT_EQ(seen_[2].params.find("continuation-token")->second, "t2");
}

TEST_F(S3StubTest, UnreadableAnswersAreTemporaryFailures) {
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"not xml", "this is not xml"},
        {"other document", "<Error><Code>x</Code></Error>"},
        {"truncated without token", "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"},
        {"token that repeats",
         "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>same</"
         "NextContinuationToken>"
         "</ListBucketResult>"},
    };
    for (const auto& c : cases) {
        log_->clear();
        handler_ = [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(c.body, "application/xml");
        };
        const auto listed = adaptor().list(ObjectKey("p/"));
        ASSERT_FALSE(listed) << c.name;
        EXPECT_EQ(listed.error().kind(), AppError::Kind::Network) << c.name;
        EXPECT_EQ(log_->with_message("S3 error: response error").size(), 1u) << c.name;
    }
}

TEST_F(S3StubTest, BrokenObjectBodyIsTransientWithoutTheRequestEvent) {
    handler_ = [](const httplib::Request&, httplib::Response& res) {
        // Promises 1000 bytes, sends 10, then drops the connection.
        res.set_content_provider(1000, "application/octet-stream",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;
                                     sink.write("0123456789", 10);
                                     return true;
                                 });
    };
    const auto got = adaptor().get(ObjectKey("u/k"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), AppError::Kind::Network);
    EXPECT_EQ(got.error().message(), "temporary s3 network failure");
    EXPECT_TRUE(log_->records().empty());
}

TEST_F(S3StubTest, OversizedOrStalledObjectBodiesFailInsteadOfHolding) {
    // Larger than any sealed chunk, announced or not: refused before it fills memory.
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced);
        handler_ = [announced](const httplib::Request&, httplib::Response& res) {
            const std::string body(ports::kMaxObjectBytes + 1, 'o');
            if (announced) {
                res.set_content(body, "application/octet-stream");
                return;
            }
            res.set_chunked_content_provider(
                "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body.size()) {
                        sink.done();
                        return true;
                    }
                    return sink.write(body.data() + offset, body.size() - offset);
                });
        };
        const auto got = adaptor().get(ObjectKey("u/k"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), AppError::Kind::Network);
        ASSERT_TRUE(got.error().source());
        EXPECT_NE(got.error().source()->text.find("answer body larger than 2117632 bytes"), std::string::npos)
            << got.error().source()->text;
    }

    // An answer that starts and then goes silent.
    std::atomic<bool> released{false};
    handler_ = [&released](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&released](std::size_t offset, httplib::DataSink& sink) {
                                             if (offset == 0) return sink.write("s", 1);
                                             for (int i = 0; i < 100 && !released; ++i)
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                             sink.done();
                                             return true;
                                         });
    };
    auto settings = stub_settings(server_.url());
    settings.stall_time = std::chrono::seconds(1);
    auto stalled = make(std::move(settings));
    const auto got = stalled.get(ObjectKey("u/k"));
    released = true;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), AppError::Kind::Network);
}

TEST_F(S3StubTest, HeadAnswers) {
    for (const auto& [status, expected, logged] :
         {std::tuple{200, std::optional<bool>(true), false},
          std::tuple{404, std::optional<bool>(false), false}, std::tuple{403, std::optional<bool>(), true},
          std::tuple{500, std::optional<bool>(), true}}) {
        log_->clear();
        handler_ = [status = status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
        };
        const auto exists = adaptor().exists(ObjectKey("u/k"));
        if (expected) {
            EXPECT_EQ(exists, Result<bool>(*expected)) << status;
        } else {
            ASSERT_FALSE(exists) << status;
            EXPECT_EQ(exists.error().kind(), AppError::Kind::Internal) << status;
        }
        EXPECT_EQ(log_->with_message("S3 error: service error").size(), logged ? 1u : 0u) << status;
    }
}

TEST(S3RequestUrl, AddressingForms) {
    struct Case {
        const char* bucket;
        const char* region;
        std::optional<std::string> endpoint;
        std::optional<std::string> key;
        const char* expected;  // nullptr: refused
    };
    const Case cases[] = {
        {"my-bucket", "eu-west-1", std::nullopt, "u/a b",
         "https://my-bucket.s3.eu-west-1.amazonaws.com/u/a%20b"},
        {"my-bucket", "eu-west-1", std::nullopt, std::nullopt,
         "https://my-bucket.s3.eu-west-1.amazonaws.com/"},
        {"my.dotted.bucket", "us-east-1", std::nullopt, "k",
         "https://s3.us-east-1.amazonaws.com/my.dotted.bucket/k"},
        {"Upper_Case", "us-east-1", std::nullopt, "k", "https://s3.us-east-1.amazonaws.com/Upper_Case/k"},
        {"b", "us-east-1", "http://127.0.0.1:9000", "x/y+z", "http://127.0.0.1:9000/b/x/y%2Bz"},
        {"b", "us-east-1", "https://minio.example.com/", std::nullopt, "https://minio.example.com/b"},
        {"b", "us-east-1", "https://minio.example.com:443", "k", "https://minio.example.com/b/k"},
        {"b", "evil.com#", std::nullopt, "k", nullptr},
        {"b", "", std::nullopt, "k", nullptr},
        {"", "us-east-1", std::nullopt, "k", nullptr},
        {"b", "us-east-1", "ftp://host", "k", nullptr},
        {"b", "us-east-1", "https://host/base", "k", nullptr},
        {"b", "us-east-1", "not a url", "k", nullptr},
    };
    for (const auto& c : cases) {
        const auto url = s3_request_url(c.bucket, c.region, c.endpoint, c.key);
        if (c.expected == nullptr) {
            EXPECT_FALSE(url) << c.bucket << " " << c.region << " " << *url;
        } else {
            ASSERT_TRUE(url) << c.bucket << ": " << url.error();
            EXPECT_EQ(*url, c.expected);
        }
    }
}

TEST(S3BackendError, ConversionAndClassification) {
    const auto log = foundation::log::install_capture();
    const struct {
        S3FailureKind kind;
        const char* logged;
        AppError::Kind app_kind;
    } cases[] = {
        {S3FailureKind::Construction, "S3 error: failed to construct request", AppError::Kind::Network},
        {S3FailureKind::Timeout, "S3 error: request has timed out", AppError::Kind::Network},
        {S3FailureKind::Dispatch, "S3 error: dispatch failure", AppError::Kind::Network},
        {S3FailureKind::Response, "S3 error: response error", AppError::Kind::Network},
        {S3FailureKind::Service, "S3 error: service error", AppError::Kind::Internal},
    };
    for (const auto& c : cases) {
        log->clear();
        const auto error = map_s3_error(S3Failure{c.kind, "the cause"}).to_app_error();
        EXPECT_EQ(error.kind(), c.app_kind);
        EXPECT_EQ(error.message(), c.app_kind == AppError::Kind::Internal ? "unexpected s3 error"
                                                                          : "temporary s3 network failure");
        ASSERT_TRUE(error.source());
        EXPECT_THAT(error.source()->text, HasSubstr("the cause"));
        ASSERT_EQ(log->records().size(), 1u);
        EXPECT_EQ(log->records()[0].message, c.logged);
        EXPECT_EQ(log->records()[0].level, foundation::log::Level::Error);
    }
}

}  // namespace
}  // namespace quillmere_core::adapters::storage
