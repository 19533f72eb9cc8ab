/*
 * Compiles text with {{...}} actions into a tree of nodes and renders that tree against a
 * TemplateValue, escaping each printed value for HTML. Template::Parse runs a Parser once; Render
 * then walks the finished tree with a Renderer, so one parsed template can be rendered many times.
 * The walk carries a current value, the dot: range rebinds it to each item, while if leaves it
 * alone. Both stages stop at the first error and report the template's name and the line of the
 * action.
 */
#include "platform/http/htmltemplate.h"

#include "platform/base/format.h"
#include "platform/encoding/text.h"

namespace http {

// --- values ----------------------------------------------------------------------------

TemplateValue TemplateValue::List(std::vector<TemplateValue> items) {
  TemplateValue v;
  v.kind_ = Kind::list;
  v.items_ = std::move(items);
  return v;
}

TemplateValue TemplateValue::Record() {
  TemplateValue v;
  v.kind_ = Kind::record;
  return v;
}

// Makes the value a record whatever it was before. names_[i] labels items_[i], so both vectors
// grow together, and a repeated name replaces its item in place. Returning *this lets calls be
// chained.
TemplateValue& TemplateValue::Set(std::string name, TemplateValue v) {
  kind_ = Kind::record;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) {
      items_[i] = std::move(v);
      return *this;
    }
  }
  names_.push_back(std::move(name));
  items_.push_back(std::move(v));
  return *this;
}

// The pointer leads into items_, so it holds only until the record changes or goes away. Null
// means either no such field or not a record.
const TemplateValue* TemplateValue::Field(std::string_view name) const {
  if (kind_ != Kind::record) return nullptr;
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return &items_[i];
  return nullptr;
}

bool TemplateValue::Truthy() const {
  switch (kind_) {
    case Kind::empty: return false;
    case Kind::text: return !text_.empty();
    case Kind::flag: return flag_;
    case Kind::list: return !items_.empty();
    // True even without fields, unlike an empty list or text.
    case Kind::record: return true;
  }
  return false;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      // Both quote characters are escaped, so the result fits inside an attribute quoted either
      // way.
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // NUL is replaced by U+FFFD, written as its three UTF-8 bytes.
      case '\0': out += "\xef\xbf\xbd"; break;
      default: out += c;
    }
  }
  return out;
}

// --- the tree --------------------------------------------------------------------------

struct Template::Node {
  enum class Kind { text, value, ifBlock, rangeBlock };
  Kind kind = Kind::text;
  std::string text;                // text: the literal
  std::vector<std::string> path;   // value, if, range: field names from "."; empty: "." itself
  bool urlAttr = false;            // value: fills an href, src or action attribute
  int line = 0;
  // A vector may be declared with the still incomplete Node as its element, which lets the tree
  // own its children by value.
  std::vector<Node> body, orElse;  // if, range
};

namespace {

using Node = Template::Node;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// True when the text ends in one of these attributes with its opening quote, in any letter case,
// as in <A HREF=". A value placed right there supplies the start of the URL, and so its scheme.
bool EndsWithAttr(std::string_view text) {
  for (std::string_view attr : {"href=", "src=", "action="}) {
    for (char q : {'"', '\''}) {
      std::string want = std::string(attr) + q;
      if (text.size() < want.size()) continue;
      std::string_view tail = text.substr(text.size() - want.size());
      bool eq = true;
      for (size_t i = 0; i < want.size(); ++i)
        if (encoding::ToLowerASCII(tail[i]) != want[i]) eq = false;
      if (eq) return true;
    }
  }
  return false;
}

// A value that would make a link run something: a scheme other than the safe three.
bool UnsafeURL(std::string_view v) {
  v = Trim(v);
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  // In "/a?t=1:2" the colon comes after a slash, so it ends no scheme.
  if (v.substr(0, colon).find_first_of("/?#") != std::string_view::npos) return false;  // a relative path
  std::string scheme;
  for (char c : v.substr(0, colon)) scheme += encoding::ToLowerASCII(c);
  // "javascript:x" is refused and "MAILTO:a" passes after lower-casing. "host:80" is refused too,
  // because "host" reads as a scheme.
  return scheme != "http" && scheme != "https" && scheme != "mailto";
}

// Reads the text once from left to right, keeping unfinished blocks on a stack. text_ is only a
// view, so the text must outlive the parser; the nodes hold their own copies.
class Parser {
 public:
  Parser(std::string name, std::string_view text) : name_(std::move(name)), text_(text) {}

