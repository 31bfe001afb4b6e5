// The wire of the language server: JSON-RPC 2.0 messages framed by a Content-Length
// header on a pair of file descriptors, the error codes the protocol names, and the
// shapes of responses and notifications.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vantorel::lsp {

using json = nlohmann::json;

// Error codes of JSON-RPC and of the language server protocol.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerNotInitialized = -32002;
inline constexpr int kRequestCancelled = -32800;

// The largest message body accepted. A client sends whole documents with every change
// (full-text sync), and the biggest source we expect an editor to hold open is a few
// megabytes; 64 MiB leaves an order of magnitude for JSON escaping on top of that, while
// a peer that announces more (or a corrupted header announcing 10^18) cannot make the
// server allocate for it: such a body is read and dropped in small pieces.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
// Headers are a line or two; more than this without the blank line that ends them is not
// a header section.
inline constexpr std::size_t kMaxHeaderBytes = 8192;

// Reads framed messages from a descriptor, waiting with poll so that the caller can run
// timers (the diagnostics debounce) between messages.
class MessageReader {
 public:
  enum class Status {
    Message,  // `body` holds one message
    Timeout,  // nothing complete arrived within the time given
    Dropped,  // a message was unusable (bad header, too large); `problem` says why
    Closed,   // the peer closed the stream (or reading failed)
  };

  explicit MessageReader(int fd) : fd_(fd) {}

  // Waits at most `timeout_ms` (negative: without limit) for the next message.
  Status read(std::string& body, int timeout_ms);
  const std::string& problem() const { return problem_; }

 private:
  // Takes one message out of the buffer when it holds one; Timeout when it needs more.
  Status take(std::string& body);
  bool fill(int timeout_ms);  // one read; false on end of stream or error

  int fd_;
  std::string buffer_;
  std::size_t body_length_ = 0;
  bool have_header_ = false;
  std::size_t skip_ = 0;  // bytes of an oversized body still to drop
  bool closed_ = false;
  std::string problem_;
};

// Writes one message with its header; false when the peer is gone.
bool write_message(int fd, const json& message);

// Serialises without throwing: text that is not valid UTF-8 (a document with broken
// bytes echoed back in a message) has its bad bytes replaced.
std::string dump(const json& value);

json response(const json& id, json result);
json error_response(const json& id, int code, std::string_view message);
json notification(std::string_view method, json params);

}  // namespace vantorel::lsp
