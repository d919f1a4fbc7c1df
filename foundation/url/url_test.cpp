#include "foundation/url/url.hpp"

#include <gtest/gtest.h>

namespace foundation::url {
namespace {

struct JoinCase {
    const char* reference;
    const char* expected;
};

// The normal and abnormal examples of RFC 3986 section 5.4.
TEST(UrlJoin, ResolvesTheRfcExamples) {
    const auto base = Url::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base) << base.error();
    const JoinCase cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
    };
    for (const auto& c : cases) {
        const auto joined = base->join(c.reference);
        ASSERT_TRUE(joined) << c.reference << ": " << joined.error();
        EXPECT_EQ(joined->to_string(), c.expected) << "reference " << c.reference;
    }
    // The strict reading of "http:g" is an http URL without a host, which this type refuses.
    EXPECT_FALSE(base->join("http:g"));
}

TEST(UrlJoin, ServiceStyleBaseUrls) {
    // A base without a trailing slash replaces its last segment; with one, the path is appended.
    const auto with_slash = Url::parse("https://api.example.com/v1/");
    const auto without_slash = Url::parse("https://api.example.com/v1");
    const auto bare_host = Url::parse("https://api.example.com");
    ASSERT_TRUE(with_slash && without_slash && bare_host);
    EXPECT_EQ(with_slash->join("auth/login")->to_string(), "https://api.example.com/v1/auth/login");
    EXPECT_EQ(without_slash->join("auth/login")->to_string(), "https://api.example.com/auth/login");
    EXPECT_EQ(bare_host->join("auth/login")->to_string(), "https://api.example.com/auth/login");
    EXPECT_FALSE(with_slash->join("a b"));
    EXPECT_FALSE(with_slash->join("1x:y"));
}

TEST(UrlJoin, RefusesAPathThatWouldReadBackAsAHost) {
    // Found by fuzzing: the resolved path "//api./c" has no authority, and its text
    // "i.example.com://api./c?d/e?y" reads back with the host "api.".
    const auto base = Url::parse("i.example.com:84432F#f");
    ASSERT_TRUE(base);
    const auto joined = base->join("..///api./c?d/e?y");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), "path without a host begins with \"//\"");
    EXPECT_EQ(Url::parse("x:/a")->join("./b")->to_string(), "x:/b");
}

TEST(UrlParse, KeepsComponents) {
    const auto url = Url::parse("HTTPS://Bucket.S3.Example.COM:8443/a%2Fb/c?x=1&y=%20#frag");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "bucket.s3.example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->authority(), "bucket.s3.example.com:8443");
    EXPECT_EQ(url->path(), "/a%2Fb/c");
    EXPECT_EQ(url->query(), "x=1&y=%20");
    EXPECT_EQ(url->fragment(), "frag");

    const auto ipv6 = Url::parse("http://[::1]:9000");
    ASSERT_TRUE(ipv6) << ipv6.error();
    EXPECT_EQ(ipv6->host(), "[::1]");
    EXPECT_EQ(ipv6->port(), 9000);
    EXPECT_EQ(ipv6->path(), "");
    EXPECT_EQ(ipv6->to_string(), "http://[::1]:9000");

    const auto default_port = Url::parse("https://h:443/");
    ASSERT_TRUE(default_port);
    EXPECT_EQ(default_port->authority(), "h");
    EXPECT_EQ(default_port->port_or_default(), 443);
    EXPECT_EQ(Url::parse("http://h/")->port_or_default(), 80);
    EXPECT_FALSE(Url::parse("http://h?")->query()->size());
}

TEST(UrlParse, RefusesMalformedText) {
    const char* bad[] = {
        "",
        "relative/path",
        "//host/only",
        "1http://h/",
        "http://",
        "https:///path",
        "http://user:pass@host/",
        "http://host:/",
        "http://host:65536/",
        "http://host:-1/",
        "http://host:8x/",
        "http://[::1/",
        "http://[zz::1]/",
        "http://ho st/",
        "http://host/a b",
        "http://host/a%2",
        "http://host/a%zz",
        "http://host/\x7f",
        "http://host/caf\xc3\xa9",
        "http://host/a\\b",
        "http://host/<tag>",
        "http://host/?q=%",
        "http://host/#a#b",
        "http://ho%zzst/",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
}

TEST(PercentEncoding, EncodesAllButUnreserved) {
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("a b/c+d=e&f%"), "a%20b%2Fc%2Bd%3De%26f%25");
    EXPECT_EQ(percent_encode("a b/c", true), "a%20b/c");
    EXPECT_EQ(percent_encode("caf\xc3\xa9"), "caf%C3%A9");
    EXPECT_EQ(percent_encode(std::string_view("\0\xff", 2)), "%00%FF");
}

TEST(PercentEncoding, DecodesStrictly) {
    EXPECT_EQ(percent_decode("a%20b%2fc+d"), "a b/c+d");
    EXPECT_EQ(percent_decode("%C3%A9"), "\xc3\xa9");
    EXPECT_EQ(percent_decode(""), "");
    for (const char* bad : {"%", "%2", "%zz", "a%g0", "100%"}) {
        EXPECT_FALSE(percent_decode(bad)) << bad;
    }
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
        return s;
    }();
    EXPECT_EQ(percent_decode(percent_encode(all)), all);
}

}  // namespace
}  // namespace foundation::url
