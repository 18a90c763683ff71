/*
 * Maps a TLS mode to certificate and key paths in one folder fixed at compile time, and reads PEM
 * files whole. Trusting the test CA goes through the same path and read helpers, then hands the
 * text to the TLS client code.
 */
#include "support/test_certs.hpp"

#include "tls/tls.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace test_support {

const std::string& cert_dir() {
  static const std::string dir = OV_TEST_CERT_DIR;
  return dir;
}

std::string test_ca_path() { return cert_dir() + "/test-ca.pem"; }

std::string test_ca_pem() { return read_text_file(test_ca_path()); }

CertFiles server_cert(TlsMode mode) {
  const char* name = "localhost";
  switch (mode) {
    case TlsMode::Localhost:
      name = "localhost";
      break;
    case TlsMode::OtherHost:
      name = "other-host";
      break;
    case TlsMode::UnknownCa:
      name = "rogue-localhost";
      break;
    // Throws before any path is built, so a caller must branch on Plain first.
    case TlsMode::Plain:
      throw std::logic_error("a plain fake has no certificate");
  }
  return {cert_dir() + "/" + name + ".pem", cert_dir() + "/" + name + ".key"};
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void trust_test_ca() {
  static std::once_flag once;
  // If reading or adding the CA throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] { tls::add_trusted_root_pem(test_ca_pem()); });
}

}  // namespace test_support
