// TLS for the HTTP client, over OpenSSL on non-blocking sockets: one client context per
// process (TLS 1.2 at least, the system's trust store, peer verification that no program
// can turn off), one session per connection. Every operation reports whether it is done
// or which readiness it waits for, so the caller parks its actor as for a plain socket.
//
// Tests: tests/net/net_tls.py (a test authority's certificates: good, expired, self-signed,
// another host's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/result.hpp"

struct ssl_st;

namespace vantorel {

struct SslFree {
  void operator()(ssl_st* ssl) const;
};
using UniqueSsl = std::unique_ptr<ssl_st, SslFree>;

enum class TlsStatus : unsigned char { Done, WantRead, WantWrite, Closed, Failed };

// A client session on the connected socket `fd` for `host` (a name, or an address
// literal without brackets), which the server's certificate must name, at `port`; it
// resumes the last session with that host and port when there is one. The error is the
// reason, such as "cannot load the system's trust store".
Result<UniqueSsl> tls_client(int fd, const std::string& host, std::uint16_t port);

// One step of each operation; on Failed, `error` holds the reason ("certificate has
// expired", "hostname mismatch", ...).
TlsStatus tls_handshake(ssl_st* ssl, std::string& error);
TlsStatus tls_write(ssl_st* ssl, const char* data, std::size_t size, std::size_t& written,
                    std::string& error);
// Closed: the peer ended the stream (with or without a close alert, as a plain
// connection's close ends a response).
TlsStatus tls_read(ssl_st* ssl, char* data, std::size_t size, std::size_t& got, std::string& error);

}  // namespace vantorel
