/*
 * Cuts the YAML front matter out of a SKILL.md, decodes it and holds it to the limits of the
 * package. ParseFrontmatter drives the rest: SplitFrontmatter finds the block, Decode reads it,
 * and if that fails QuoteValues rewrites the block for one second try. Metadata and tool lists
 * arrive as raw nodes, since their shape is free, and become text through NodeText, which goes by
 * way of ToValue and JSON for nodes that are neither scalar nor null. The functions share no
 * state.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"
#include "configfile/configfile.h"
#include "json/json.h"
#include "runes/runes.h"
#include "skill/skill.h"

namespace ostrel::skill {

namespace {

using configfile::Node;

base::Error Invalid(const base::ErrorKind& code, std::string_view path = kSkillFile) {
  std::string message(code.name());
  if (!path.empty()) message += ": " + std::string(path);
  return base::Error(code, std::move(message));
}

// Leading blanks stay, so " ---" does not count as a delimiter, while "---\r\n" and "--- \n" do.
std::string_view TrimRight(std::string_view line) {
  size_t end = line.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

// The block as decoded, before any check. The last two fields stay nodes because a wrong shape
// there is ignored and must not fail the decoding.
struct RawFrontmatter {
  std::string name;
  std::string description;
  std::string license;
  std::string compatibility;
  Node metadata;
  Node allowed_tools;
};
void Describe(configfile::Fields<RawFrontmatter>& f) {
  f.IgnoreUnknown();
  f.Field("name", &RawFrontmatter::name);
  f.Field("description", &RawFrontmatter::description);
  f.Field("license", &RawFrontmatter::license);
  f.Field("compatibility", &RawFrontmatter::compatibility);
  f.Field("metadata", &RawFrontmatter::metadata);
  f.Field("allowed-tools", &RawFrontmatter::allowed_tools);
}

// Starts from a fresh struct, so that nothing a failed first try has filled in shows through after
// the second.
bool Decode(std::string_view block, RawFrontmatter* out) {
  *out = RawFrontmatter{};
  return configfile::DecodeData(kSkillFile, block, *out).empty();
}

// Goes by the node's tag, not its look; a tag not handled here gives the text itself. An integer
// whose digits overflow int64 gives nullopt, which makes the whole value around it unreadable in
// ToValue.
std::optional<json::Value> ScalarValue(const Node& n) {
  if (n.tag == "null") return json::Value();
  if (n.tag == "bool") return json::Value(n.text == "true" || n.text == "True" || n.text == "TRUE");
  if (n.tag == "int") {
    std::string_view v = n.text;
    bool negative = !v.empty() && v.front() == '-';
    // from_chars takes neither a plus sign nor a base prefix, so both come off first and the sign
    // is put back at the end: "0x1F" is read as "1F" in base 16 and gives 31.
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
    int base = 10;
    if (v.starts_with("0x")) base = 16, v.remove_prefix(2);
    if (v.starts_with("0o")) base = 8, v.remove_prefix(2);
    int64_t i = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), i, base);
    // The end check refuses text with anything left over after the digits.
    if (ec == std::errc() && end == v.data() + v.size()) return json::Value(negative ? -i : i);
    return std::nullopt;
  }
  if (n.tag == "float") {
    std::string v = n.text;
    double d = std::strtod(v.c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;  // JSON has no infinities
    return json::Value(d);
  }
  return json::Value(n.text);
}

// A node decoded as a generic value: mappings need text keys.
std::optional<json::Value> ToValue(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return json::Value();
    case Node::Kind::kScalar:
      return ScalarValue(n);
    case Node::Kind::kSequence: {
      json::Value::Array items;
      for (const Node& item : n.items) {
        auto v = ToValue(item);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return json::Value(std::move(items));
    }
    case Node::Kind::kMapping: {
      json::Value object = json::Value::EmptyObject();
      // Keys and values alternate in items: the key at i, its value at i + 1.
      for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
        const Node& key = n.items[i];
        if (key.kind != Node::Kind::kScalar) return std::nullopt;
        auto v = ToValue(n.items[i + 1]);
        if (!v) return std::nullopt;
        object.Set(key.text, std::move(*v));
      }
      // Makes the text independent of the order written: {z: 1, a: null} becomes {"a":null,"z":1}.
      object.SortKeys();
      return object;
    }
  }
  return std::nullopt;
}

// A scalar's text as written; any other node as compact JSON; empty when it cannot be read.
std::string NodeText(const Node& n) {
  // Returned before any conversion, so a version written as 1.0 stays "1.0".
  if (n.kind == Node::Kind::kScalar) return n.text;
  if (n.kind == Node::Kind::kNull) return "";
  auto v = ToValue(n);
  if (!v) return "";
  auto text = json::Marshal(*v);
  return text ? *text : "";
}

// Splits at runs of Unicode white space and never yields an empty word; blank text gives an empty
// list.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    base::DecodedRune r = base::DecodeRune(text.substr(i));
    if (runes::IsSpace(r.rune)) {
      i += r.size;
      continue;
    }
    size_t start = i;
    while (i < text.size()) {
      base::DecodedRune w = base::DecodeRune(text.substr(i));
      if (runes::IsSpace(w.rune)) break;
      i += w.size;
    }
    out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// A blank is not among them, which is how QuoteValues leaves indented lines alone.
bool KeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

// A new validation code has to be added to this list too, or callers will not see it as a
// validation error.
bool IsInvalid(const base::Error& error) {
  for (const base::ErrorKind* k :
       {&kInvalidFrontmatter, &kInvalidName, &kInvalidDescription, &kTooManyFiles, &kInvalidPath,
        &kFileTooLarge, &kInvalidText, &kTooLarge}) {
    if (error.Is(*k)) return true;
  }
  return false;
}

// For "---\na: 1\n---\nx" the first line ends at 3, the closing line starts at 9 and the rest at
// 13: the block is "a: 1\n", with its line feed, and the rest "x". The closing line may end the
// text without a line feed.
std::optional<Split> SplitFrontmatter(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  if (TrimRight(text.substr(0, nl)) != "---") return std::nullopt;
  size_t at = nl + 1;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (TrimRight(text.substr(at, next - at)) == "---") {
      return Split{std::string(text.substr(nl + 1, at - nl - 1)), std::string(text.substr(next))};
    }
    at = next;
  }
  return std::nullopt;
}

std::string QuoteValues(std::string_view block) {
  std::string out;
  out.reserve(block.size() + 16);
  while (!block.empty()) {
    size_t end = block.find('\n');
    std::string_view line = block.substr(0, end == std::string_view::npos ? block.size() : end + 1);
    block.remove_prefix(line.size());
    // The first colon ends the key, so "name: a: b" has the value "a: b".
    size_t colon = line.find(':');
    std::string_view key = line.substr(0, colon);
    if (colon == std::string_view::npos || key.empty() ||
        !std::all_of(key.begin(), key.end(), KeyChar)) {
      out += line;
      continue;
    }
    std::string_view value = runes::TrimSpace(line.substr(colon + 1));
    // These characters open a quoted, block or flow value, an anchor, an alias, a tag or a
    // comment; quoting such a value would change its meaning.
    if (value.empty() ||
        std::string_view("\"'|>[{&*!#").find(value.front()) != std::string_view::npos) {
      out += line;
      continue;
    }
    auto quoted = json::Marshal(std::string(value));  // < > & escaped as \u003c...
    out += key;
    out += ": ";
    out += quoted ? *quoted : "\"\"";
    // The trimming took the line end off, CRLF included, so it is put back as a plain line feed.
    out += '\n';
  }
  return out;
}

// Accepts what kNamePattern describes, up to the length limit. Starting as if after a hyphen
// refuses a leading one, and the final return a trailing one.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  bool after_hyphen = true;  // a name starts like a word
  for (char c : name) {
    if (c == '-') {
      if (after_hyphen) return false;
      after_hyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      after_hyphen = false;
    } else {
      return false;
    }
  }
  return !after_hyphen;
}

base::Result<Frontmatter> ParseFrontmatter(std::string_view instructions) {
  auto split = SplitFrontmatter(instructions);
  if (!split) return base::Fail(Invalid(kInvalidFrontmatter));
  RawFrontmatter raw;
  // The block is tried as written first, so valid YAML is never rewritten. "description: Use it:
  // always" fails there and passes once its value is quoted.
  if (!Decode(split->block, &raw) && !Decode(QuoteValues(split->block), &raw)) {
    return base::Fail(Invalid(kInvalidFrontmatter));
  }
  if (!ValidName(raw.name)) return base::Fail(Invalid(kInvalidName));
  // Only the test trims: the description is kept with its blanks, and its length counts them.
  if (runes::TrimSpace(raw.description).empty() ||
      base::RuneCount(raw.description) > kMaxDescriptionLength) {
    return base::Fail(Invalid(kInvalidDescription));
  }
  std::string compatibility(runes::TrimSpace(raw.compatibility));
  if (base::RuneCount(compatibility) > kMaxCompatibilityLength) {
    return base::Fail(Invalid(kInvalidFrontmatter));
  }
  Frontmatter f;
  f.name = raw.name;
  f.description = raw.description;
  f.license = std::string(runes::TrimSpace(raw.license));
  f.compatibility = std::move(compatibility);
  if (raw.metadata.kind == Node::Kind::kMapping) {
    for (size_t i = 0; i + 1 < raw.metadata.items.size(); i += 2) {
      // Keys that give the same text share one entry, and the last one wins.
      f.metadata[NodeText(raw.metadata.items[i])] = NodeText(raw.metadata.items[i + 1]);
    }
  }
  if (raw.allowed_tools.kind == Node::Kind::kSequence) {
    for (const Node& item : raw.allowed_tools.items) {
      for (std::string& w : Words(NodeText(item))) f.allowed_tools.push_back(std::move(w));
    }
  } else if (raw.allowed_tools.kind == Node::Kind::kScalar) {
    f.allowed_tools = Words(raw.allowed_tools.text);
  }
  return f;
}

}  // namespace ostrel::skill
