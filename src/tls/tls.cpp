/*
 * Builds one TLS client context under a once flag and hands out the same object on each request;
 * callers reach it through initialize(), so a missed start-up call does no harm.
 */
#include "tls/tls.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>

#include "error/ov_error.hpp"

namespace tls {

namespace {

std::once_flag g_once;
std::unique_ptr<boost::asio::ssl::context> g_context;

void create() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // The protocol floor is also set directly: the option bits above are deprecated in OpenSSL 3.
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    throw OvError::other("tls: could not set the minimum protocol version");
  }
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  // Stored only when fully configured: if a step above throws, g_context stays empty and
  // std::call_once leaves the flag unset, so the next call tries again.
  g_context = std::move(ctx);
}

}  // namespace

void initialize() { std::call_once(g_once, create); }

boost::asio::ssl::context& client_context() {
  initialize();
  return *g_context;
}

void add_trusted_root_pem(std::string_view pem) {
  boost::system::error_code ec;
  // Goes through client_context(), so the context exists before the root is added.
  client_context().add_certificate_authority(boost::asio::buffer(pem.data(), pem.size()), ec);
  if (ec) throw OvError::other("tls: could not add a trusted root certificate: " + ec.message());
}

}  // namespace tls
