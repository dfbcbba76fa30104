// What every client connection of the node shares: the Host header it sends and the TLS set-up
// it verifies the server with (the system's trust store, the server's name by SNI and in the
// certificate).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <openssl/ssl.h>

#include "core/error.h"
#include "net/http_client.h"

namespace tolvi::net {

// The Host header for a URL: IPv6 literals in brackets, the port unless it is the scheme's own.
std::string host_header(const Url& url);

// A client context that verifies peers against the system's trust store.
Result<std::shared_ptr<boost::asio::ssl::context>> client_tls_context();

// Names the server on one TLS stream (SNI) and checks that its certificate is for that name.
template <class TlsStream>
Status name_the_server(TlsStream& stream, const std::string& host) {
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
        return fail("TLS error: could not set the server name");
    }
    stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
    return {};
}

}  // namespace tolvi::net
