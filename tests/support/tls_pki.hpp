#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace plumo::testing {

// A throw-away certificate authority in a directory of the test's, made with the openssl
// command. Keys are EC P-256 (a few milliseconds each) unless RSA is asked for.
class TlsPki {
  public:
    struct Leaf {
        std::filesystem::path cert;
        std::filesystem::path key;
    };
    enum class KeyType { ec, rsa };

    // A self-signed CA named `name`, its files in `dir` as NAME.pem and NAME.key.
    TlsPki(std::filesystem::path dir, std::string name = "ca");

    const std::filesystem::path& ca_cert() const { return ca_cert_; }
    const std::filesystem::path& ca_key() const { return ca_key_; }

    // A leaf signed by this CA, usable as a server and a client certificate, with these
    // subject alternative names ("IP:127.0.0.1", "DNS:localhost", "email:a@b", "URI:spiffe://x").
    // Its files are NAME.pem and NAME.key in the CA's directory.
    Leaf issue(const std::string& name,
               const std::vector<std::string>& sans = {"IP:127.0.0.1", "DNS:localhost"},
               KeyType key_type = KeyType::ec) const;

  private:
    std::filesystem::path dir_;
    std::filesystem::path ca_cert_;
    std::filesystem::path ca_key_;
};

}  // namespace plumo::testing
