// HTML page templates with automatic escaping, enough for small fixed pages:
//   {{.Field}} {{.A.B}} {{.}}     a value, HTML-escaped
//   {{if .X}} … {{else}} … {{end}}
//   {{range .List}} … {{else}} … {{end}}   inside, "." is the element
//   {{/* comment */}}             {{- and -}} trim the white space beside the action
// Every value is escaped for HTML text and quoted attributes; a value that fills an
// href, src or action attribute and names a scheme other than http, https or mailto is
// replaced by "#ZgotmplZ", so data can never turn a link into script.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/conn.h"
#include "platform/base/result.h"

namespace http {

// The data a template is executed with: empty, a text, a flag, a list, or a record of
// named fields.
class TemplateValue {
 public:
  enum class Kind { empty, text, flag, list, record };

  TemplateValue() = default;
  TemplateValue(std::string s) : kind_(Kind::text), text_(std::move(s)) {}
  TemplateValue(std::string_view s) : kind_(Kind::text), text_(s) {}
  TemplateValue(const char* s) : kind_(Kind::text), text_(s) {}
  TemplateValue(bool b) : kind_(Kind::flag), flag_(b) {}

  static TemplateValue List(std::vector<TemplateValue> items);
  static TemplateValue Record();
  // Adds (or replaces) a field of a record; returns *this for chaining.
  TemplateValue& Set(std::string name, TemplateValue v);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool flag() const { return flag_; }
  const std::vector<TemplateValue>& items() const { return items_; }
  // The field's value, or null when a record has no such field (or this is no record).
  const TemplateValue* Field(std::string_view name) const;
  // Whether {{if}} takes this as true: a true flag, a non-empty text or list, a record.
  bool Truthy() const;

 private:
  Kind kind_ = Kind::empty;
  std::string text_;
  bool flag_ = false;
  std::vector<TemplateValue> items_;  // list elements, or record field values
  std::vector<std::string> names_;    // record field names, parallel to items_
};

class Template {
 public:
  // Compiles text. Errors read "template: NAME:LINE: what", e.g. "template: dir:12:
  // unexpected {{end}}".
  static base::Result<Template> Parse(std::string name, std::string_view text);
  Template() = default;

  const std::string& Name() const { return name_; }
  // The page for data; a field the data lacks, or a list or record where text belongs,
  // is an error ("template: NAME: ...").
  base::Result<std::string> Render(const TemplateValue& data) const;
  // Renders, then writes the whole page at once (nothing is written on a render error).
  base::Error Execute(base::Writer& w, const TemplateValue& data) const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<Node>> root_;
};

// Text escaped for HTML: & < > " ' become character references.
std::string HTMLEscape(std::string_view s);

}  // namespace http
