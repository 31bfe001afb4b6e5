// Network services over POSIX sockets. The HTTP client opens, uses and closes one
// connection per call, bounded in size and in time; the server's listeners and
// connections live in the VM's NetTables. Sockets stay blocking: every wait runs inside a
// BlockingScope, which lets the actor runtime keep the other actors going meanwhile.
#include "services/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "protect/engine.hpp"
#include "runtime/blocking.hpp"
#include "services/guard.hpp"
#include "services/handlers.hpp"
#include "support/file_io.hpp"
#include "support/utf8.hpp"
#include "vm/value.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

// Connecting, and each read of an HTTP response, may wait this long.
constexpr int kConnectTimeoutMs = 10'000;
constexpr int kReadTimeoutMs = 10'000;
// The whole HTTP exchange (connect, send, the entire response) ends after this long: the
// per-read limit alone lets a server that drips a byte every few seconds hold the actor
// for ever. Three read time-outs' worth leaves honest slow servers plenty of room.
constexpr std::chrono::seconds kExchangeLimit{30};
constexpr const char* kExchangeLimitText = "the exchange took longer than 30 seconds";
// Largest HTTP response read: the response is held whole in memory, and a hostile or
// broken server would otherwise send until memory runs out.
constexpr std::size_t kMaxResponseBytes = std::size_t{64} << 20;
constexpr const char* kResponseTooLargeText = "response larger than 64 MiB";
// One `net.recv` reads at most this much.
constexpr std::size_t kRecvBufferBytes = 8192;
constexpr int kListenBacklog = 128;

using Clock = std::chrono::steady_clock;

// ---- sockets ----

std::string errno_text() { return os_error_text(errno); }

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Waits until `fd` is ready for `events` or `timeout_ms` passes: 1 ready, 0 timed out,
// -1 failed (errno set).
int wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// "203.0.113.5:80" or "[2001:db8::1]:80"; host names are not resolved.
Result<sockaddr_storage> parse_socket_address(const std::string& text, socklen_t& len) {
  sockaddr_storage storage{};
  auto fail = [&] {
    return make_error("Invalid address '" + text + "': invalid socket address syntax");
  };
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail();
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return fail();
  }
  unsigned long port = std::stoul(port_text);
  if (port > 65535) return fail();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) {
      return fail();
    }
    len = sizeof(sockaddr_in6);
    return storage;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return fail();
  len = sizeof(sockaddr_in);
  return storage;
}

Result<UniqueFd> connect_with_timeout(const sockaddr_storage& addr, socklen_t len,
                                      const std::string& address_text) {
  auto fail = [&](std::string why) {
    return make_error("net: connection to " + address_text + " failed: " + why);
  };
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(errno_text());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) return fail(errno_text());
    int ready = wait_ready(fd.get(), POLLOUT, kConnectTimeoutMs);
    if (ready < 0) return fail(errno_text());
    if (ready == 0) return fail(os_error_text(ETIMEDOUT));
    int error = 0;
    socklen_t error_len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) {
      return fail(errno_text());
    }
    if (error != 0) return fail(os_error_text(error));
  }
  // Back to blocking: the exchange below waits with poll and its own limits.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Sends all of `data`; false with errno set on failure. MSG_NOSIGNAL: a peer that went
