// A throw-away PKI made with the openssl tool for one test process: a root CA, an
// intermediate and leaves with chosen names, serials, validity and OCSP responder URLs; and the
// check of a signature made with one of its identities.
#pragma once

#include "support/tools/command_runner.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kova::test {

class TestPki {
public:
  TestPki() {
    char tmpl[] = "/tmp/kova-pki-XXXXXX";
    if (!::mkdtemp(tmpl))
      throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~TestPki() { std::filesystem::remove_all(dir_); }
  TestPki(const TestPki &) = delete;
  TestPki &operator=(const TestPki &) = delete;

  const std::string &dir() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // openssl with arguments; throws with the tool's error text on failure.
  std::string openssl(std::vector<std::string> args) const {
    kova::tools::CommandError e;
    auto out = kova::tools::executeCommandAtLaunchPath("/usr/bin/openssl", &args, &e, 60000);
    if (!e.description.empty())
      throw std::runtime_error("openssl " + args[0] + ": " + e.description);
    return out.value_or("");
  }

  void write(const std::string &name, const std::string &text) const {
    std::ofstream(path(name)) << text;
  }

  // A key: "rsa:2048", "ec:P-256", "ec:P-384", "ec:P-521".
  void key(const std::string &name, const std::string &params = "rsa:2048") const {
    if (params.rfind("rsa:", 0) == 0)
      openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + params.substr(4), "-out",
               path(name + ".key")});
    else
      openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + params.substr(3), "-out",
               path(name + ".key")});
  }

  // A self-signed CA.
  void rootCa(const std::string &name, const std::string &subject, const std::string &params = "rsa:2048") const {
    key(name, params);
    write(name + ".ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                         "subjectKeyIdentifier=hash\n");
    openssl({"req", "-x509", "-new", "-key", path(name + ".key"), "-subj", subject, "-days", "30", "-out",
             path(name + ".crt"), "-extensions", "v3", "-config", writeReqConfig(name)});
  }

  // A certificate signed by issuer. ext: extension lines; days may be negative via
  // notBefore/notAfter (YYYYMMDDHHMMSSZ) pairs.
  void issue(const std::string &name, const std::string &subject, const std::string &issuer, const std::string &ext,
             const std::string &serial, const std::string &params = "rsa:2048", const std::string &notBefore = "",
             const std::string &notAfter = "", const std::string &md = "sha256") const {
    key(name, params);
    openssl({"req", "-new", "-key", path(name + ".key"), "-subj", subject, "-out", path(name + ".csr")});
    write(name + ".ext", ext);
    if (notBefore.empty()) {
      openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(issuer + ".crt"), "-CAkey",
               path(issuer + ".key"), "-set_serial", serial, "-days", "10", "-extfile", path(name + ".ext"),
               "-" + md, "-out", path(name + ".crt")});
    } else {
      // Explicit dates go through "openssl ca", which takes them as given.
      std::string db = path(name + ".db");
      write(name + ".db", "");
      write(name + ".cnf", "[ca]\ndefault_ca=c\n[c]\ndatabase=" + db + "\nnew_certs_dir=" + dir_ +
                               "\nserial=" + path(name + ".srl") + "\ndefault_md=" + md +
                               "\npolicy=p\nunique_subject=no\ncopy_extensions=none\n[p]\ncommonName=supplied\n");
      write(name + ".srl", serial.substr(2) + "\n");
      openssl({"ca", "-batch", "-config", path(name + ".cnf"), "-in", path(name + ".csr"), "-cert",
               path(issuer + ".crt"), "-keyfile", path(issuer + ".key"), "-startdate", notBefore, "-enddate",
               notAfter, "-extfile", path(name + ".ext"), "-notext", "-out", path(name + ".crt")});
    }
  }

  // A folder "trust" holding the named CAs, and $KOVA_TRUST_DIR pointing at it for this process.
  void trustOnly(std::initializer_list<std::string> cas) const {
    std::filesystem::create_directories(path("trust"));
    for (const auto &ca : cas)
      std::filesystem::copy_file(path(ca + ".crt"), path("trust/" + ca + ".pem"),
                                 std::filesystem::copy_options::overwrite_existing);
    ::setenv("KOVA_TRUST_DIR", path("trust").c_str(), 1);
  }

  std::vector<uint8_t> der(const std::string &name) const {
    openssl({"x509", "-in", path(name + ".crt"), "-outform", "DER", "-out", path(name + ".der")});
    std::ifstream f(path(name + ".der"), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

private:
  std::string writeReqConfig(const std::string &name) const {
    std::ifstream e(path(name + ".ext"));
    std::string ext((std::istreambuf_iterator<char>(e)), {});
    write(name + ".req.cnf", "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" + ext);
    return path(name + ".req.cnf");
  }

  std::string dir_;
};

// Whether `sig` over `data` (a digest) verifies with the public key of the DER certificate
// (PKCS #1 v1.5 padding for RSA); false for an unreadable certificate.
inline bool signatureVerifies(const std::vector<uint8_t> &certDer, const uint8_t *data, size_t len,
                              const uint8_t *sig, size_t sigLen) {
  const unsigned char *p = certDer.data();
  X509 *x = d2i_X509(nullptr, &p, long(certDer.size()));
  EVP_PKEY *pub = x ? X509_get0_pubkey(x) : nullptr;
  EVP_PKEY_CTX *ctx = pub ? EVP_PKEY_CTX_new(pub, nullptr) : nullptr;
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1;
  if (ok && EVP_PKEY_is_a(pub, "RSA"))
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  ok = ok && EVP_PKEY_verify(ctx, sig, sigLen, data, len) == 1;
  EVP_PKEY_CTX_free(ctx);
  X509_free(x);
  return ok;
}

} // namespace kova::test