  base::Error Run(std::vector<Node>& out) {
    // One frame per open block: the node being filled and whether it is in its else part.
    struct Frame {
      Node node;
      bool inElse = false;
    };
    std::vector<Frame> open;
    // The list that new nodes go into: the top block's active part, or the root. Ask again after
    // open changes, since a push may move the frames and a pop changes the top.
    auto current = [&]() -> std::vector<Node>& {
      if (open.empty()) return out;
      Frame& f = open.back();
      return f.inElse ? f.node.orElse : f.node.body;
    };

    size_t pos = 0;
    bool trimNext = false;
    // After a closing }} at the very end pos equals the size; find then fails and the empty
    // literal ends the loop.
    while (pos <= text_.size()) {
      size_t start = text_.find("{{", pos);
      std::string_view lit = text_.substr(pos, start == std::string_view::npos ? std::string_view::npos : start - pos);
      // Comes before the end-of-text test so that a trim mark in the last action also reaches the
      // closing literal.
      if (trimNext) {
        while (!lit.empty() && IsSpace(lit.front())) lit.remove_prefix(1);
        trimNext = false;
      }
      if (start == std::string_view::npos) {
        AddText(current(), lit);
        break;
      }
      int line = LineAt(start);
      size_t inner = start + 2;
      // The hyphen counts as a trim mark only with a blank after it. Only the hyphen is skipped
      // here; Trim drops the blank later.
      if (text_.substr(inner, 2) == "- " || text_.substr(inner, 2) == "-\t" || text_.substr(inner, 2) == "-\n") {
        while (!lit.empty() && IsSpace(lit.back())) lit.remove_suffix(1);
        inner += 1;
      }
      // The literal goes in before its action is handled: text ahead of {{if}} belongs to the
      // outer block, and a value looks back at this text to set urlAttr.
      AddText(current(), lit);
      size_t end = text_.find("}}", inner);
      if (end == std::string_view::npos) return Err(line, "unclosed action");
      std::string_view action = text_.substr(inner, end - inner);
      pos = end + 2;
      // The closing mark likewise needs a blank before it. For "{{- .A -}}" action is " .A -" here
      // and ends up as ".A".
      if (action.size() >= 2 && action.back() == '-' && IsSpace(action[action.size() - 2])) {
        action.remove_suffix(1);
        trimNext = true;
      }
      action = Trim(action);

      if (action.substr(0, 2) == "/*") {
        if (action.size() < 4 || action.substr(action.size() - 2) != "*/") return Err(line, "unclosed comment");
        // No node is added, but the trimming already done on either side stands.
        continue;
      }
      std::string_view word = action.substr(0, action.find_first_of(" \t\n\r"));
      std::string_view arg = Trim(action.substr(word.size()));
      if (word == "end") {
        if (!arg.empty()) return Err(line, "unexpected " + Quote(arg) + " in end");
        if (open.empty()) return Err(line, "unexpected {{end}}");
        // The node is moved out before its frame is popped; current() then names the parent's
        // list, where the finished block is appended.
        Node done = std::move(open.back().node);
        open.pop_back();
        current().push_back(std::move(done));
      } else if (word == "else") {
        if (!arg.empty()) return Err(line, "unexpected " + Quote(arg) + " in else");
        // Refuses an else outside a block and a second one in the same block.
        if (open.empty() || open.back().inElse) return Err(line, "unexpected {{else}}");
        open.back().inElse = true;
      } else if (word == "if" || word == "range") {
        Frame f;
        f.node.kind = word == "if" ? Node::Kind::ifBlock : Node::Kind::rangeBlock;
        f.node.line = line;
        if (arg.empty()) return Err(line, "missing value for " + std::string(word));
        if (base::Error e = ParsePath(line, arg, f.node.path)) return e;
        open.push_back(std::move(f));
      } else if (!action.empty() && action.front() == '.') {
        Node n;
        n.kind = Node::Kind::value;
        n.line = line;
        if (base::Error e = ParsePath(line, action, n.path)) return e;
        std::vector<Node>& cur = current();
        // The order matters: cur.back() is the preceding node only until this value is pushed.
        n.urlAttr = !cur.empty() && cur.back().kind == Node::Kind::text && EndsWithAttr(cur.back().text);
        cur.push_back(std::move(n));
      } else if (action.empty()) {
        return Err(line, "missing value for command");
      } else {
        return Err(line, "function " + Quote(word) + " not defined");
      }
    }
    // Names the innermost open block, with the line where it began.
    if (!open.empty()) return Err(open.back().node.line, "unexpected EOF: {{" +
                                                             std::string(open.back().node.kind == Node::Kind::ifBlock ? "if" : "range") +
                                                             "}} without {{end}}");
    return {};
  }

 private:
  static std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

  static void AddText(std::vector<Node>& into, std::string_view lit) {
    if (lit.empty()) return;
    if (!into.empty() && into.back().kind == Node::Kind::text) {
      into.back().text += lit;
      return;
    }
    Node n;
    n.text = std::string(lit);
    into.push_back(std::move(n));
  }

  int LineAt(size_t offset) const {
    int line = 1;
    for (size_t i = 0; i < offset && i < text_.size(); ++i)
      if (text_[i] == '\n') ++line;
    return line;
  }

  base::Error Err(int line, const std::string& what) const {
    return base::New("template: " + name_ + ":" + std::to_string(line) + ": " + what);
  }