// away must give an error, not a SIGPIPE that ends the whole process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One request, the whole response until the peer closes, and the body after the first
// blank line.
Result<std::string> http_roundtrip(const std::string& host, std::uint16_t port,
                                   const std::string& request, std::string_view service) {
  const std::string address_text = host + ":" + std::to_string(port);
  socklen_t len = 0;
  Result<sockaddr_storage> addr = parse_socket_address(address_text, len);
  if (!addr) return std::move(addr).take_error();

  return while_blocked(service, [&]() -> Result<std::string> {
    const Clock::time_point deadline = Clock::now() + kExchangeLimit;
    Result<UniqueFd> fd = connect_with_timeout(*addr, len, address_text);
    if (!fd) return std::move(fd).take_error();
    // Writing is bounded by the exchange limit (a peer that never reads would block it).
    timeval send_limit{static_cast<time_t>(kExchangeLimit.count()), 0};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    if (!send_all(fd->get(), request)) return make_error("net: write failed: " + errno_text());

    std::string response;
    char buffer[16384];
    for (;;) {
      int left = remaining_ms(deadline);
      if (left == 0) return make_error(std::string("net: read failed: ") + kExchangeLimitText);
      int ready = wait_ready(fd->get(), POLLIN, std::min(left, kReadTimeoutMs));
      if (ready < 0) return make_error("net: read failed: " + errno_text());
      if (ready == 0) {
        if (left <= kReadTimeoutMs) {
          return make_error(std::string("net: read failed: ") + kExchangeLimitText);
        }
        return make_error("net: read failed: " + os_error_text(EAGAIN));
      }
      ssize_t n = ::recv(fd->get(), buffer, sizeof buffer, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_error("net: read failed: " + errno_text());
      }
      if (n == 0) break;
      if (response.size() + static_cast<std::size_t>(n) > kMaxResponseBytes) {
        return make_error(std::string("net: read failed: ") + kResponseTooLargeText);
      }
      response.append(buffer, static_cast<std::size_t>(n));
    }
    if (!utf8_valid(response)) return make_error(std::string("net: read failed: ") + kNotUtf8Text);
    std::size_t blank = response.find("\r\n\r\n");
    if (blank != std::string::npos) response.erase(0, blank + 4);
    return response;
  });
}

bool is_refused_url_char(char32_t cp) {
  // Controls would go raw into the request line: a CR LF there adds headers or a second
  // request. Blanks would end the request target early.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || u_isUWhiteSpace(static_cast<UChar32>(cp));
}

Result<ParsedUrl> parse_http_url(std::string_view url) {
  Result<ParsedUrl> parsed = parse_url(url);
  if (!parsed) return parsed;
  // No TLS here: an https URL would send the request, credentials and body included, in
  // clear to a peer nobody authenticated.
  if (parsed->https) {
    return make_error("net: https is not supported: the request would be sent unencrypted");
  }
  return parsed;
}

