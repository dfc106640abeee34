// A throw-away self-signed certificate for TLS servers in tests, written as PEM files.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace testsupport {

// Files in a temporary directory of their own, removed with the object.
class TlsCert {
 public:
  TlsCert(std::string dir, std::string certPath, std::string keyPath)
      : dir_(std::move(dir)), certPath_(std::move(certPath)), keyPath_(std::move(keyPath)) {}
  ~TlsCert();
  TlsCert(const TlsCert&) = delete;
  TlsCert& operator=(const TlsCert&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& certPath() const { return certPath_; }  // also usable as a CA bundle
  const std::string& keyPath() const { return keyPath_; }

 private:
  std::string dir_;
  std::string certPath_;
  std::string keyPath_;
};

// An EC P-256 key and a certificate for "localhost", 127.0.0.1 and ::1, valid from an hour ago
// for a day, that signs itself (so it can serve as its own trust anchor).
base::Result<std::unique_ptr<TlsCert>> makeSelfSignedCert();

}  // namespace testsupport
