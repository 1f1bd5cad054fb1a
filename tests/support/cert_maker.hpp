#pragma once

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace ruk {

/// Throw-away certificate authorities and certificates made with the openssl command for TLS tests,
/// in a temporary directory that goes away with the object.
class CertMaker
{
public:
  struct Issued
  {
    std::string certFile;   // PEM certificate
    std::string keyFile;    // PEM private key, unencrypted
    std::string pemFile;    // certificate and key in one file (as clients take it)
  };

  CertMaker();
  ~CertMaker();

  CertMaker(const CertMaker&) = delete;
  CertMaker& operator=(const CertMaker&) = delete;

  /// A self-signed CA named `name`; its certificate file, empty on failure.
  std::string makeCa(const std::string& name);
  /// A certificate for `commonName` with the given subject alternative names ("DNS:localhost",
  /// "IP:127.0.0.1"), issued by the CA made before under caName; for a client when forClient.
  /// All paths empty on failure.
  Issued makeCert(const std::string& caName, const std::string& commonName, const std::vector<std::string>& altNames,
    bool forClient = false);

  const std::string& directory() const { return tempDir.path(); }

private:
  bool runOpenssl(const std::vector<std::string>& args);
  std::string path(const std::string& file) const { return tempDir.pathOf(file); }

  ScopedTempDir tempDir{"ruk-certs"};   // embedded; goes with its contents
  int serial = 1;
};

} // namespace ruk
