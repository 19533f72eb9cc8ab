// The page template engine and cookies.
#include <gtest/gtest.h>

#include "platform/http/cookie.h"
#include "platform/http/htmltemplate.h"

namespace {

using http::TemplateValue;

std::string Render(const std::string& text, const TemplateValue& data) {
  auto t = http::Template::Parse("t", text);
  EXPECT_FALSE(t.err) << t.err.Message();
  auto out = t.value.Render(data);
  EXPECT_FALSE(out.err) << out.err.Message();
  return out.value;
}

TEST(Template, EscapesEveryValue) {
  TemplateValue d = TemplateValue::Record();
  d.Set("X", "<script>alert('1')</script> & \"q\"");
  EXPECT_EQ(Render("<p title=\"{{.X}}\">{{.X}}</p>", d),
            "<p title=\"&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt; &amp; &#34;q&#34;\">"
            "&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt; &amp; &#34;q&#34;</p>");
}

TEST(Template, LinksNeverRunScript) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"javascript:alert(1)", "#ZgotmplZ"},
      {" JavaScript:alert(1)", "#ZgotmplZ"},
      {"data:text/html,x", "#ZgotmplZ"},
      {"https://example.com/a?b=1&c", "https://example.com/a?b=1&amp;c"},
      {"./a:b.txt", "./a:b.txt"},
      {"dir/x:y", "dir/x:y"},
      {"/__velmor/login", "/__velmor/login"},
  };
  for (const Case& c : cases) {
    TemplateValue d = TemplateValue::Record();
    d.Set("U", c.url);
    EXPECT_EQ(Render("<a href=\"{{.U}}\">{{.U}}</a>", d).substr(0, 9 + c.want.size()), "<a href=\"" + c.want)
        << c.url;
  }
  // Outside a link attribute the same text is just text.
  TemplateValue d = TemplateValue::Record();
  d.Set("U", "javascript:alert(1)");
  EXPECT_EQ(Render("<p>{{.U}}</p>", d), "<p>javascript:alert(1)</p>");
}

TEST(Template, ConditionalsLoopsAndTrimming) {
  TemplateValue rows = TemplateValue::List({
      TemplateValue::Record().Set("Name", "a").Set("Dir", true),
      TemplateValue::Record().Set("Name", "b").Set("Dir", false),
  });
  TemplateValue d = TemplateValue::Record();
  d.Set("Rows", rows).Set("Empty", TemplateValue::List({})).Set("Title", "").Set("Inner",
                                                                               TemplateValue::Record().Set("V", "deep"));
  const std::string text =
      "{{if .Title}}T{{else}}no title{{end}}|"
      "{{range .Rows}}[{{.Name}}{{if .Dir}}/{{end}}]{{end}}|"
      "{{range .Empty}}x{{else}}none{{end}}|"
      "{{.Inner.V}}|"
      "{{/* a comment */}}"
      "a   {{- .Inner.V -}}   b";
  EXPECT_EQ(Render(text, d), "no title|[a/][b]|none|deep|adeepb");
}

TEST(Template, CompileErrorsNameTheTemplateAndLine) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"x\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{if .A}}x", "template: t:1: unexpected EOF: {{if}} without {{end}}"},
      {"{{range .A}}{{else}}{{else}}{{end}}", "template: t:1: unexpected {{else}}"},
      {"a\nb {{.A", "template: t:2: unclosed action"},
      {"{{print .A}}", "template: t:1: function \"print\" not defined"},
      {"{{.a-b}}", "template: t:1: bad value \".a-b\""},
      {"{{.A..B}}", "template: t:1: bad value \".A..B\""},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{/* open }}", "template: t:1: unclosed comment"},
      {"{{}}", "template: t:1: missing value for command"},
  };
  for (const Case& c : cases) {
    auto t = http::Template::Parse("t", c.text);
    ASSERT_TRUE(t.err) << c.text;
    EXPECT_EQ(t.err.Message(), c.want) << c.text;
  }
}

TEST(Template, RenderErrors) {
  auto t = http::Template::Parse("t", "a{{.Missing}}");
  ASSERT_FALSE(t.err);
  auto out = t.value.Render(TemplateValue::Record());
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "template: t:1: can't evaluate field Missing");
  auto list = http::Template::Parse("t", "{{.L}}").value.Render(TemplateValue::Record().Set("L", TemplateValue::List({})));
  EXPECT_TRUE(list.err);
}

TEST(Cookie, ReadsThePairsOfEveryField) {
  http::Header h;
  h.Add("Cookie", "a=1; b=\"two\";c=3 ;;bad name=x; d=with\\slash; =novalue; e=");
  h.Add("Cookie", "a=again");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : http::ReadCookies(h)) got.emplace_back(c.name, c.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1"}, {"b", "two"}, {"c", "3"}, {"e", ""}, {"a", "again"}}));
  auto cookies = http::ReadCookies(h);
  ASSERT_NE(http::FindCookie(cookies, "a"), nullptr);
  EXPECT_EQ(http::FindCookie(cookies, "a")->value, "1");
  EXPECT_EQ(http::FindCookie(cookies, "zz"), nullptr);
}

TEST(Cookie, SetCookieAttributes) {
  http::Cookie c;
  c.name = "__velmor_pw";
  c.value = "abc";
  c.path = "/";
  c.maxAge = 604800;
  c.secure = true;
  c.httpOnly = true;
  c.sameSite = http::Cookie::SameSite::lax;
  EXPECT_EQ(c.SetCookieValue(), "__velmor_pw=abc; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax");
  c.value = "a;b";
  EXPECT_EQ(c.SetCookieValue(), "");
}

}  // namespace
