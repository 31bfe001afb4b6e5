// `vantorel lsp`: the language server. Reads JSON-RPC requests on standard input, answers
// on standard output, logs on standard error. One thread: messages are handled in order
// and the diagnostics of a changed document run when its debounce deadline has passed
// and no message is waiting.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vantorel {

// Turns a source text into its canonical formatting, or fails (a text that does not
// parse). The server offers formatting only when it is given one.
using FormatHook = Result<std::string> (*)(std::string_view source);

struct LanguageServerOptions {
  int in_fd = 0;
  int out_fd = 1;
  FormatHook format = nullptr;
  // How long after the last change of a document its diagnostics are computed: long
  // enough that typing does not analyse every keystroke, short enough to feel immediate.
  int debounce_ms = 200;
};

// Runs until the client sends `exit` or closes the stream. The exit status follows the
// protocol: 0 after `shutdown`, 1 otherwise.
int run_language_server(const LanguageServerOptions& options);

}  // namespace vantorel
