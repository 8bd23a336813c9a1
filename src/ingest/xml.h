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
//
// NextView gives the same tokens on loan, without copying their names and texts, for readers
// that go through large parts once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::ingest {

// XML's white space: blank, tab, line feed and carriage return.
inline bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The kind of every tokenizer error; its message says the line and what is wrong.
inline constexpr base::ErrorKind kErrXmlSyntax{"XML syntax error"};

enum class XmlMode { kLocal, kRaw };

struct XmlAttr {
  std::string_view space;  // kLocal: the namespace (valid while the reader lives); kRaw: empty
  std::string name;        // kLocal: the local name; kRaw: as written
  std::string value;       // entities expanded
};

struct XmlToken {
  enum class Type { kStart, kEnd, kText, kComment, kDirective, kProcInst };
  Type type = Type::kText;
  std::string_view space;  // of an element, kLocal only (valid while the reader lives)
  std::string name;        // element name (see XmlAttr), or the target of a processing instruction
  std::vector<XmlAttr> attrs;
  // Character data (entities expanded, line ends as "\n"), a comment's text, a directive
  // without "<!" and ">", a processing instruction's text after the target and its blanks.
  std::string text;
};

// A token on loan, as XmlToken has it: spaces and names stay valid while the reader and its
// text live, values and texts until the next call.
struct XmlAttrView {
  std::string_view space;
  std::string_view name;
  std::string_view value;
};

struct XmlTokenView {
  XmlToken::Type type = XmlToken::Type::kText;
  std::string_view space;
  std::string_view name;
  std::span<const XmlAttrView> attrs;
  std::string_view text;

  // The value of the first attribute of that (local) name, empty without one. Inline: readers
  // ask for an attribute or two of most tags, and names are a byte or a few.
  std::string_view Attr(std::string_view attr_name) const {
    for (const XmlAttrView& a : attrs) {
      if (a.name.size() == attr_name.size() && (attr_name.empty() || a.name[0] == attr_name[0]) &&
          a.name == attr_name) {
        return a.value;
      }
    }
    return {};
  }
};

class XmlReader {
 public:
  XmlReader(std::string_view text, XmlMode mode, bool any_encoding = false);

  // The next token, nullopt at the end of a well-formed text, or an error of kErrXmlSyntax.
  // After an error every later call gives an error too.
  base::Result<std::optional<XmlToken>> Next();

  // The same on loan: null at the end.
  base::Result<const XmlTokenView*> NextView();

 private:
  // The readers below give false on an error, which Failed keeps in failed_.
  base::Error Syntax(std::string_view what) const;
  bool Failed(base::Error error);
  bool Token();
  bool Markup();
  bool StartTag();
  bool EndTag();
  bool ProcInst();
  bool Comment();
  bool Directive();
  bool CharData(std::string_view& out);
  bool ReadName(std::string_view& name);  // a view into the text
  bool Expand(std::string_view raw, std::string& out);
  size_t ResolveNames(std::string_view raw, std::string_view& space, std::string_view& local);
  // The namespace of a prefix: the prefix that answered last is tried first, as the names of a
  // tag and of its neighbours mostly share one.
  std::string_view Lookup(std::string_view prefix) {
    if (cached_ > 0 && cache_[last_].prefix == prefix) return cache_[last_].space;
    return LookupUncached(prefix);
  }
  std::string_view LookupUncached(std::string_view prefix);
  std::string_view Intern(std::string_view s);
  void Unbind(size_t bindings);
  // Inline: markup mostly has no blank where one may stand.
  void SkipSpace() {
    // A local position: a store to pos_ could alias the text's bytes for the compiler.
    size_t p = pos_;
    while (p < text_.size() && IsXmlSpace(text_[p])) ++p;
    pos_ = p;
  }

  std::string_view text_;
  size_t pos_ = 0;
  XmlMode mode_;
  bool any_encoding_;
  std::optional<base::Error> failed_;
  // The token on loan, its attributes and the expanded texts its views may point into.
  XmlTokenView token_;
  std::vector<XmlAttrView> attrs_;  // the first attr_count_ are the tag's
  size_t attr_count_ = 0;
  std::string values_;
  std::string text_buf_;
  std::string scratch_;
  // Attributes whose values were expanded into values_ (index, offset, size), made views once
  // values_ has stopped growing.
  struct Expanded {
    size_t attr, at, size;
  };
  std::vector<Expanded> expanded_;
  // kLocal: the open elements: raw name (a view into the text, whose end is the local name),
  // namespace as resolved at the start tag (which its end tag resolves to as well), and how
  // many bindings it declared.
  struct Open {
    std::string_view raw, space;
    size_t bindings;
  };
  std::vector<Open> open_;
  std::vector<std::pair<std::string_view, std::string_view>> bindings_;  // prefix, namespace
  std::unordered_set<std::string> interned_;  // every prefix and namespace met, kept whole
  // The last prefixes looked up and their namespaces, emptied when the bindings change; last_
  // is the one that answered last.
  struct Cached {
    std::string_view prefix, space;
  };
  Cached cache_[4];
  size_t cached_ = 0;
  size_t last_ = 0;
  bool pending_end_ = false;       // the end of a self-closing tag comes next
  std::string_view pending_name_;  // kRaw: its name
  bool end_ = false;
  bool seen_root_ = false;
  bool seen_token_ = false;
};

}  // namespace ostrel::ingest
