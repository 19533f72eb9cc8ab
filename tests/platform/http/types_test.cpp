// Header fields, URLs, escaping, query and form values, Basic credentials, proxy choice.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/http/header.h"
#include "platform/http/message.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"

namespace {

TEST(Header, CanonicalNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-real-ip", "X-Real-Ip"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"x-velmor-dns-verify", "X-Velmor-Dns-Verify"},
      {"a", "A"},
      {"-foo", "-Foo"},
      {"foo--bar", "Foo--Bar"},
      {"user_agent", "User_agent"},
      {"1a-b", "1a-B"},
      // Not a field name: left alone.
      {"bad header", "bad header"},
      {"colon:name", "colon:name"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CanonicalHeaderKey(in), want) << in;
}

TEST(Header, LookupIgnoresCaseAndKeepsOrder) {
  http::Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Content-Type", "text/plain");
  h.Add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.Get("Set-Cookie"), "a=1");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_EQ(h.Get("Missing"), "");

  h.Set("set-cookie", "c=3");  // replaces both, at the place of the first
  std::string wire;
  h.AppendWire(wire);
  EXPECT_EQ(wire, "Set-Cookie: c=3\r\nContent-Type: text/plain\r\n");

  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Size(), 1u);
}

TEST(Header, TokenLists) {
  http::Header h;
  h.Add("Connection", "keep-alive, Upgrade");
  h.Add("Connection", "  close ");
  EXPECT_TRUE(http::HeaderHasToken(h, "connection", "upgrade"));
  EXPECT_TRUE(http::HeaderHasToken(h, "Connection", "CLOSE"));
  EXPECT_FALSE(http::HeaderHasToken(h, "Connection", "keep"));
}

TEST(Escape, Table) {
  struct Case {
    std::string in, query, segment, path;
  };
  const Case cases[] = {
      {"abc-_.~XYZ019", "abc-_.~XYZ019", "abc-_.~XYZ019", "abc-_.~XYZ019"},
      {"a b", "a+b", "a%20b", "a%20b"},
      {"http://127.0.0.1:8080/callback", "http%3A%2F%2F127.0.0.1%3A8080%2Fcallback",
       "http:%2F%2F127.0.0.1:8080%2Fcallback", "http://127.0.0.1:8080/callback"},
      {"$&+,/:;=@", "%24%26%2B%2C%2F%3A%3B%3D%40", "$&+%2C%2F:%3B=@", "$&+,/:;=@"},
      {"?#%", "%3F%23%25", "%3F%23%25", "%3F%23%25"},
      {"!*'()", "%21%2A%27%28%29", "%21%2A%27%28%29", "%21%2A%27%28%29"},
      {"\xc3\xa9\x01", "%C3%A9%01", "%C3%A9%01", "%C3%A9%01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(http::PathEscape(c.in), c.segment) << c.in;
    EXPECT_EQ(http::EscapePath(c.in), c.path) << c.in;
    EXPECT_EQ(http::QueryUnescape(c.query).value, c.in);
    EXPECT_EQ(http::PathUnescape(c.path).value, c.in);
  }
  EXPECT_EQ(http::QueryUnescape("a+b%2b").value, "a b+");
  EXPECT_EQ(http::PathUnescape("a+b").value, "a+b");
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    EXPECT_TRUE(http::QueryUnescape(bad).err) << bad;
    EXPECT_TRUE(http::PathUnescape(bad).err) << bad;
  }
  EXPECT_EQ(http::QueryUnescape("%zz").err.Message(), "invalid URL escape \"%zz\"");
}

TEST(Values, EncodeSortsKeysAndEscapes) {
  http::Values v;
  v.Set("state", "s t");
  v.Set("client_id", "velmor-cli");
  v.Set("redirect_uri", "http://127.0.0.1:5/callback");
  v.Add("code_challenge_method", "S256");
  v.Add("code_challenge", "x/y");
  v.Add("multi", "1");
  v.Add("multi", "2");
  EXPECT_EQ(v.Encode(),
            "client_id=velmor-cli&code_challenge=x%2Fy&code_challenge_method=S256&multi=1&multi=2&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&state=s+t");
  EXPECT_EQ(v.Get("multi"), "1");
  EXPECT_EQ(v.All("multi").size(), 2u);
  EXPECT_TRUE(v.All("none").empty());
}

