// Content-Length framing over file descriptors and the JSON-RPC message shapes of the
// language server. Reading never allocates by a length the peer announced: a body is
// buffered only up to kMaxMessageBytes, anything longer is dropped as it arrives.
#include "driver/lsp_protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

namespace vantorel::lsp {

namespace {

// Largest single read; fill reads at most this much per call into a stack buffer, so an oversized
// body is discarded in pieces of at most this size.
constexpr std::size_t kReadChunk = 64 * 1024;

// Compares ASCII letters without regard to case, so a header name such as "content-LENGTH" still
// matches.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips spaces and tabs at both ends and a trailing carriage return, so "  42 \r" yields "42".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// One poll and at most one read. True means keep going even when nothing arrived (timeout, EINTR,
// EAGAIN); false only on end of stream or a hard error, after which closed_ makes every later call
// return false at once.
bool MessageReader::fill(int timeout_ms) {
  if (closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0) return errno == EINTR;  // a signal: the caller loops
  if (ready == 0) return true;           // timed out; nothing read
  char chunk[kReadChunk];
  ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  std::string_view got(chunk, static_cast<std::size_t>(n));
  // Bytes still owed by an oversized body never reach buffer_: with skip_ at 1000 and a 1500-byte
  // read, only the last 500 bytes are kept, as the start of the next header.
  if (skip_ > 0) {
    std::size_t dropped = std::min(skip_, got.size());
    skip_ -= dropped;
    got.remove_prefix(dropped);
  }
  buffer_.append(got);
  return true;
}

MessageReader::Status MessageReader::take(std::string& body) {
  // While a dropped body is still arriving, nothing in buffer_ can be a header, so parsing waits.
  if (skip_ > 0) return Status::Timeout;
  if (!have_header_) {
    std::size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) {
      // More than 8192 bytes without a blank line are discarded entirely, and parsing starts again
      // with the next bytes read.
      if (buffer_.size() > kMaxHeaderBytes) {
        problem_ = "header section too long; input dropped";
        buffer_.clear();
        return Status::Dropped;
      }
      return Status::Timeout;
    }
    std::string_view headers(buffer_.data(), end);
    bool found = false;
    bool valid = true;
    std::size_t length = 0;
    // Every header line is examined: if Content-Length appears twice, the last value sets the
    // length, while one bad value leaves valid false.
    while (!headers.empty()) {
      std::size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!iequals(trim(line.substr(0, colon)), "content-length")) continue;
      std::string_view digits = trim(line.substr(colon + 1));
      unsigned long long n = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      found = true;
      // An overflowing number counts as valid and becomes the maximum, so it reaches the size
      // check and its body is skipped like any oversized one.
      if (ec == std::errc::result_out_of_range) {
        n = ~0ULL;  // too large in any case
      } else if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
        valid = false;
      }
      length = n > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n);
    }
    // The header section and its blank line are consumed whatever the outcome, so a rejected
    // header is never parsed again.
    buffer_.erase(0, end + 4);
    if (!found || !valid) {
      problem_ = found ? "Content-Length is not a number" : "message without Content-Length";
      return Status::Dropped;
    }
    if (length > kMaxMessageBytes) {
      problem_ = "message of " + std::to_string(length) + " bytes exceeds the limit of " +
                 std::to_string(kMaxMessageBytes);
      // Drops whatever part of the body is already buffered and records the rest in skip_: for 100
      // MiB announced with 1 MiB buffered, skip_ becomes 99 MiB, which fill swallows as it
      // arrives.
      std::size_t dropped = std::min(length, buffer_.size());
      buffer_.erase(0, dropped);
      skip_ = length - dropped;
      return Status::Dropped;
    }
    // The parsed header survives across calls, so a body arriving over several reads is taken once
    // body_length_ bytes are buffered.
    have_header_ = true;
    body_length_ = length;
  }
  if (buffer_.size() < body_length_) return Status::Timeout;
  body.assign(buffer_, 0, body_length_);
  buffer_.erase(0, body_length_);
  have_header_ = false;
  return Status::Message;
}

// Tries the buffer first, so messages already read are returned without waiting; then it polls for
// the time left until the deadline, or without limit when timeout_ms is negative.
MessageReader::Status MessageReader::read(std::string& body, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    Status s = take(body);
    if (s != Status::Timeout) return s;
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The remaining time is truncated to whole milliseconds, so less than 1 ms left ends the
      // wait with Timeout.
      if (left.count() <= 0) return Status::Timeout;
      wait = static_cast<int>(left.count());
    }
    if (!fill(wait)) return Status::Closed;
  }
}

std::string dump(const json& value) {
  // Compact output (indent -1), with invalid UTF-8 replaced instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool write_message(int fd, const json& message) {
  std::string body = dump(message);
  std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  std::size_t done = 0;
  // Writes until the whole frame is out, retrying after EINTR; a zero-byte or failed write reports
  // the peer gone.
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Built member by member: a braced initializer list would copy `result` and `params`
// (its elements are const), which for the outline of a large file is most of the work.
json response(const json& id, json result) {
  json out = json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

json error_response(const json& id, int code, std::string_view message) {
  json out = json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = json{{"code", code}, {"message", std::string(message)}};
  return out;
}

json notification(std::string_view method, json params) {
  json out = json::object();
  out["jsonrpc"] = "2.0";
  out["method"] = std::string(method);
  out["params"] = std::move(params);
  return out;
}

}  // namespace vantorel::lsp
