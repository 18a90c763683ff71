#pragma once
// The throw-away certificates the build generates for TLS tests (see make_test_certs.sh).

#include <string>

namespace test_support {

// Which certificate a TLS fake presents.
enum class TlsMode {
  Plain,      // no TLS: ws:// and http://
  Localhost,  // localhost / 127.0.0.1, signed by the test CA
  OtherHost,  // "other.invalid", signed by the test CA: a host-name mismatch for localhost
  UnknownCa,  // localhost, signed by a CA nobody trusts
};

struct CertFiles {
  std::string cert_pem;  // path
  std::string key_pem;   // path
};

// The folder of the generated files.
const std::string& cert_dir();
// Path and contents of the test CA that a test adds as an extra trusted root.
std::string test_ca_path();
std::string test_ca_pem();
// The certificate and key a fake serves in `mode` (not Plain).
CertFiles server_cert(TlsMode mode);

std::string read_text_file(const std::string& path);

// Adds the test CA to the process-wide TLS client context (once per process), so the clients
// reach the TLS fakes with full verification.
void trust_test_ca();

}  // namespace test_support