  // "." or ".A.B" with identifier fields.
  base::Error ParsePath(int line, std::string_view s, std::vector<std::string>& path) const {
    // An empty path stands for the dot itself; Lookup then returns it without taking a step.
    if (s == ".") return {};
    if (s.empty() || s.front() != '.') return Err(line, "bad value " + Quote(s));
    std::string_view rest = s.substr(1);
    while (true) {
      size_t dot = rest.find('.');
      std::string_view field = rest.substr(0, dot);
      // Catches an empty part, as in ".A." or "..A". A blank fails the character test below, so
      // ".A .B" is an error as well.
      if (field.empty()) return Err(line, "bad value " + Quote(s));
      for (size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return Err(line, "bad value " + Quote(s));
      }
      path.emplace_back(field);
      // ".User.Name" gives "User" on the first pass, then "Name", where no dot is left and the
      // path is complete.
      if (dot == std::string_view::npos) return {};
      rest = rest.substr(dot + 1);
    }
  }

  std::string name_;
  std::string_view text_;
};

// Holds a reference to the name, so it must not outlive the string it was given.
class Renderer {
 public:
  explicit Renderer(const std::string& name) : name_(name) {}

  // Appends to out as it goes and calls itself for nested blocks. After an error out may hold part
  // of the page, which Render discards.
  base::Error Run(const std::vector<Node>& nodes, const TemplateValue& dot, std::string& out) const {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::text:
          out += n.text;
          break;
        case Node::Kind::value: {
          auto [v, err] = Lookup(n, dot);
          if (err) return err;
          std::string text;
          switch (v->kind()) {
            // An empty value prints nothing and is no error.
            case TemplateValue::Kind::empty: break;
            case TemplateValue::Kind::text: text = v->text(); break;
            case TemplateValue::Kind::flag: text = v->flag() ? "true" : "false"; break;
            default: return Err(n, "a list or record cannot be printed");
          }
          // Tested on the raw text, before escaping, and only for values that begin a URL
          // attribute. The fixed replacement keeps the attribute well formed.
          if (n.urlAttr && UnsafeURL(text)) text = "#ZgotmplZ";
          out += HTMLEscape(text);
          break;
        }
        case Node::Kind::ifBlock: {
          auto [v, err] = Lookup(n, dot);
          if (err) return err;
          // The dot is passed on unchanged, so paths inside the block start where they did
          // outside. A false value without an else part runs an empty list.
          if (base::Error e = Run(v->Truthy() ? n.body : n.orElse, dot, out)) return e;
          break;
        }
        case Node::Kind::rangeBlock: {
          auto [v, err] = Lookup(n, dot);
          if (err) return err;
          // An empty value is let through and treated like a list without items.
          if (v->kind() != TemplateValue::Kind::list && v->kind() != TemplateValue::Kind::empty)
            return Err(n, "range over a value that is not a list");
          if (v->items().empty()) {
            // The else part sees the outer dot, as there is no item to bind.
            if (base::Error e = Run(n.orElse, dot, out)) return e;
            break;
          }
          for (const TemplateValue& item : v->items())
            if (base::Error e = Run(n.body, item, out)) return e;
          break;
        }
      }
    }
    return {};
  }

 private:
  base::Error Err(const Node& n, const std::string& what) const {
    return base::New("template: " + name_ + ":" + std::to_string(n.line) + ": " + what);
  }

  base::Result<const TemplateValue*> Lookup(const Node& n, const TemplateValue& dot) const {
    const TemplateValue* v = &dot;
    for (const std::string& f : n.path) {
      const TemplateValue* next = v->Field(f);
      // A missing field is an error even in an if, so data for an optional field has to be set, if
      // only to an empty value. Stepping into a value that is not a record ends here too.
      if (!next) return Err(n, "can't evaluate field " + f);
      v = next;
    }
    // Points into the caller's data without copying it.
    return v;
  }

  const std::string& name_;
};

}  // namespace

base::Result<Template> Template::Parse(std::string name, std::string_view text) {
  auto nodes = std::make_shared<std::vector<Node>>();
  // The parser gets a copy of name, which leaves the original to be moved into the template below.
  Parser p(name, text);
  if (base::Error e = p.Run(*nodes)) return e;
  Template t;
  t.name_ = std::move(name);
  t.root_ = std::move(nodes);
  return t;
}

base::Result<std::string> Template::Render(const TemplateValue& data) const {
  // A Template that did not come from a successful Parse has no tree.
  if (!root_) return base::New("template: " + name_ + ": not compiled");
  std::string out;
  if (base::Error e = Renderer(name_).Run(*root_, data, out)) return e;
  return out;
}

// Builds the whole page in memory first, so a template error leaves w untouched; only a failing
// write can leave part of a page there.
base::Error Template::Execute(base::Writer& w, const TemplateValue& data) const {
  auto [page, err] = Render(data);
  if (err) return err;
  return base::WriteString(w, page).err;
}

}  // namespace http
