#include "tls_pki.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace plumo::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> new_key(TlsPki::KeyType type) {
    if (type == TlsPki::KeyType::rsa) return {"-newkey", "rsa:2048"};
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
}

void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    ProcessResult r = run_process(args);
    if (r.exit_status != 0) {
        ADD_FAILURE() << "openssl " << args.at(1) << " failed: " << r.err;
    }
}

}  // namespace

TlsPki::TlsPki(fs::path dir, std::string name)
    : dir_(std::move(dir)), ca_cert_(dir_ / (name + ".pem")), ca_key_(dir_ / (name + ".key")) {
    std::vector<std::string> args = {
        "req",     "-x509",          "-nodes", "-days",          "30", "-subj", "/CN=" + name,
        "-keyout", ca_key_.string(), "-out",   ca_cert_.string()};
    auto key = new_key(KeyType::ec);
    args.insert(args.begin() + 2, key.begin(), key.end());
    openssl(args);
}

TlsPki::Leaf TlsPki::issue(const std::string& name, const std::vector<std::string>& sans,
                           KeyType key_type) const {
    Leaf leaf{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    fs::path csr = dir_ / (name + ".csr");
    fs::path ext = dir_ / (name + ".ext");
    std::vector<std::string> args = {"req",     "-nodes",          "-subj", "/CN=" + name,
                                     "-keyout", leaf.key.string(), "-out",  csr.string()};
    auto key = new_key(key_type);
    args.insert(args.begin() + 1, key.begin(), key.end());
    openssl(args);
    std::string extensions = "extendedKeyUsage=serverAuth,clientAuth\n";
    if (!sans.empty()) {
        extensions += "subjectAltName=";
        for (size_t i = 0; i < sans.size(); ++i) extensions += (i ? "," : "") + sans[i];
        extensions += "\n";
    }
    write_file(ext, extensions);
    openssl({"x509", "-req", "-in", csr.string(), "-CA", ca_cert_.string(), "-CAkey",
             ca_key_.string(), "-CAcreateserial", "-days", "30", "-extfile", ext.string(), "-out",
             leaf.cert.string()});
    return leaf;
}

}  // namespace plumo::testing