TEST(Values, ParseQuery) {
  auto ok = http::ParseQuery("a=1&b=x+y%21&a=2&&flag&empty=");
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ok.value.Get("b"), "x y!");
  EXPECT_TRUE(ok.value.Has("flag"));
  EXPECT_EQ(ok.value.Get("flag"), "");
  EXPECT_TRUE(ok.value.Has("empty"));

  EXPECT_TRUE(http::ParseQuery("a=%zz").err);
  EXPECT_TRUE(http::ParseQuery("a=1;b=2").err);

  // Lenient form: the bad pairs are left out, the rest kept.
  http::URL u;
  u.rawQuery = "state=abc&bad=%zz&code=xyz&x=1;y=2";
  http::Values q = u.Query();
  EXPECT_EQ(q.Get("state"), "abc");
  EXPECT_EQ(q.Get("code"), "xyz");
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_FALSE(q.Has("x"));
}

TEST(URL, Parse) {
  struct Case {
    std::string in;
    std::string scheme, host, port, path, rawQuery, requestURI, hostPort, dial;
  };
  const Case cases[] = {
      {"https://portal.example/api/v1/client-cert", "https", "portal.example", "", "/api/v1/client-cert", "",
       "/api/v1/client-cert", "portal.example", "portal.example:443"},
      {"http://127.0.0.1:8080/callback?code=a%20b&state=x", "http", "127.0.0.1", "8080", "/callback",
       "code=a%20b&state=x", "/callback?code=a%20b&state=x", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"HTTPS://[::1]:9443", "https", "::1", "9443", "", "", "/", "[::1]:9443", "[::1]:9443"},
      {"https://conduit:443/api/register", "https", "conduit", "443", "/api/register", "", "/api/register",
       "conduit:443", "conduit:443"},
      {"http://h/a%2Fb/c%20d?", "http", "h", "", "/a/b/c d", "", "/a%2Fb/c%20d?", "h", "h:80"},
      {"http://h/p#frag", "http", "h", "", "/p", "", "/p", "h", "h:80"},
  };
  for (const auto& c : cases) {
    auto r = http::ParseURL(c.in);
    ASSERT_FALSE(r.err) << c.in << ": " << r.err.Message();
    const http::URL& u = r.value;
    EXPECT_EQ(u.scheme, c.scheme) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.port, c.port) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.rawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u.RequestURI(), c.requestURI) << c.in;
    EXPECT_EQ(u.HostPort(), c.hostPort) << c.in;
    EXPECT_EQ(u.DialAddr(), c.dial) << c.in;
  }
  auto withUser = http::ParseURL("http://us%40er:p%3Ass@proxy:3128");
  ASSERT_FALSE(withUser.err);
  EXPECT_EQ(withUser.value.user, "us@er");
  EXPECT_EQ(withUser.value.password, "p:ss");
  EXPECT_EQ(withUser.value.Redacted(), "http://us%40er:xxxxx@proxy:3128");

  for (const char* bad : {"http://h:port/", "http://[::1/", "http://h/%zz", "http://h\n/", ":nope",
                          "http://a b/"}) {
    EXPECT_TRUE(http::ParseURL(bad).err) << bad;
  }
  EXPECT_TRUE(http::ParseURL("1a:b").err);  // relative path with a colon in its first segment
}

TEST(URL, RequestTargets) {
  struct Case {
    std::string target, requestURI;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/a%2fb?x=1", "/a%2fb?x=1"},
      {"/search?", "/search?"},
      {"//double/slash", "//double/slash"},
      {"/caf%C3%A9", "/caf%C3%A9"},
      {"*", "*"},
      {"http://example.com", "/"},
      {"http://example.com/p?q#x", "/p?q#x"},
      {"https://h:8443/path/x?y=z", "/path/x?y=z"},
  };
  for (const auto& c : cases) {
    auto r = http::ParseRequestURI(c.target);
    ASSERT_FALSE(r.err) << c.target << ": " << r.err.Message();
    EXPECT_EQ(r.value.RequestURI(), c.requestURI) << c.target;
  }
  for (const char* bad : {"", "relative", "?x", "mailto:a@b", "/a\x01"})
    EXPECT_TRUE(http::ParseRequestURI(bad).err) << bad;
}

