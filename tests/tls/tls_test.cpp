/*
 * Tests the shared TLS client context with real handshakes over loopback. Keys and certificates
 * are made in memory with OpenSSL, turned into PEM text and given to a server thread, while the
 * client side uses the context under test. That context lives for the whole process and gains
 * roots as tests add them, so the order of steps within the trust test matters.
 */
#include "tls/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>
#include <thread>

#include "error/ov_error.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// A throw-away certificate authority and a "localhost" server certificate signed by it.
struct Pki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr make_key() { return {EVP_EC_gen("P-256"), EVP_PKEY_free}; }

// The value uses OpenSSL's configuration syntax, and the context supplies the issuer and subject
// that some extensions refer to. The function returns void because ASSERT_NE needs that: on
// failure it leaves this helper, not the calling test.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so this one must be freed here.
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed: it names itself as issuer and is signed with
// its own key. With one, issuer and issuer_key must belong together or the chain won't verify.
CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  CertPtr cert{X509_new(), X509_free};
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day from now, which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600 * 24);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    // The client's host name check matches against these names, so "localhost" passes and
    // "example.invalid" doesn't.
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers every field set above.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and the server loads it without a
  // password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

Pki make_pki() {
  KeyPtr ca_key = make_key();
  CertPtr ca = make_cert(ca_key.get(), "test root", nullptr, nullptr, true, 1);
  KeyPtr leaf_key = make_key();
  CertPtr leaf = make_cert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), false, 2);
  return {cert_pem(ca.get()), cert_pem(leaf.get()), key_pem(leaf_key.get())};
}

// One TLS handshake against a loopback server presenting the given certificate. Returns the
// client's error (empty on success). `host` is the name the client checks and sends as SNI.
boost::system::error_code handshake(const Pki& pki, const std::string& host, int server_max_version = 0) {
  ssl::context server_ctx(ssl::context::tls_server);
  server_ctx.use_certificate_chain(asio::buffer(pki.server_cert_pem));
  server_ctx.use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);
  if (server_max_version != 0) SSL_CTX_set_max_proto_version(server_ctx.native_handle(), server_max_version);

  asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor already listens once constructed, so the
  // client can connect before the thread reaches accept.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Both handshakes block and wait for each other, so the server needs its own thread. Its error
  // is dropped, since the client's verdict is what the tests examine.
  std::thread server([&] {
    asio::io_context sio;
    ssl::stream<asio::ip::tcp::socket> stream(sio, server_ctx);
    boost::system::error_code ec;
    stream.next_layer() = acceptor.accept(ec);
    if (!ec) stream.handshake(ssl::stream_base::server, ec);
  });

  ssl::stream<asio::ip::tcp::socket> client(io, tls::client_context());
  SSL_set_tlsext_host_name(client.native_handle(), host.c_str());
  // Set on this stream alone, so each handshake can check a different host while sharing one
  // context.
  client.set_verify_callback(ssl::host_name_verification(host));
  boost::system::error_code ec;
  client.next_layer().connect(acceptor.local_endpoint(), ec);
  if (!ec) client.handshake(ssl::stream_base::client, ec);
  // Closing first ends the connection for a server still waiting in its handshake after the client
  // gave up; otherwise the join could hang.
  client.next_layer().close();
  server.join();
  return ec;
}

TEST(Tls, OneContextVerifyingPeersFromTls12) {
  tls::initialize();
  ssl::context* first = &tls::client_context();
  // A second call must keep the existing context, since streams may already refer to it.
  tls::initialize();
  EXPECT_EQ(first, &tls::client_context());
  SSL_CTX* native = first->native_handle();
  EXPECT_TRUE(SSL_CTX_get_verify_mode(native) & SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
}

TEST(Tls, TrustsOnlyKnownRootsAndChecksTheHostName) {
  Pki pki = make_pki();
  // An unknown authority is refused.
  EXPECT_TRUE(handshake(pki, "localhost"));
  // Must follow the refusal above, because the root stays trusted afterwards. The same certificate
  // then succeeds, which shows that the unknown authority was the sole cause of the refusal.
  tls::add_trusted_root_pem(pki.ca_pem);
  EXPECT_FALSE(handshake(pki, "localhost")) << "a root added for tests is trusted";
  EXPECT_TRUE(handshake(pki, "example.invalid")) << "a certificate for another host is refused";
  // The client accepts TLS 1.2 at the lowest, so the two sides share no version.
  EXPECT_TRUE(handshake(pki, "localhost", TLS1_1_VERSION)) << "a peer limited to TLS 1.1 is refused";
}

TEST(Tls, RejectsATextWithoutCertificate) {
  EXPECT_THROW(tls::add_trusted_root_pem("not a certificate"), OvError);
  EXPECT_THROW(tls::add_trusted_root_pem(""), OvError);
}

}  // namespace