// A handle operand: a Float, converted by saturating truncation.
Result<std::uint64_t> pop_handle(VM& vm, std::string_view expected) {
  Result<double> v = vm.pop_float(expected);
  if (!v) return std::move(v).take_error();
  return index_from_float(*v);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ParsedUrl> parse_url(std::string_view url) {
  std::string_view text = trim_white_space(url);
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_refused_url_char(utf8_decode(text, pos))) {
      return make_error("net: invalid character in URL '" + std::string(text) + "'");
    }
  }
  ParsedUrl parsed;
  std::string_view rest;
  if (text.starts_with("https://")) {
    parsed.https = true;
    parsed.port = 443;
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    parsed.port = 80;
    rest = text.substr(7);
  } else {
    return make_error("net: unsupported URL scheme in '" + std::string(text) + "'");
  }
  std::size_t slash = rest.find('/');
  std::string_view host_port = rest.substr(0, slash);
  parsed.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::size_t colon = host_port.find(':');
  if (colon == std::string_view::npos) {
    parsed.host = std::string(host_port);
    return parsed;
  }
  parsed.host = std::string(host_port.substr(0, colon));
  std::string_view port_text = host_port.substr(colon + 1);
  // A decimal unsigned 16-bit number, read like the standard parser (one optional '+').
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  std::uint32_t port = 0;
  bool ok = !port_text.empty();
  for (char c : port_text) {
    if (c < '0' || c > '9' || (port = port * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return make_error("net: invalid port in '" + std::string(host_port) + "'");
  parsed.port = static_cast<std::uint16_t>(port);
  return parsed;
}

Result<std::string> http_get(std::string_view url) {
  Result<ParsedUrl> u = parse_http_url(url);
  if (!u) return std::move(u).take_error();
  std::string request = "GET " + u->path + " HTTP/1.1\r\nHost: " + u->host +
                        "\r\nConnection: close\r\nUser-Agent: Vantorel/0.7\r\n\r\n";
  return http_roundtrip(u->host, u->port, request, "net.fetch");
}

Result<std::string> http_post(std::string_view url, std::string_view body) {
  Result<ParsedUrl> u = parse_http_url(url);
  if (!u) return std::move(u).take_error();
  std::string request = "POST " + u->path + " HTTP/1.1\r\nHost: " + u->host +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "User-Agent: Vantorel/0.7\r\n\r\n";
  request += body;
  return http_roundtrip(u->host, u->port, request, "net.post");
}

// ---- the services ----

namespace {

// Checks a response body (always in normalised form) and pushes it tainted.
Result<void> push_response(VM& vm, Result<std::string> body) {
  if (!body) return std::move(body).take_error();
  if (auto r = refused(engine().check_payload(engine().normalize(*body))); !r) return r;
  vm.push_external_string(Value::string(*body));
  return {};
}

}  // namespace

Result<void> service_net_fetch(VM& vm) {
  Result<VM::PoppedString> url = vm.pop_string();
  if (!url) return std::move(url).take_error();
  if (auto r = refused(engine().check_url(check_form(url->text, url->tainted))); !r) return r;
  return push_response(vm, http_get(url->text));
}

Result<void> service_net_post(VM& vm) {
  Result<VM::PoppedString> body = vm.pop_string();
  if (!body) return std::move(body).take_error();
  Result<VM::PoppedString> url = vm.pop_string();
  if (!url) return std::move(url).take_error();
  const std::string url_form = check_form(url->text, url->tainted);
  const std::string body_form = check_form(body->text, body->tainted);
  if (auto r = refused(engine().check_url(url_form)); !r) return r;
  if (auto r = refused(engine().check_payload(body_form)); !r) return r;
  return push_response(vm, http_post(url->text, body->text));
}

Result<void> service_net_listen(VM& vm) {
  Result<double> v = vm.pop_float("net.listen: expected port number");
  if (!v) return std::move(v).take_error();
  auto port = static_cast<std::uint16_t>(std::min<std::uint64_t>(index_from_float(*v), 65535));
  auto fail = [&] {
    return make_error("net.listen: cannot bind port " + std::to_string(port) + ": " + errno_text());
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail();
  // A server restarted on its port must not wait for the old connections' TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail();
  if (::listen(fd.get(), kListenBacklog) != 0) return fail();
  NetTables& net = service_state(vm).net;
  std::uint64_t handle = net.listener_count++;
  net.listeners.emplace(handle, std::move(fd));
  vm.push(Value::number(static_cast<double>(handle)));
  return {};
}

Result<void> service_net_accept(VM& vm) {
  Result<std::uint64_t> handle = pop_handle(vm, "net.accept: expected handle");
  if (!handle) return std::move(handle).take_error();
  NetTables& net = service_state(vm).net;
  auto it = net.listeners.find(*handle);
  if (it == net.listeners.end()) {
    return make_error("net.accept: invalid listener handle " + std::to_string(*handle));
  }
  const int listener = it->second.get();
  auto accept_one = [listener]() -> Result<int> {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno != EINTR) return make_error("net.accept: " + errno_text());
    }
  };
  // A connection already queued is taken at once: the blocking section, which may hand
  // this thread's actors to another thread, is for calls that really wait.
  Result<int> accepted =
      wait_ready(listener, POLLIN, 0) == 1 ? accept_one() : while_blocked("net.accept", accept_one);
  if (!accepted) return std::move(accepted).take_error();
  std::uint64_t conn = net.stream_count++;
  net.streams.emplace(conn, NetStream{UniqueFd(*accepted), {}});
  vm.push(Value::number(static_cast<double>(conn)));
  return {};
}

Result<void> service_net_recv(VM& vm) {
  Result<std::uint64_t> handle = pop_handle(vm, "net.recv: expected handle");
  if (!handle) return std::move(handle).take_error();
  NetTables& net = service_state(vm).net;
  auto it = net.streams.find(*handle);
  if (it == net.streams.end()) {
    return make_error("net.recv: invalid connection handle " + std::to_string(*handle));
  }
  NetStream& stream = it->second;
  std::string text;
  // Reads until at least one whole character (or the end of the stream) is there: a read
  // that brought only the start of a character must not look like the end of the stream.
  for (;;) {
    char buffer[kRecvBufferBytes];
    const int fd = stream.fd.get();
    auto read_once = [&](int flags) -> Result<ssize_t> {
      for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, flags);
        if (n >= 0) return n;
        if (errno == EAGAIN && (flags & MSG_DONTWAIT) != 0) return ssize_t{-1};
        if (errno != EINTR) return make_error("net.recv: " + errno_text());
      }
    };
    // Data already there is read without a blocking section; only an empty socket waits.
    Result<ssize_t> got = read_once(MSG_DONTWAIT);
    if (got && *got < 0) got = while_blocked("net.recv", [&] { return read_once(0); });
    if (!got) return std::move(got).take_error();
    std::string bytes = std::move(stream.pending);
    stream.pending.clear();
    bytes.append(buffer, static_cast<std::size_t>(*got));
    if (*got > 0) {
      std::size_t tail = utf8_incomplete_tail(bytes);
      stream.pending = bytes.substr(bytes.size() - tail);
      bytes.resize(bytes.size() - tail);
    }
    utf8_append_lossy(text, bytes);
    if (*got == 0 || !text.empty()) break;
  }
  const std::string form = engine().normalize(text);
  if (auto r = refused(engine().check_payload(form)); !r) return r;
  if (auto r = refused(engine().check_headers(form)); !r) return r;
  vm.push_external_string(Value::string(text));
  return {};
}