TEST(URL, StringBuildsWhatParses) {
  http::URL u;
  u.scheme = "https";
  u.host = "portal.example";
  u.path = "/oauth/authorize";
  u.rawQuery = "a=1";
  EXPECT_EQ(u.String(), "https://portal.example/oauth/authorize?a=1");

  http::URL rel;
  rel.path = "my file#1.txt";
  EXPECT_EQ(rel.String(), "my%20file%231.txt");
  rel.path = "a:b.txt";
  EXPECT_EQ(rel.String(), "./a:b.txt");
  rel.path = "dir/a:b";
  EXPECT_EQ(rel.String(), "dir/a:b");

  for (const char* s : {"http://h:1/a%2Fb?x=%20#f", "https://[::1]:2/", "http://u:p@h/"}) {
    auto r = http::ParseURL(s);
    ASSERT_FALSE(r.err) << s;
    EXPECT_EQ(r.value.String(), s);
  }
}

TEST(Form, ParsesBodyThenQueryWithLimit) {
  http::Request req;
  req.method = "POST";
  req.url = http::ParseRequestURI("/__velmor/login?next=/q&x=1").value;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.SetBody("password=p%26w&next=%2Fhome");
  auto f = http::ParseForm(req, 65536);
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.value.postForm.Get("next"), "/home");
  EXPECT_EQ(f.value.postForm.Get("password"), "p&w");
  EXPECT_FALSE(f.value.postForm.Has("x"));
  EXPECT_EQ(f.value.form.All("next"), (std::vector<std::string>{"/home", "/q"}));

  http::Request big = req;
  big.SetBody("password=" + std::string(70000, 'a'));
  EXPECT_TRUE(http::ParseForm(big, 65536).err);

  http::Request exact = req;
  std::string body = "p=" + std::string(65534, 'a');
  exact.SetBody(body);
  EXPECT_FALSE(http::ParseForm(exact, 65536).err);

  http::Request badEscape = req;
  badEscape.SetBody("password=%zz");
  EXPECT_TRUE(http::ParseForm(badEscape, 65536).err);

  // Another content type leaves the body alone.
  http::Request json = req;
  json.header.Set("Content-Type", "application/json");
  json.SetBody("{\"password\":1}");
  auto jf = http::ParseForm(json, 65536);
  ASSERT_FALSE(jf.err);
  EXPECT_TRUE(jf.value.postForm.Empty());
  EXPECT_EQ(jf.value.form.Get("next"), "/q");
}

TEST(BasicAuth, Parse) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  };
  const Case cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},           // user:pass
      {"basic dXNlcjpwYXNz", true, "user", "pass"},           // scheme in any case
      {"Basic OnNlY3JldDp3aXRoOmNvbG9ucw==", true, "", "secret:with:colons"},
      {"Basic bm9jb2xvbg==", false, "", ""},                  // "nocolon"
      {"Basic !!!", false, "", ""},
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"Basic", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = http::ParseBasicAuth(c.header);
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    if (got) {
      EXPECT_EQ(got->user, c.user);
      EXPECT_EQ(got->password, c.password);
    }
  }
  http::Request r;
  r.SetBasicAuth("any", "pa:ss");
  ASSERT_TRUE(r.BasicAuth());
  EXPECT_EQ(r.BasicAuth()->password, "pa:ss");
}

