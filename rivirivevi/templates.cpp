#include "rivirivevi/templates.h"

#include <string>

#ifndef VELMOR_WEBSITE_URL
#define VELMOR_WEBSITE_URL "https://velmor.dev"
#endif

namespace rivirivevi {

namespace {

// Shared look of both pages: dark, system fonts, the logo tile with the initial.
#define VELMOR_PAGE_STYLE                                                                           \
  ":root{color-scheme:dark}"                                                                        \
  "*{box-sizing:border-box}"                                                                        \
  "body{margin:0;background:#0b0d12;color:#e6e8ee;"                                                 \
  "font:14px/1.5 -apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,Helvetica,Arial,sans-serif}"  \
  "a{color:#e6e8ee;text-decoration:none}"                                                           \
  "a:hover{color:#7cb8ff;text-decoration:underline}"                                                \
  ".logo{width:36px;height:36px;border-radius:9px;flex:none;display:flex;align-items:center;"       \
  "justify-content:center;background:linear-gradient(135deg,#7c5cff,#3ea6ff);color:#fff;"           \
  "font-weight:700;font-size:18px}"                                                                 \
  "footer{color:#7d8699;font-size:12px;text-align:center}"                                          \
  "footer a{color:#9aa3b5}"

constexpr std::string_view kDirPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Index of {{.Path}}</title>\n"
    "<style>" VELMOR_PAGE_STYLE
    "main{max-width:960px;margin:0 auto;padding:40px 24px}"
    "header{display:flex;align-items:center;gap:14px;margin-bottom:24px}"
    "h1{font-size:18px;font-weight:600;margin:0}"
    "h1 .path{color:#9aa3b5;font-family:ui-monospace,SFMono-Regular,Menlo,monospace;font-weight:500;"
    "word-break:break-all}"
    "table{width:100%;border-collapse:separate;border-spacing:0;background:#12151c;border:1px solid #1f2430;"
    "border-radius:12px;overflow:hidden}"
    "th,td{padding:9px 16px;text-align:left}"
    "th{font-size:12px;text-transform:uppercase;letter-spacing:.04em;color:#7d8699;font-weight:600;"
    "border-bottom:1px solid #1f2430}"
    "td{border-bottom:1px solid #181c25}"
    "tr:last-child td{border-bottom:none}"
    "th.size,td.size{text-align:right;white-space:nowrap}"
    "td.size,td.mod{color:#9aa3b5;font-variant-numeric:tabular-nums;white-space:nowrap}"
    "td.name a{word-break:break-all}"
    ".icon{display:inline-block;width:1.4em;color:#7d8699}"
    "tr.dir a,tr.dir .icon{color:#7cb8ff}"
    "tr.dir a{font-weight:600}"
    "footer{margin-top:24px}"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main>\n"
    "<header><div class=\"logo\">V</div><h1>Index of <span class=\"path\">{{.Path}}</span></h1></header>\n"
    "<table>\n"
    "<thead><tr><th>Name</th><th class=\"size\">Size</th><th>Modified</th></tr></thead>\n"
    "<tbody>\n"
    "{{- if .ShowParent}}\n"
    "<tr class=\"dir parent\"><td class=\"name\"><span class=\"icon\">\xe2\xa4\xb4</span><a href=\"../\">../</a></td>"
    "<td class=\"size\"></td><td class=\"mod\"></td></tr>\n"
    "{{- end}}\n"
    "{{- range .Entries}}\n"
    "<tr class=\"{{if .IsDir}}dir{{else}}file{{end}}\"><td class=\"name\"><span class=\"icon\">"
    "{{if .IsDir}}\xe2\x96\xb8{{else}}\xc2\xb7{{end}}</span><a href=\"{{.Href}}\">{{.Name}}</a></td>"
    "<td class=\"size\">{{.Size}}</td><td class=\"mod\">{{.Mod}}</td></tr>\n"
    "{{- end}}\n"
    "</tbody>\n"
    "</table>\n"
    "<footer>Powered by <a href=\"" VELMOR_WEBSITE_URL "\">Velmor</a></footer>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

constexpr std::string_view kPasswordPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"robots\" content=\"noindex\">\n"
    "<title>Password required</title>\n"
    "<style>" VELMOR_PAGE_STYLE
    "body{min-height:100vh;display:flex;flex-direction:column;align-items:center;justify-content:center;"
    "padding:24px}"
    ".card{width:100%;max-width:380px;background:#12151c;border:1px solid #1f2430;border-radius:16px;"
    "padding:32px 28px;text-align:center}"
    ".card .logo{margin:0 auto 18px}"
    "h1{font-size:19px;font-weight:600;margin:0 0 6px}"
    "p{margin:0 0 20px;color:#9aa3b5}"
    "p.error{color:#ff8a8a;background:#2a1518;border:1px solid #4a2228;border-radius:8px;padding:8px 12px}"
    "form{display:flex;flex-direction:column;gap:12px}"
    "input[type=password]{width:100%;padding:11px 13px;border-radius:9px;border:1px solid #2a3040;"
    "background:#0b0d12;color:#e6e8ee;font:inherit}"
    "input[type=password]:focus{outline:none;border-color:#7c5cff}"
    "button{padding:11px 13px;border:0;border-radius:9px;background:#7c5cff;color:#fff;font:inherit;"
    "font-weight:600;cursor:pointer}"
    "button:hover{background:#6b4bf0}"
    "footer{margin-top:20px}"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main class=\"card\">\n"
    "<div class=\"logo\">V</div>\n"
    "<h1>This link is password protected</h1>\n"
    "<p>Enter the password you were given to continue.</p>\n"
    "{{- if .Error}}\n"
    "<p class=\"error\" role=\"alert\">{{.Error}}</p>\n"
    "{{- end}}\n"
    "<form method=\"post\" action=\"{{.Action}}\">\n"
    "<input type=\"hidden\" name=\"next\" value=\"{{.Next}}\">\n"
    "<input type=\"password\" name=\"password\" placeholder=\"Password\" autocomplete=\"current-password\" "
    "required autofocus>\n"
    "<button type=\"submit\">Continue</button>\n"
    "</form>\n"
    "<footer>Shared with <a href=\"" VELMOR_WEBSITE_URL "\">Velmor</a></footer>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

#undef VELMOR_PAGE_STYLE

struct Compiled {
  http::Template dir, pw;
  base::Error err;
};

const Compiled& compiled() {
  static const Compiled c = [] {
    Compiled out;
    auto dir = http::Template::Parse(std::string(kDirTemplateName), kDirPage);
    auto pw = http::Template::Parse(std::string(kPasswordTemplateName), kPasswordPage);
    out.dir = std::move(dir.value);
    out.pw = std::move(pw.value);
    out.err = dir.err ? dir.err : pw.err;
    return out;
  }();
  return c;
}

}  // namespace

std::string_view dirTemplateText() { return kDirPage; }
std::string_view passwordTemplateText() { return kPasswordPage; }

base::Error compilePageTemplates() { return compiled().err; }

const http::Template& dirTemplate() { return compiled().dir; }
const http::Template& passwordTemplate() { return compiled().pw; }

std::string renderDirPage(const dirListData& data) { return dirTemplate().Render(data.templateValue()).value; }

std::string renderPasswordPage(std::string_view action, std::string_view next, std::string_view errorText) {
  http::TemplateValue data = http::TemplateValue::Record();
  data.Set("Action", action).Set("Next", next).Set("Error", errorText);
  return passwordTemplate().Render(data).value;
}

}  // namespace rivirivevi
