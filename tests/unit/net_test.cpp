// URL parsing and the UTF-8 decoding of received data, which the end-to-end tests
// (tests/net/net_peers.py, tests/programs/net/) reach only through real sockets.
#include "services/net.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/utf8.hpp"

namespace vantorel {
namespace {

TEST(Net, ParseUrl) {
  struct Case {
    const char* url;
    const char* expected;  // "host|port|path|https" or the error
  };
  const Case cases[] = {
      {"http://203.0.113.5/x", "203.0.113.5|80|/x|0"},
      {" \thttp://203.0.113.5:8080 ", "203.0.113.5|8080|/|0"},
      {"http://203.0.113.5:+81/a/b?c=d#e", "203.0.113.5|81|/a/b?c=d#e|0"},
      {"https://203.0.113.5/", "203.0.113.5|443|/|1"},
      {"http://h:65535/", "h|65535|/|0"},
      {"http://h:65536/", "net: invalid port in 'h:65536'"},
      {"http://h:/", "net: invalid port in 'h:'"},
      {"http://h:1:2/", "net: invalid port in 'h:1:2'"},
      {"Http://h/", "net: unsupported URL scheme in 'Http://h/'"},
      {"http://h/a\rb", "net: invalid character in URL 'http://h/a\rb'"},
      {"http://h/a\u0085b", "net: invalid character in URL 'http://h/a\u0085b'"},
      {"http://h/a\u00a0b", "net: invalid character in URL 'http://h/a\u00a0b'"},
      {"http://h/caf\u00e9", "h|80|/caf\u00e9|0"},
      // IPv6 addresses in brackets, their colons apart from the port's.
      {"http://[::1]/x", "[::1]|80|/x|0"},
      {"https://[2001:db8::1]:8443", "[2001:db8::1]|8443|/|1"},
      {"http://[::1]:/", "net: invalid port in '[::1]:'"},
      {"http://[::1]:80:81/", "net: invalid port in '[::1]:80:81'"},
      {"http://[::1]x:80/", "[::1]x:80|80|/|0"},  // no address: refused when connecting
      {"http://[::1/", "[::1|80|/|0"},
  };
  for (const Case& c : cases) {
    Result<ParsedUrl> u = parse_url(c.url);
    std::string got =
        u ? u->host + "|" + std::to_string(u->port) + "|" + u->path + "|" + (u->https ? "1" : "0")
          : u.error();
    EXPECT_EQ(got, c.expected) << c.url;
  }
}

// Each maximal invalid part is one U+FFFD; a sequence cut at the end of a read is kept
// whole for the next one, whatever the split.
TEST(Net, Utf8AcrossReads) {
  struct Case {
    std::string bytes;
    const char* lossy;
    std::size_t tail;
  };
  const Case cases[] = {
      {"plain", "plain", 0},
      {"caf\xc3", "caf\xef\xbf\xbd", 1},
      {"\xe6\x97", "\xef\xbf\xbd", 2},
      {"\xf0\x9f\x9a", "\xef\xbf\xbd", 3},
      {"\xf0\x9f\x9a\x80", "\xf0\x9f\x9a\x80", 0},
      {"a\xffz", "a\xef\xbf\xbdz", 0},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", 0},                  // overlong: no valid lead
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 0},  // surrogate
      {"\xe2\x82z", "\xef\xbf\xbdz", 0},                            // cut short inside the text
      {"\xe0\x80", "\xef\xbf\xbd\xef\xbf\xbd", 0},                  // E0 80 can never complete
      {"x\xf4\x90", "x\xef\xbf\xbd\xef\xbf\xbd", 0},                // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    std::string out;
    utf8_append_lossy(out, c.bytes);
    EXPECT_EQ(out, c.lossy) << c.bytes;
    EXPECT_EQ(utf8_incomplete_tail(c.bytes), c.tail) << c.bytes;
  }
  // Every split of a text of 1- to 4-byte characters decodes to the text itself.
  const std::string text = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x9a\x80z";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::string first = text.substr(0, cut);
    std::size_t tail = utf8_incomplete_tail(first);
    std::string out;
    utf8_append_lossy(out, first.substr(0, first.size() - tail));
    utf8_append_lossy(out, first.substr(first.size() - tail) + text.substr(cut));
    EXPECT_EQ(out, text) << cut;
  }
}

}  // namespace
}  // namespace vantorel
