// The NATS permissions of a program: from its cluster permits and the literal names its
// calls use. A permit is a prefix of the names it covers, which a subject cannot say, so
// each name granted is one exact subject, joined by each literal name a call uses under a
// wider grant; an empty grant (every name) is the wildcard of one token. Requests need
// this node's reply inbox, answers the server's allowance for replies.
#include "driver/permits.hpp"

#include <algorithm>
#include <vector>

#include "front/analyzer.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "runtime/cluster.hpp"

namespace vantorel {

namespace {

// The subjects a capability reaches: granted names and the literal names of its calls.
std::vector<std::string> subjects_of(const SemanticAnalyzer& analyzer,
                                     std::string_view capability) {
  std::vector<std::string> out;
  auto add = [&](const std::string& subject) {
    if (std::find(out.begin(), out.end(), subject) == out.end()) out.push_back(subject);
  };
  for (const std::string& granted : analyzer.context().resources(capability)) {
    if (granted.empty()) {
      add(cluster_subject("*"));
    } else if (check_cluster_name("", granted).ok()) {
      add(cluster_subject(granted));
    }
  }
  for (const SemanticAnalyzer::LiteralCall& call : analyzer.literal_calls()) {
    if (call.capability == capability && check_cluster_name("", call.resource).ok()) {
      add(cluster_subject(call.resource));
    }
  }
  return out;
}

// An empty allow list would allow everything: nothing at all is a deny of all.
std::string rule(const std::vector<std::string>& items) {
  if (items.empty()) return "deny: [\">\"]";
  std::string out = "allow: [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "\"" : ", \"") + items[i] + "\"";
  }
  return out + "]";
}

}  // namespace

Result<std::string> nats_permissions(std::string_view source, std::string_view path) {
  auto lexed = tokenize(source);
  if (auto* err = std::get_if<LexError>(&lexed)) {
    return make_error("[X] Lex error at byte " + std::to_string(err->start) + ".." +
                      std::to_string(err->end) + ": " + err->message);
  }
  Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
  auto parsed = parser.parse();
  if (!parsed) return make_error("[X] Parser failure: " + parsed.error());
  SemanticAnalyzer analyzer;
  if (auto r = analyzer.analyze(*parsed); !r) {
    return make_error("[X] Security analysis failed: " + r.error());
  }
  std::vector<std::string> publish = subjects_of(analyzer, "cluster.send");
  std::vector<std::string> subscribe = subjects_of(analyzer, "cluster.register");
  const bool requests = !publish.empty();
  const bool answers = !subscribe.empty();
  // Requests wait for their answers on this node's inbox.
  if (requests) subscribe.push_back(std::string(kClusterInboxPrefix) + ".>");
  std::string out = "# NATS permissions of " + std::string(path) + ", from its permits\n";
  out += "permissions: {\n";
  out += "  publish: { " + rule(publish) + " }\n";
  out += "  subscribe: { " + rule(subscribe) + " }\n";
  if (answers) out += "  allow_responses: true\n";
  out += "}\n";
  return out;
}

}  // namespace vantorel
