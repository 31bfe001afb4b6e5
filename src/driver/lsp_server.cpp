// The language server's loop and dispatch: lifecycle (initialize, shutdown, exit),
// full-text document sync, debounced diagnostics for the latest version of each document,
// and the requests of lsp_features. A failing handler answers -32603 and the loop goes on.
#include "driver/lsp_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "driver/lsp_documents.hpp"
#include "driver/lsp_features.hpp"
#include "driver/lsp_protocol.hpp"

namespace vantorel {

namespace {

using namespace lsp;
using Clock = std::chrono::steady_clock;

// Log lines go to stderr with a fixed prefix, never to options_.out_fd, which carries only
// protocol messages.
void log(std::string_view text) {
  std::string line = "vantorel lsp: " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A request whose parameters are not what the method needs.
struct BadParams {
  // Becomes the message of the -32602 answer that handle sends when this is thrown.
  std::string message;
};

// One open document: its text and version, the time its diagnostics fall due (empty once they are
// published), and caches that didChange clears.
struct OpenDocument {
  Document doc;
  std::optional<Clock::time_point> diagnostics_due;
  // Tokens and outline of the current text, made on the first request that needs them.
  std::optional<Scan> scan;
  std::optional<Outline> outline;
};

class Server {
 public:
  explicit Server(const LanguageServerOptions& options)
      : options_(options), reader_(options.in_fd) {}

  // Each turn handles at most one message or timeout, then checks whether exit was received and
  // publishes any diagnostics now due. A closed stream ends the server with 0 only after shutdown.
  int run() {
    std::string body;
    for (;;) {
      auto status = reader_.read(body, wait_ms());
      switch (status) {
        case MessageReader::Status::Message: handle(body); break;
        case MessageReader::Status::Dropped:
          log(reader_.problem());
          // An unusable frame has no id to answer, so the error goes out with a null id.
          send(error_response(nullptr, kInvalidRequest, reader_.problem()));
          break;
        case MessageReader::Status::Timeout: break;
        case MessageReader::Status::Closed: return shut_down_ ? 0 : 1;
      }
      if (exit_status_) return *exit_status_;
      publish_due();
    }
  }

 private:
  // ---- the loop ----

  int wait_ms() const {
    // Finds the earliest pending diagnostics deadline; with none pending, the read waits without
    // limit (-1).
    std::optional<Clock::time_point> next;
    for (const auto& [uri, entry] : docs_) {
      if (entry.diagnostics_due && (!next || *entry.diagnostics_due < *next))
        next = entry.diagnostics_due;
    }
    if (!next) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    // duration_cast truncates, so 2.7 ms left gives 2; the added millisecond makes poll wake after
    // the deadline, not just before it, when publish_due would find nothing due and the loop would
    // spin with waits of 0.
    return left < 0 ? 0 : static_cast<int>(left) + 1;
  }

  void send(const json& message) {
    if (!write_message(options_.out_fd, message)) log("cannot write to the client");
  }

  void handle(const std::string& body) {
    // Parsing with exceptions turned off yields a discarded value instead of throwing on malformed
    // JSON.
    json message = json::parse(body, nullptr, false);
    if (message.is_discarded()) {
      send(error_response(nullptr, kParseError, "Parse error: the message is not JSON"));
      return;
    }
    if (!message.is_object()) {
      send(error_response(nullptr, kInvalidRequest, "Invalid request: not a JSON object"));
      return;
    }
    auto id_it = message.find("id");
    bool has_id = id_it != message.end();
    json id = has_id ? *id_it : json(nullptr);
    // Only a string, an integer or null is accepted as id; anything else is refused with a null
    // id, since that id cannot be echoed.
    if (has_id && !id.is_string() && !id.is_number_integer() && !id.is_null()) {
      send(error_response(nullptr, kInvalidRequest, "Invalid request: bad id"));
      return;
    }
    auto method_it = message.find("method");
    auto version_it = message.find("jsonrpc");
    bool version_ok = version_it != message.end() && *version_it == "2.0";
    if (method_it == message.end() && has_id &&
        (message.contains("result") || message.contains("error"))) {
      return;  // a response to a request of ours; we send none that need one
    }
    // A missing or wrong jsonrpc version, or a missing or non-string method, is refused, echoing
    // the id when there was one.
    if (!version_ok || method_it == message.end() || !method_it->is_string()) {
      send(error_response(id, kInvalidRequest, "Invalid request"));
      return;
    }
    const std::string method = method_it->get<std::string>();
    json params = message.contains("params") ? message["params"] : json(nullptr);
    // A notification gets no answer, so a failure inside one, such as nlohmann's at throwing on a
    // missing field, is only logged.
    if (!has_id) {
      try {
        notify(method, params);
      } catch (const std::exception& e) {
        log("notification " + method + " failed: " + e.what());
      }
      return;
    }
    try {
      send(request(id, method, params));
    } catch (const BadParams& bad) {
      send(error_response(id, kInvalidParams, bad.message));
    } catch (const std::exception& e) {
      log("request " + method + " failed: " + e.what());
      send(error_response(id, kInternalError, std::string("Internal error: ") + e.what()));
    }
  }

  // ---- notifications ----

  void notify(const std::string& method, const json& params) {
    // exit is honoured even before initialize; its status is 0 only after shutdown was answered,
    // and run returns it right after this message.
    if (method == "exit") {
      exit_status_ = shut_down_ ? 0 : 1;
      return;
    }
    if (!initialized_) return;  // the protocol drops notifications before initialize
    if (method == "textDocument/didOpen") {
      const json& td = params.at("textDocument");
      OpenDocument entry;
      entry.doc.uri = td.at("uri").get<std::string>();
      entry.doc.version = td.value("version", std::int64_t{0});
      entry.doc.set_text(td.at("text").get<std::string>());
      entry.diagnostics_due = Clock::now() + std::chrono::milliseconds(options_.debounce_ms);
      // Opening a URI that is already open replaces its entry, caches included.
      docs_[entry.doc.uri] = std::move(entry);
    } else if (method == "textDocument/didChange") {
      const json& td = params.at("textDocument");
      auto it = docs_.find(td.at("uri").get<std::string>());
      if (it == docs_.end()) return;
      OpenDocument& entry = it->second;
      // Changes are applied to a copy, in order, each against the text left by the one before.
      std::string text = entry.doc.text;
      for (const json& change : params.at("contentChanges")) {
        if (change.contains("range")) {
          // An incremental edit, for a client that sends them anyway.
          LineIndex lines(text);
          std::size_t a = lines.offset(text, position_of(change["range"].at("start")));
          std::size_t b = lines.offset(text, position_of(change["range"].at("end")));
          // A reversed range is treated as the same span in the right order.
          if (b < a) std::swap(a, b);
          text.replace(a, b - a, change.at("text").get<std::string>());
        } else {
          text = change.at("text").get<std::string>();
        }
      }
      entry.doc.set_text(std::move(text));
      // When the message carries no version, the version goes up by one.
      entry.doc.version = td.value("version", entry.doc.version + 1);
      // The cached tokens and outline describe the old text; dropping them makes view rebuild both
      // on the next request.
      entry.scan.reset();
      entry.outline.reset();
      // Each change moves the deadline again, so a burst of typing is analysed once, debounce_ms
      // after its last change.
      entry.diagnostics_due = Clock::now() + std::chrono::milliseconds(options_.debounce_ms);
    } else if (method == "textDocument/didClose") {
      std::string uri = params.at("textDocument").at("uri").get<std::string>();
      // An empty list clears the editor's markers; a URI that was not open gets nothing.
      if (docs_.erase(uri) > 0) {
        send(notification("textDocument/publishDiagnostics",
                          json{{"uri", uri}, {"diagnostics", json::array()}}));
      }
    }
    // Everything else ($/cancelRequest, $/setTrace, didSave, ...) needs nothing from us:
    // requests are answered in order, so there is never one in flight to cancel.
  }

  // ---- requests ----

  json request(const json& id, const std::string& method, const json& params) {
    // initialize is the only request accepted before initialization, and it is accepted only once.
    if (method == "initialize") {
      if (initialized_) return error_response(id, kInvalidRequest, "initialize was already sent");
      initialized_ = true;
      // A client (a test above all) may ask for another delay before diagnostics: from 0,
      // every change analysed at once, to 10 s.
      if (params.is_object() && params.contains("initializationOptions") &&
          params["initializationOptions"].is_object()) {
        const json& delay = params["initializationOptions"].value("diagnosticsDelayMs", json());
        if (delay.is_number_integer()) {
          // The delay is clamped, so -5 becomes 0 and 60000 becomes 10000; a non-integer value
          // leaves the configured delay in place.
          options_.debounce_ms =
              static_cast<int>(std::clamp<std::int64_t>(delay.get<std::int64_t>(), 0, 10000));
        }
      }
      return response(id, capabilities());
    }
    if (!initialized_) return error_response(id, kServerNotInitialized, "Server not initialized");
    // After shutdown, every request except a repeated initialize is refused with -32600.
    if (shut_down_) return error_response(id, kInvalidRequest, "Server is shutting down");
    if (method == "shutdown") {
      shut_down_ = true;
      return response(id, nullptr);
    }
    if (method == "textDocument/documentSymbol") {
      OpenDocument* entry = document(params);
      return response(id, entry ? document_symbols(view(*entry)) : json(nullptr));
    }
    if (method == "textDocument/definition") {
      // The position is checked before the document, so a bad position gets -32602 even for a URI
      // that is not open; a valid request for a document that is not open gets a null result.
      Position at = position_of(params.is_object() ? params.value("position", json()) : json());
      OpenDocument* entry = document(params);
      return response(id, entry ? definition(view(*entry), at) : json(nullptr));
    }
    if (method == "textDocument/hover") {
      Position at = position_of(params.is_object() ? params.value("position", json()) : json());
      OpenDocument* entry = document(params);
      return response(id, entry ? hover(view(*entry), at) : json(nullptr));
    }
    if (method == "textDocument/completion") {
      Position at = position_of(params.is_object() ? params.value("position", json()) : json());
      OpenDocument* entry = document(params);
      return response(id, entry ? completion(view(*entry), at) : json(nullptr));
    }
    if (method == "textDocument/formatting") {
      OpenDocument* entry = document(params);
      // Without a formatter the request fails even for a URI that is not open.
      if (options_.format == nullptr)
        return error_response(id, kInternalError, "formatting unavailable");
      return response(id, entry ? format(*entry) : json(nullptr));
    }
    return error_response(id, kMethodNotFound, "Method not found: " + method);
  }

  json capabilities() const {
    // Declares UTF-16 positions and full-text sync (change 1); formatting is advertised only when
    // a formatter was supplied, matching the check in request.
    json caps = {
        {"positionEncoding", "utf-16"},
        {"textDocumentSync", {{"openClose", true}, {"change", 1}}},
        {"documentSymbolProvider", true},
        {"definitionProvider", true},
        {"hoverProvider", true},
        {"completionProvider", {{"triggerCharacters", json::array({"."})}}},
        {"documentFormattingProvider", options_.format != nullptr},
    };
    return json{{"capabilities", caps}, {"serverInfo", {{"name", "vantorel"}, {"version", "1.0"}}}};
  }

  static Position position_of(const json& p) {
    // Rejects a missing, non-integer or negative field with BadParams and clamps values above the
    // 32-bit range, so 5000000000 becomes 4294967295.
    auto field = [&](const char* name) -> std::uint32_t {
      if (!p.contains(name)) throw BadParams{std::string("position.") + name + " is required"};
      const json& v = p[name];
      if (!v.is_number_integer() || v.get<std::int64_t>() < 0) {
        throw BadParams{std::string("position.") + name + " must be a non-negative integer"};
      }
      std::int64_t n = v.get<std::int64_t>();
      return n > std::numeric_limits<std::uint32_t>::max()
                 ? std::numeric_limits<std::uint32_t>::max()
                 : static_cast<std::uint32_t>(n);
    };
    if (!p.is_object()) throw BadParams{"position must be an object"};
    // Elements of a braced initializer are evaluated left to right, so line is checked before
    // character.
    return Position{field("line"), field("character")};
  }

  // A malformed textDocument.uri is a parameter error, while a well-formed URI that is not open
  // yields nullptr and so a null result.
  OpenDocument* document(const json& params) {
    if (!params.is_object() || !params.contains("textDocument") ||
        !params["textDocument"].is_object() || !params["textDocument"].contains("uri") ||
        !params["textDocument"]["uri"].is_string()) {
      throw BadParams{"textDocument.uri is required"};
    }
    auto it = docs_.find(params["textDocument"]["uri"].get<std::string>());
    return it == docs_.end() ? nullptr : &it->second;
  }

  // Tokens are made before the outline, which is built from them; both stay cached until the next
  // change. The View refers into the entry, which std::map keeps at a stable address while the
  // document stays open.
  View view(OpenDocument& entry) {
    if (!entry.scan) entry.scan = scan_tokens(entry.doc.text);
    if (!entry.outline) entry.outline = build_outline(entry.scan->tokens, entry.doc.text.size());
    return View{entry.doc, entry.scan->tokens, *entry.outline};
  }

  json format(OpenDocument& entry) {
    // The formatter returns either the new text or an error; an error is logged and answered with
    // no edits, as is unchanged text.
    auto formatted = options_.format(entry.doc.text);
    if (!formatted) {
      log("not formatted: " + formatted.error());
      return json::array();
    }
    if (formatted.value() == entry.doc.text) return json::array();
    // A changed result is sent as one edit replacing everything from 0:0 to the position of the
    // text's end.
    Position end = entry.doc.lines.position(entry.doc.text, entry.doc.text.size());
    json range = {{"start", {{"line", 0}, {"character", 0}}},
                  {"end", {{"line", end.line}, {"character", end.character}}}};
    return json::array({json{{"range", range}, {"newText", formatted.value()}}});
  }

  // ---- diagnostics ----

  void publish_due() {
    auto now = Clock::now();
    for (auto& [uri, entry] : docs_) {
      // The due time is cleared before the analysis, so each change publishes once; documents not
      // yet due are skipped.
      if (!entry.diagnostics_due || *entry.diagnostics_due > now) continue;
      entry.diagnostics_due.reset();
      // Diagnostics come from a full analysis of the current text, given document_base_dir(uri) as
      // its base directory.
      SourceAnalysis analysis = analyze_source(entry.doc.text, document_base_dir(uri));
      json list = json::array();
      for (const Diagnostic& d : analysis.diagnostics) {
        // Severity 1 is Error in the protocol; range_of turns the diagnostic's byte offsets into
        // line and character positions.
        list.push_back(json{{"range", range_of(entry.doc, d.start, d.end)},
                            {"severity", 1},
                            {"source", "vantorel"},
                            {"code", d.code},
                            {"message", d.message}});
      }
      // The version lets the client tell which text the diagnostics describe.
      send(notification("textDocument/publishDiagnostics",
                        json{{"uri", uri}, {"version", entry.doc.version}, {"diagnostics", list}}));
    }
  }

  static json range_of(const Document& doc, std::size_t start, std::size_t end) {
    Position a = doc.lines.position(doc.text, start);
    Position b = doc.lines.position(doc.text, end);
    return json{{"start", {{"line", a.line}, {"character", a.character}}},
                {"end", {{"line", b.line}, {"character", b.character}}}};
  }

  LanguageServerOptions options_;
  MessageReader reader_;
  // Open documents keyed by URI; didOpen adds entries and only didClose removes them.
  std::map<std::string, OpenDocument> docs_;
  bool initialized_ = false;
  bool shut_down_ = false;
  std::optional<int> exit_status_;
};

}  // namespace

// Runs the loop until exit arrives or the input closes, returning 0 only when a shutdown request
// came first.
int run_language_server(const LanguageServerOptions& options) {
  std::unique_ptr<Server> server = std::make_unique<Server>(options);
  return server->run();
}

}  // namespace vantorel
