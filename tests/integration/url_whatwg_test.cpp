// Our address parser against a browser's: every case of the table is parsed
// by Node's built-in WHATWG `URL` (run as a child process) and by
// core::parse_url, and the two must agree on failure and on every part.
// Cases where IDNA2008 and UTS #46 differ (symbols and emoji in host names)
// are left out: there the parser refuses on purpose.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/url.hpp"
#include "support/process.hpp"

using core::Json;

namespace {

// One table feeds both parsers, and a case is tied to its answers only by its index. A new case
// needs no expected result, because Node supplies it. Strings are parsed without a base address,
// so relative ones such as "/relative" stand for failures. Take care with \x escapes: C++ reads as
// many hex digits as follow, so "\x01http" works only because h is not one.
const std::vector<std::string> kCases = {
    // http and https
    "HTTPS://Example.COM:443/a b",
    "http://example.com:80/",
    "http://example.com:8080",
    "http://example.com:65536/",
    "http://example.com:0/",
    "http://example.com:00080/x",
    "http://example.com:8a/",
    "http://ex ample.com",
    "http://exa%41mple.com/",
    "http://ex%mple.com",
    "http://ex%2fample.com/",
    "https:example.com",
    "https:/example.com/x",
    "https:\\\\example.com\\a\\b",
    "http:///example.com/",
    "http://",
    "http://?x",
    "http://#x",
    // IPv4 and IPv6 hosts
    "http://[::1]:8080/",
    "http://[::ffff:192.168.1.1]/",
    "http://[1:0:0:2::3:0]/",
    "http://[0:0:1:0:0:1:0:0]/",
    "http://[::1.2.3.4]/",
    "http://[1::2::3]/",
    "http://[::1",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1.2.3]/",
    "http://[g::1]/",
    "http://0x7f.1/",
    "http://127.1/",
    "http://1.2.3.4.5/",
    "http://256.0.0.1/",
    "http://4294967295/",
    "http://4294967296/",
    "http://0300.0250.0.1/",
    "http://0x/",
    "http://foo.0x/",
    "http://1.2.3.4./",
    "http://a.b.c.1e/",
    "http://09.1/",
    // international and odd domains
    "https://한국.kr/경로?q=값#조각",
    "http://Bücher.de/",
    "http://ａｂｃ.com/",
    "http://xn--3e0b707e.kr/",
    "http://XN--3E0B707E.kr/",
    "http://xn--a.com/",
    "http://a..b/",
    "http://ab--cd.com/",
    "http://a_b.example/",
    "http://한국。kr/",
    // paths, queries, fragments
    "http://a/b/../c/./d/%2e%2E/e",
    "http://a/b/..",
    "http://a/%2e",
    "http://a/b/./",
    "http://a/b?c d'e\"f<g>#h i`j",
    "http://a/b#frag ment\"<>",
    "https://example.com/a{b}c|e",
    "http://a/%zz%41",
    "http://a/é?é#é",
    "http://a/\x01\x7f",
    // credentials
    "http://user:pa ss@example.com/",
    "http://us@er@example.com/",
    "http://:@example.com/",
    "http://@example.com/",
    "http://a:b@/x",
    "http://u:p:q@example.com/",
    "http://u%40:p@h/",
    // white space and controls around and inside
    "  http://example.com/\t\n  ",
    "http://exa\tmple.com/\r",
    "\x01http://x/\x1f",
    // mail
    "mailto:a@b.c?subject=hi there&body=a+b",
    "MAILTO:A@B.C",
    "mailto:a@b.c?Subject=x#y",
    "mailto:?to=a@b.c",
    // other schemes
    "javascript:alert(1)",
    "javascript:alert(1) ?x",
    "JavaScript:void(0)",
    "data:text/html,<b>x</b>",
    "file:///etc/passwd",
    "file://localhost/etc/passwd",
    "file://server/share/x",
    "file:///C|/x",
    "file:C:/x",
    "file:/x/../../y",
    "file://[::1]/x",
    "file://exa mple/",
    "file://LOCALHOST/x",
    "foo://user:pw@host:99/p?q#f",
    "foo://h o/",
    "foo://H/",
    "foo:/a/../b",
    "foo:opaque path",
    "foo://",
    "foo:///x",
    "foo://[::1]/",
    "foo://h:/",
    "foo://h:0x1/",
    "a+b.c-d:x",
    "ws://x:80/",
    "wss://x:443/",
    "ftp://x:21/",
    // not absolute
    "1http://x",
    "ht tp://x",
    "://x",
    "",
    "example.com",
    "/relative",
    "?q",
};

// Builds the same object as the Node script, so that a plain comparison of JSON values covers
// every part. Key names and value types must stay in step with the script: a port given as a
// number here would differ from Node's string in each case that has one. A failed parse carries
// "ok" alone, as in the script's catch branch.
Json ours(const std::string& input) {
    auto url = core::parse_url(input);
    if (!url) return Json{{"ok", false}};
    // Parts are put in the form the URL getters give them. The scheme gains its colon, the port
    // becomes text ("8080", or nothing when absent), and a missing host becomes an empty name. A
    // query that is present but empty yields no "?" in search, just like an absent one; only href
    // can still tell the two apart.
    return Json{{"ok", true},
                {"href", url->href()},
                {"protocol", url->scheme + ":"},
                {"username", url->username},
                {"password", url->password},
                {"hostname", url->host.value_or("")},
                {"port", url->port ? std::to_string(*url->port) : ""},
                {"pathname", url->pathname()},
                {"search", url->query && !url->query->empty() ? "?" + *url->query : ""},
                {"hash", url->fragment && !url->fragment->empty() ? "#" + *url->fragment : ""}};
}

// Waits for the end of input before parsing, since the array may arrive in pieces. The try stands
// inside the map, so an address that URL rejects becomes one failed entry and the array keeps its
// length and order. JSON.stringify escapes line breaks, which keeps the whole answer on one line.
constexpr const char* kNodeScript = R"(
let input = '';
process.stdin.on('data', d => input += d);
process.stdin.on('end', () => {
  const out = JSON.parse(input).map(s => {
    try {
      const u = new URL(s);
      return {ok: true, href: u.href, protocol: u.protocol, username: u.username,
              password: u.password, hostname: u.hostname, port: u.port,
              pathname: u.pathname, search: u.search, hash: u.hash};
    } catch (e) { return {ok: false}; }
  });
  process.stdout.write(JSON.stringify(out) + '\n');
});
)";

}  // namespace

TEST(UrlWhatwg, AgreesWithNodeOnTheTable) {
    // All cases go through a single Node process as one JSON array; env finds node on the PATH.
    auto node = testing_support::run_process("/usr/bin/env", {"node", "-e", kNodeScript},
                                             core::dump_json(Json(kCases)));
    // These checks are fatal because the code after them indexes the output.
    ASSERT_EQ(node.exit_status, 0) << node.err;
    ASSERT_EQ(node.lines.size(), 1u) << node.err;
    auto theirs = core::parse_json(node.lines[0]);
    // Equal sizes make the index in the loop valid on both sides.
    ASSERT_TRUE(theirs && theirs->size() == kCases.size());
    // EXPECT lets the loop go on, so one run shows every disagreement. The input is printed as
    // JSON to make control characters visible.
    for (std::size_t i = 0; i < kCases.size(); ++i)
        EXPECT_EQ(ours(kCases[i]), (*theirs)[i]) << "input: " << core::dump_json(Json(kCases[i]));
}