Result<void> service_net_send(VM& vm) {
  Result<VM::PoppedString> text = vm.pop_string();
  if (!text) return std::move(text).take_error();
  Result<std::uint64_t> handle = pop_handle(vm, "net.send: expected handle");
  if (!handle) return std::move(handle).take_error();
  if (auto r = refused(engine().check_payload(check_form(text->text, text->tainted))); !r) {
    return r;
  }
  NetTables& net = service_state(vm).net;
  auto it = net.streams.find(*handle);
  if (it == net.streams.end()) {
    return make_error("net.send: invalid connection handle " + std::to_string(*handle));
  }
  const int fd = it->second.fd.get();
  // Most texts fit in the socket buffer and go at once. What does not waits for the peer
  // to read, in a blocking section.
  std::string_view rest = text->text;
  ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && errno != EAGAIN && errno != EINTR) return make_error("net.send: " + errno_text());
  if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  Result<void> sent;
  if (!rest.empty()) {
    sent = while_blocked("net.send", [&]() -> Result<void> {
      if (!send_all(fd, rest)) return make_error("net.send: " + errno_text());
      return {};
    });
  }
  if (!sent) return sent;
  vm.push(Value());
  return {};
}

Result<void> service_net_close(VM& vm) {
  Result<std::uint64_t> handle = pop_handle(vm, "net.close: expected handle");
  if (!handle) return std::move(handle).take_error();
  NetTables& net = service_state(vm).net;
  // Connections first: a number valid for both closes the connection.
  if (*handle < net.stream_count) {
    net.streams.erase(*handle);
  } else if (*handle < net.listener_count) {
    net.listeners.erase(*handle);
  }
  vm.push(Value());
  return {};
}

}  // namespace vantorel
