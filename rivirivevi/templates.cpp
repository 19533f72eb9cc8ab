/*
 * Builds two HTML pages by appending constant pieces and escaped values in turn. The pieces are
 * cut in the middle of elements and quoted attributes, so each fits only at its own place in
 * renderDirPage or renderPasswordPage, and a change to one has to keep the cut intact. Both pages
 * take their common style from a macro, because adjacent string literals join at compile time.
 * Text goes through encoding::HTMLEscape and links through linkAttr, which first asks unsafeLink
 * about the scheme.
 */
#include "rivirivevi/templates.h"

#include "platform/encoding/text.h"

#ifndef VELMOR_WEBSITE_URL
// Has to be a quoted literal, also when a build defines its own, since it is joined with the
// literals around it in both footers. It lands inside an href without any escaping at run time.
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


// The listing, split where values go in.
constexpr std::string_view kDirHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Index of ";
// Closes the title that kDirHead leaves open and ends inside the heading's span, which is where
// the path goes in for the second time.
constexpr std::string_view kDirStyle =
    "</title>\n"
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
    "<header><div class=\"logo\">V</div><h1>Index of <span class=\"path\">";
// Fixes the column order of name, size and modified that the parent row and the rows of
// renderDirPage follow. It ends inside the table body, which kDirFoot closes.
constexpr std::string_view kDirTableHead =
    "</span></h1></header>\n"
    "<table>\n"
    "<thead><tr><th>Name</th><th class=\"size\">Size</th><th>Modified</th></tr></thead>\n"
    "<tbody>";
// The relative link works from a folder address that ends in a slash: from /a/b/ it leads to /a/,
// but from /a/b it would lead to the root. The two empty cells keep the row at three columns.
constexpr std::string_view kDirParentRow =
    "\n<tr class=\"dir parent\"><td class=\"name\"><span class=\"icon\">\xe2\xa4\xb4</span><a href=\"../\">../</a></td>"
    "<td class=\"size\"></td><td class=\"mod\"></td></tr>";
constexpr std::string_view kDirFoot =
    "\n</tbody>\n"
    "</table>\n"
    "<footer>Powered by <a href=\"" VELMOR_WEBSITE_URL "\">Velmor</a></footer>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

// The password page, split where values go in.
constexpr std::string_view kPasswordHead =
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
    "<p>Enter the password you were given to continue.</p>";
// Begins with the quote that ends the value of the hidden next field, so it can only follow that
// value. The password field and next are what the form posts.
constexpr std::string_view kPasswordFoot =
    "\">\n"
    "<input type=\"password\" name=\"password\" placeholder=\"Password\" autocomplete=\"current-password\" "
    "required autofocus>\n"
    "<button type=\"submit\">Continue</button>\n"
    "</form>\n"
    "<footer>Shared with <a href=\"" VELMOR_WEBSITE_URL "\">Velmor</a></footer>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

#undef VELMOR_PAGE_STYLE

// A link that would make the browser run something: a scheme other than the safe three.
// Text before a "/", "?" or "#" is a relative path, not a scheme. Only blanks, tabs and
// line ends are skipped in front: "\vhttp:" is no http link.
bool unsafeLink(std::string_view url) {
  size_t start = url.find_first_not_of(" \t\n\r");
  // Empty or blank text has no scheme and passes.
  if (start == std::string_view::npos) return false;
  url.remove_prefix(start);
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  // For "docs/a:b" the text before the colon is "docs/a", so the link passes as a path. A bare
  // "notes:1.txt" yields the scheme "notes" and is turned down; written as "./notes:1.txt" it
  // passes, because the slash now comes before the colon.
  if (scheme.find_first_of("/?#") != std::string_view::npos) return false;
  // An allow list, compared without regard to case. Anything else before the first colon counts as
  // unsafe, including a known scheme with a tab or control character inside it.
  return !encoding::EqualFold(scheme, "http") && !encoding::EqualFold(scheme, "https") &&
         !encoding::EqualFold(scheme, "mailto");
}

}  // namespace

// The replacement is a bare fragment, so a click on it stays on the current page. Escaping here is
// for HTML only: percent-encoding a file name for use in an address has to happen before the call.
std::string linkAttr(std::string_view url) { return unsafeLink(url) ? "#ZgotmplZ" : encoding::HTMLEscape(url); }

// Rows come out in the order of Entries, which is neither sorted nor filtered here. An empty list
// still gives a complete page, with at most the parent row in its table.
std::string renderDirPage(const dirListData& data) {
  // Escaped once and used twice, in the title and in the heading.
  const std::string path = encoding::HTMLEscape(data.Path);
  std::string out;
  out.append(kDirHead).append(path).append(kDirStyle).append(path).append(kDirTableHead);
  if (data.ShowParent) out += kDirParentRow;
  for (const dirEntry& e : data.Entries) {
    // IsDir alone picks the row's class and icon. The slash at the end of a folder's name is not
    // looked at or added, so the caller supplies it in both Name and Href.
    out += e.IsDir ? "\n<tr class=\"dir\"><td class=\"name\"><span class=\"icon\">\xe2\x96\xb8"
                   : "\n<tr class=\"file\"><td class=\"name\"><span class=\"icon\">\xc2\xb7";
    out.append("</span><a href=\"").append(linkAttr(e.Href)).append("\">").append(encoding::HTMLEscape(e.Name));
    out.append("</a></td><td class=\"size\">").append(encoding::HTMLEscape(e.Size));
    // Size and Mod arrive as finished text and are escaped like the name, so the row stays well
    // formed whatever format the caller picks.
    out.append("</td><td class=\"mod\">").append(encoding::HTMLEscape(e.Mod)).append("</td></tr>");
  }
  out += kDirFoot;
  return out;
}

// Fills the page from top to bottom. kPasswordHead stops right after the introductory paragraph,
// which leaves room for the optional error before the form opens.
std::string renderPasswordPage(std::string_view action, std::string_view next, std::string_view errorText) {
  std::string out(kPasswordHead);
  // Without a text the whole paragraph is left out, since an empty one would still show its border
  // and padding.
  if (!errorText.empty())
    out.append("\n<p class=\"error\" role=\"alert\">").append(encoding::HTMLEscape(errorText)).append("</p>");
  out.append("\n<form method=\"post\" action=\"").append(linkAttr(action));
  // Here next is a field value and not a link, so plain escaping fits: it keeps a quote in the
  // text from ending the attribute, and the browser posts the original text back.
  out.append("\">\n<input type=\"hidden\" name=\"next\" value=\"").append(encoding::HTMLEscape(next));
  out += kPasswordFoot;
  return out;
}

}  // namespace rivirivevi
