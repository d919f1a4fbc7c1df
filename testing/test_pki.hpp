/*
 * The constructor does all the work: it makes the folder, runs three openssl commands that build
 * on each other's files, and reads the authority's certificate into memory. The paths handed out
 * are good only while the object lives, because the destructor removes the folder. A command that
 * fails throws, so a finished object has its whole set of files.
 */
#pragma once

// A throw-away certificate authority and a server certificate for localhost and 127.0.0.1, made with the
// openssl command-line tool in a fresh temporary folder that is removed again. Header-only so that the
// foundation tests can use it without linking the test-support library.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quillmere_testing {

class TestPki {
  public:
    explicit TestPki(const std::string& ca_name = "QuillMere Test CA") {
        // mkdtemp replaces the six X's in place, so it needs a writable string, which then holds
        // the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-pki-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        write(dir_ / "server.ext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
        // The quotes keep the shell from splitting a path that contains spaces.
        const std::string d = "'" + dir_.string() + "'";
        // The -nodes option leaves the key unencrypted, so openssl never stops to ask for a
        // passphrase.
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " + d +
            "/ca.key -out " + d + "/ca.pem -subj '/CN=" + ca_name +
            "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
            "/server.key -out " + d + "/server.csr -subj /CN=localhost");
        // The extensions are given at signing through server.ext; the request itself carries only
        // the name.
        run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/server.pem -extfile " + d + "/server.ext");
        ca_pem_ = read(dir_ / "ca.pem");
    }
    ~TestPki() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // A copy would remove the same folder a second time, while the other object still hands out
    // its paths.
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& ca_pem() const { return ca_pem_; }
    std::string ca_path() const { return (dir_ / "ca.pem").string(); }
    std::string server_cert_path() const { return (dir_ / "server.pem").string(); }
    std::string server_key_path() const { return (dir_ / "server.key").string(); }

  private:
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            throw std::runtime_error("command failed: " + command);
        }
    }
    static void write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path) << text;
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
    std::string ca_pem_;
};

}  // namespace quillmere_testing
