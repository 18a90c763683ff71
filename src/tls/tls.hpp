#pragma once
// The process-wide TLS client configuration. Every HTTPS and WSS client of the application takes its
// context from here, so trust roots, peer verification and protocol floor are decided in one place.
//
// The header stays free of Asio so that it can be included anywhere cheaply; a client that uses the
// context includes <boost/asio/ssl.hpp> itself.

#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace tls {

// Creates the one client context: the system's trust roots, peer verification on, TLS 1.2 or newer.
// Call it at start-up before anything can open a connection. Calling it again does nothing.
void initialize();

// The client context created by initialize() (created here if start-up has not done it yet).
// Clients still set SNI and the host-name check on each stream themselves.
boost::asio::ssl::context& client_context();

// Adds one more trusted root certificate (PEM) to the client context, beside the system's roots.
// Tests use it to trust the certificate authority of their local fake peers. Throws OvError when the
// text holds no valid certificate.
void add_trusted_root_pem(std::string_view pem);

}  // namespace tls