TEST(Proxy, Choice) {
  http::ProxyConfig cfg;
  cfg.httpsProxy = "proxy.corp:3128";
  cfg.httpProxy = "http://user:pw@plain.corp:8080";
  cfg.noProxy = "internal.example, .only-sub.example 10.0.0.0/8,192.168.1.5,*.star.example,ported.example:8443";
  struct Case {
    std::string url;
    std::string proxy;  // empty: direct
  };
  const Case cases[] = {
      {"https://portal.example/", "proxy.corp:3128"},
      {"http://portal.example/", "plain.corp:8080"},
      {"https://localhost/", ""},
      {"https://127.0.0.2:8443/", ""},
      {"https://[::1]/", ""},
      {"https://internal.example/", ""},
      {"https://api.internal.example/", ""},
      {"https://notinternal.example/", "proxy.corp:3128"},
      {"https://only-sub.example/", "proxy.corp:3128"},
      {"https://a.only-sub.example/", ""},
      {"https://10.20.30.40/", ""},
      {"https://11.0.0.1/", "proxy.corp:3128"},
      {"https://192.168.1.5/", ""},
      {"https://x.star.example/", ""},
      {"https://ported.example:8443/", ""},
      {"https://ported.example/", "proxy.corp:3128"},
      {"HTTPS://INTERNAL.EXAMPLE/", ""},
  };
  for (const auto& c : cases) {
    auto u = http::ParseURL(c.url);
    ASSERT_FALSE(u.err) << c.url;
    auto p = cfg.ProxyFor(u.value);
    ASSERT_FALSE(p.err) << c.url << ": " << p.err.Message();
    EXPECT_EQ(p.value ? p.value->HostPort() : "", c.proxy) << c.url;
  }
  auto withCreds = cfg.ProxyFor(http::ParseURL("http://x.example/").value);
  ASSERT_TRUE(withCreds.value);
  EXPECT_EQ(withCreds.value->user, "user");

  http::ProxyConfig all;
  all.httpsProxy = "proxy:1";
  all.noProxy = "*";
  EXPECT_FALSE(all.ProxyFor(http::ParseURL("https://anything/").value).value);

  http::ProxyConfig bad;
  bad.httpsProxy = "socks5://user:secret@proxy:1080";
  auto e = bad.ProxyFor(http::ParseURL("https://x/").value);
  EXPECT_TRUE(e.err);
  bad.httpsProxy = "http://user:secret@[bad";
  e = bad.ProxyFor(http::ParseURL("https://x/").value);
  ASSERT_TRUE(e.err);
  EXPECT_EQ(e.err.Message().find("secret"), std::string::npos) << e.err.Message();
}

TEST(Proxy, FromEnvironmentUpperCaseWins) {
  // Runs before any thread of this binary exists.
  setenv("HTTPS_PROXY", "upper:1", 1);
  setenv("https_proxy", "lower:1", 1);
  unsetenv("HTTP_PROXY");
  setenv("http_proxy", "lower-plain:2", 1);
  setenv("no_proxy", "a.example", 1);
  unsetenv("NO_PROXY");
  http::ProxyConfig c = http::ProxyFromEnvironment();
  EXPECT_EQ(c.httpsProxy, "upper:1");
  EXPECT_EQ(c.httpProxy, "lower-plain:2");
  EXPECT_EQ(c.noProxy, "a.example");
  for (const char* n : {"HTTPS_PROXY", "https_proxy", "http_proxy", "no_proxy"}) unsetenv(n);
}

// Found by fuzzing: a path starting with "//" and no host printed as if it were one.
TEST(URL, PrintsToWhatReadsBackTheSame) {
  // Brackets hold an IPv6 address: "[%]" printed as "%" and then did not parse.
  EXPECT_TRUE(http::ParseURL("http://[%]/").err);
  for (const char* text : {"http:////tps://uos?.test:8444b[::=1", "////x", "http://h//p", "//h/p", "file:///etc",
                           "http://[::1]:80/", "http://[fe80::1%25en0]/"}) {
    auto u = http::ParseURL(text);
    ASSERT_FALSE(u.err) << text;
    auto again = http::ParseURL(u.value.String());
    ASSERT_FALSE(again.err) << u.value.String();
    EXPECT_EQ(again.value.host, u.value.host) << text;
    EXPECT_EQ(again.value.path, u.value.path) << text;
    EXPECT_EQ(again.value.String(), u.value.String()) << text;
  }
}

}  // namespace
