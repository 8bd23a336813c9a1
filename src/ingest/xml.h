// The XML tokenizer of the readers: a pull reader over a text, iterative (the open elements
// are a list, never the stack), that expands only the five predefined entities and character
// references and never reads anything outside the text, so a DOCTYPE that declares entities
// gets an error at their first use.
//
// Two modes:
// - kLocal: element and attribute names by local name with their namespace resolved (an
//   undeclared prefix is kept as the namespace, as xmllint only warns of it), end tags matched
//   to start tags, one root element. Office parts (`any_encoding` false: a declaration of an
//   encoding other than UTF-8 is refused) and FatturaPA invoices (`any_encoding` true: the text
//   is already UTF-8 whatever it declares).
// - kRaw: names as written with their prefix, attributes in order, comments, DOCTYPE and
//   processing instructions as written, no end-tag matching and no check of the document's
//   shape (the caller counts depth); any declared encoding is accepted.
//
//   ingest::XmlReader reader(text, ingest::XmlMode::kLocal);
//   while (true) {
//     auto token = reader.Next();
//     if (!token) return token.error();   // "XML syntax error on line 3: ..."
//     if (!*token) break;                 // the end of a well-formed text
//     ...
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::ingest {

// The kind of every tokenizer error; its message says the line and what is wrong.
inline constexpr base::ErrorKind kErrXmlSyntax{"XML syntax error"};

enum class XmlMode { kLocal, kRaw };

struct XmlAttr {
  std::string space;  // kLocal: the namespace; kRaw: empty
  std::string name;   // kLocal: the local name; kRaw: as written
  std::string value;  // entities expanded
};

struct XmlToken {
  enum class Type { kStart, kEnd, kText, kComment, kDirective, kProcInst };
  Type type = Type::kText;
  std::string space;  // of an element, kLocal only
  std::string name;   // element name (see XmlAttr), or the target of a processing instruction
  std::vector<XmlAttr> attrs;
  // Character data (entities expanded, line ends as "\n"), a comment's text, a directive
  // without "<!" and ">", a processing instruction's text after the target and its blanks.
  std::string text;
};

class XmlReader {
 public:
  XmlReader(std::string_view text, XmlMode mode, bool any_encoding = false);

  // The next token, nullopt at the end of a well-formed text, or an error of kErrXmlSyntax.
  // After an error every later call gives an error too.
  base::Result<std::optional<XmlToken>> Next();

 private:
  base::Error Syntax(std::string_view what) const;
  base::Result<std::optional<XmlToken>> Markup();
  base::Result<XmlToken> StartTag();
  base::Result<XmlToken> EndTag();
  base::Result<XmlToken> ProcInst();
  base::Result<XmlToken> Comment();
  base::Result<XmlToken> Directive();
  base::Result<std::string> CharData();
  base::Status ReadName(std::string& name);
  base::Status Expand(std::string_view raw, std::string& out) const;
  base::Status ResolveNames(XmlToken& token, size_t& bindings);
  std::string Lookup(std::string_view prefix) const;
  void SkipSpace();

  std::string_view text_;
  size_t pos_ = 0;
  XmlMode mode_;
  bool any_encoding_;
  std::optional<base::Error> failed_;
  // kLocal: raw names of the open elements, and how many bindings each declared.
  std::vector<std::string> open_;
  std::vector<size_t> open_bindings_;
  std::vector<std::pair<std::string, std::string>> bindings_;  // prefix, namespace
  std::optional<XmlToken> pending_end_;                        // of a self-closing tag
  bool seen_root_ = false;
  bool seen_token_ = false;
};

}  // namespace ostrel::ingest
