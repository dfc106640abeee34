/*
 * Generates a P-256 key and a certificate signed with that same key, then writes both as PEM files
 * into a new temporary directory. The OpenSSL objects sit in unique_ptrs with the deleters below,
 * so early returns free them. The TlsCert is created right after the directory, so a failed write
 * removes the directory too.
 */
#include "support/tls_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace testsupport {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The certificate is named as both issuer and subject, and must already hold its public key, from
// which "hash" is computed. X509_add_ext stores a copy, so the extension is freed either way.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

}  // namespace

TlsCert::~TlsCert() {
  // The error_code overload reports failure without throwing, as a destructor must not.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

base::Result<std::unique_ptr<TlsCert>> makeSelfSignedCert() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return base::Error("cannot generate a key");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return base::Error("cannot allocate a certificate");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(getpid()) + 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  // Points into the certificate, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash")) {
    return base::Error("cannot add certificate extensions");
  }
  // Comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return base::Error("cannot sign the certificate");
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pellux-tls-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return base::Error("cannot create a temporary directory");
  auto files = std::make_unique<TlsCert>(buf.data(), std::string(buf.data()) + "/cert.pem",
                                         std::string(buf.data()) + "/key.pem");
  FILE* c = std::fopen(files->certPath().c_str(), "w");
  if (c == nullptr) return base::Error("cannot write " + files->certPath());
  const int certOk = PEM_write_X509(c, cert.get());
  std::fclose(c);
  FILE* k = std::fopen(files->keyPath().c_str(), "w");
  if (k == nullptr) return base::Error("cannot write " + files->keyPath());
  // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
  const int keyOk = PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  if (certOk != 1 || keyOk != 1) return base::Error("cannot write the PEM files");
  return files;
}

}  // namespace testsupport
