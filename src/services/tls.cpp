// The HTTP client's TLS over OpenSSL. The context is made once (its trust store loaded
// once, which is the costly part) and shared by every connection of every thread; OpenSSL
// makes a context safe to share once it is set up. Each peer's last session is kept and
// resumed by the next connection to it. Each step clears the thread's error
// queue first, since an actor may run its steps on different workers.
#include "services/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "protect/address.hpp"
#include "support/file_io.hpp"

namespace vantorel {

namespace {

struct Context {
  SSL_CTX* ctx = nullptr;
  std::string error;
  int peer_index = -1;  // of the "host:port" a session is for, in each SSL's extra data
};

// Peers whose sessions are kept at most: a memory bound for a program that talks to ever
// new hosts.
constexpr std::size_t kMaxKeptSessions = 256;

// The last session of each peer ("host:port", the host as the certificate was checked
// against), so that the next connection resumes it: no certificate chain to verify again
// and no signature to make, which is most of a handshake's cost. A session is only ever
// made by a verified handshake with that same host and port.
class SessionCache {
 public:
  // The session to offer `peer`, with a reference for the caller; nullptr when none.
  SSL_SESSION* take(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
  // Keeps `session` (whose reference passes here) for `peer`.
  void keep(const std::string& peer, SSL_SESSION* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(peer);
    if (it != sessions_.end()) {
      SSL_SESSION_free(it->second);
      it->second = session;
      return;
    }
    if (sessions_.size() >= kMaxKeptSessions) {
      SSL_SESSION_free(sessions_.begin()->second);
      sessions_.erase(sessions_.begin());
    }
    sessions_.emplace(peer, session);
  }

 private:
  std::mutex mutex_;  // guards sessions_
  std::unordered_map<std::string, SSL_SESSION*> sessions_;
};

SessionCache& session_cache() {
  static SessionCache* const cache = new SessionCache();  // never freed: threads may use it
  return *cache;
}

void free_peer(void*, void* peer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(peer);
}

// The reason of the newest error on the queue, or `otherwise`.
std::string queued_reason(const char* otherwise) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : otherwise;
}

const Context& context() {
  static const Context made = [] {
    Context c;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
      c.error = "cannot make a TLS context: " + queued_reason("out of memory");
      return c;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Verification is on for every connection and nothing in the language reaches these
    // settings: a program cannot talk to a server it cannot authenticate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The system's trust store; SSL_CERT_FILE and SSL_CERT_DIR, set by whoever runs the
    // program, name another one (the tests' own authority).
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      c.error = "cannot load the system's trust store: " + queued_reason("unknown reason");
      SSL_CTX_free(ctx);
      return c;
    }
    // A response ends where the server closes, as over plain HTTP ("Connection: close");
    // many servers close without the TLS close alert.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A partial write returns what was written (the rest goes in the next step), and the
    // buffer may move between steps (its owner is a std::string that may be re-pointed).
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Sessions are kept per peer by us (OpenSSL's own client cache has no lookup).
    c.peer_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_peer);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) -> int {
      const auto* peer =
          static_cast<const std::string*>(SSL_get_ex_data(ssl, context().peer_index));
      if (peer == nullptr) return 0;
      session_cache().keep(*peer, session);
      return 1;  // the reference is the cache's now
    });
    c.ctx = ctx;
    return c;
  }();
  return made;
}

// Why a step failed, with the verification result first: it names what was wrong with
// the certificate, where the error queue says only "certificate verify failed".
std::string failure(SSL* ssl, int code, int saved_errno) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
  }
  if (code == SSL_ERROR_SYSCALL) {
    if (ERR_peek_last_error() == 0) {
      return saved_errno != 0 ? os_error_text(saved_errno) : "the peer closed the connection";
    }
  }
  return queued_reason("unknown TLS error");
}

TlsStatus judge(SSL* ssl, int ret, std::string& error) {
  const int saved_errno = errno;
  const int code = SSL_get_error(ssl, ret);
  switch (code) {
    case SSL_ERROR_NONE: return TlsStatus::Done;
    case SSL_ERROR_WANT_READ: return TlsStatus::WantRead;
    case SSL_ERROR_WANT_WRITE: return TlsStatus::WantWrite;
    case SSL_ERROR_ZERO_RETURN: return TlsStatus::Closed;
    default: error = failure(ssl, code, saved_errno); return TlsStatus::Failed;
  }
}

}  // namespace

void SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

Result<UniqueSsl> tls_client(int fd, const std::string& host, std::uint16_t port) {
  const Context& c = context();
  if (c.ctx == nullptr) return make_error(c.error);
  ERR_clear_error();
  UniqueSsl ssl(SSL_new(c.ctx));
  if (!ssl) return make_error("cannot start TLS: " + queued_reason("out of memory"));
  bool ok = SSL_set_fd(ssl.get(), fd) == 1;
  if (parse_ip_literal(host)) {
    // An address: the certificate must name it among its IP addresses; no SNI (a name
    // only, by the protocol's rules).
    ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
  } else {
    ok = ok && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1;
    // No wildcard in the middle of a label ("a*b.example"), as browsers do.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = ok && SSL_set1_host(ssl.get(), host.c_str()) == 1;
  }
  if (!ok) return make_error("cannot start TLS: " + queued_reason("invalid host"));
  auto peer = std::make_unique<std::string>(host + ":" + std::to_string(port));
  if (SSL_set_ex_data(ssl.get(), c.peer_index, peer.get()) == 1) {
    if (SSL_SESSION* session = session_cache().take(*peer)) {
      SSL_set_session(ssl.get(), session);  // takes its own reference
      SSL_SESSION_free(session);
    }
    peer.release();  // freed with the SSL (free_peer)
  }
  SSL_set_connect_state(ssl.get());
  return ssl;
}

TlsStatus tls_handshake(ssl_st* ssl, std::string& error) {
  ERR_clear_error();
  errno = 0;
  return judge(ssl, SSL_do_handshake(ssl), error);
}

TlsStatus tls_write(ssl_st* ssl, const char* data, std::size_t size, std::size_t& written,
                    std::string& error) {
  ERR_clear_error();
  errno = 0;
  written = 0;
  return judge(ssl, SSL_write_ex(ssl, data, size, &written), error);
}

TlsStatus tls_read(ssl_st* ssl, char* data, std::size_t size, std::size_t& got,
                   std::string& error) {
  ERR_clear_error();
  errno = 0;
  got = 0;
  const TlsStatus status = judge(ssl, SSL_read_ex(ssl, data, size, &got), error);
  // The exchange ended well: freeing a session that is not shut down would mark it as
  // broken, and it could not be resumed. Nothing is sent (the socket closes next).
  if (status == TlsStatus::Closed) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  return status;
}

}  // namespace vantorel
