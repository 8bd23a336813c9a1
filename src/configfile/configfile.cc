/*
 * Reads YAML settings from files and inline text into a caller's object, directed by the object's
 * Schema, and reports what did not fit. Load passes each listed file through Decode and then the
 * inline text to DecodeData, all into the same object, so later input overrides earlier values.
 * DecodeData parses with yaml-cpp and lets Walker descend the node tree and the schema together,
 * storing values through the schema's functions and collecting messages. ToProblem then turns each
 * message into a Problem with its place and replaces the text quoted from the file. A problem in
 * one source does not stop the next.
 */
#include "configfile/configfile.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <sstream>

namespace ostrel::configfile {

namespace {

using detail::Schema;
using Kind = Schema::Kind;

constexpr std::string_view kBlanks = " \t\n\r\v\f";
constexpr std::string_view kStandardTag = "tag:yaml.org,2002:";

// Returns a view into `s`, so the result lives no longer than the text behind it. Blank text gives
// an empty view.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

int LineOf(const YAML::Mark& mark) { return mark.line < 0 ? 1 : mark.line + 1; }

// The YAML 1.2 core-schema tag of a plain scalar.
std::string_view ResolvePlain(std::string_view v) {
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return "null";
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") {
    return "bool";
  }
  std::string_view body = v;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  auto all = [](std::string_view s, auto pred) {
    // A lone sign leaves an empty body, which must not pass as an integer: "-" ends up as "str".
    if (s.empty()) return false;
    for (char c : s) {
      if (!pred(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  if (all(body, digit)) return "int";
  // Hex and octal are matched on `v`, not `body`, so a signed "-0x1F" is a string.
  if (v.starts_with("0x") && all(v.substr(2), [](unsigned char c) { return std::isxdigit(c); })) {
    return "int";
  }
  if (v.starts_with("0o") &&
      all(v.substr(2), [](unsigned char c) { return c >= '0' && c <= '7'; })) {
    return "int";
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF" || v == ".nan" || v == ".NaN" ||
      v == ".NAN") {
    return "float";
  }
  // [0-9]*(\.[0-9]*)?([eE][-+]?[0-9]+)? with at least one digit before the exponent.
  size_t i = 0;
  // Digits on both sides of the point count together, so "5." and ".5" are floats and "." is a
  // string.
  size_t digits = 0;
  while (i < body.size() && digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && digit(body[i])) ++i, ++digits;
  }
  if (digits > 0 && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // An exponent needs digits: "1e+" stays a string, while "1e3" is a float without any point.
    if (!all(body.substr(i), digit)) return "str";
    i = body.size();
  }
  if (digits > 0 && i == body.size()) return "float";
  return "str";
}

// The tag of a node as short text: "str", "int", "map", ... or a custom tag as written.
std::string TagOf(const YAML::Node& node) {
  if (node.IsMap()) return "map";
  if (node.IsSequence()) return "seq";
  if (node.IsNull()) return "null";
  const std::string& tag = node.Tag();
  // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!". Only the plain one is
  // resolved by its text, so 42 is "int" and "42" in quotes is "str".
  if (tag == "?" || tag.empty()) return std::string(ResolvePlain(node.Scalar()));
  if (tag == "!") return "str";
  if (tag.starts_with(kStandardTag)) return tag.substr(kStandardTag.size());
  return tag;
}

std::string ShortTag(const std::string& tag) {
  if (tag.starts_with("!")) return tag;
  return "!!" + tag;
}

// The value of an integer's digits after its sign: hex after "0x", octal after "0o", else
// decimal; none unless every byte is a digit and the value fits 64 bits.
std::optional<uint64_t> ParseMagnitude(std::string_view v) {
  int base = 10;
  if (v.starts_with("0x")) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.starts_with("0o")) {
    base = 8;
    v.remove_prefix(2);
  }
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
  // from_chars stops at the first byte that is no digit, so only the end check rejects "12ab"; a
  // value above 64 bits shows in `ec`.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::optional<int64_t> ParseInt(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  std::optional<uint64_t> magnitude = ParseMagnitude(v);
  if (!magnitude) return std::nullopt;
  // The negative range reaches one further than the positive: -9223372036854775808 is accepted,
  // the same digits without the sign are not.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > kMaxMagnitude) return std::nullopt;
    // 2^63 does not fit int64_t, so the minimum cannot be reached by negating and is returned
    // directly.
    return *magnitude == kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                       : -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude >= kMaxMagnitude) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<uint64_t> ParseUint(std::string_view v) {
  // A minus is left in place and makes ParseMagnitude fail, so even "-0" is refused.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  return ParseMagnitude(v);
}

std::optional<double> ParseFloat(std::string_view v) {
  std::string_view body = v;
  bool negative = false;
  // from_chars takes no leading plus, so the sign is removed here and put back at the end.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::nan("");
  // Hex and octal need ParseInt, as from_chars would stop at the letter. A decimal beyond int64_t
  // goes on below and is read as a double.
  if (ResolvePlain(v) == "int") {
    if (auto i = ParseInt(v)) return static_cast<double>(*i);
  }
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -d : d;
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

// Walks a parsed document along a schema, collecting one message per problem. Messages begin
// with "line N: " and quote file values in backquotes (DecodeData removes both).
class Walker {
 public:
  std::vector<std::string>& problems() { return problems_; }

  // Returns false when the node or something inside it did not fit, with the reason in problems_;
  // DecodeList uses this to drop the element.
  bool Decode(const YAML::Node& node, const Schema& schema, void* object, const std::string& path) {
    // Must precede the null test, so that a Node field receives an explicit null rather than
    // keeping its old value.
    if (schema.kind == Kind::kNode) {
      Node value = ToNode(node);
      schema.assign(object, &value);
      return true;
    }
    if (node.IsNull()) {
      // A null empties a list or optional and leaves other fields as they were, so "port:" without
      // a value keeps what an earlier source set.
      if (schema.kind == Kind::kList || schema.kind == Kind::kOptional) schema.clear(object);
      return true;
    }
    switch (schema.kind) {
      case Kind::kOptional:
        return Decode(node, schema.element(), schema.emplace(object), path);
      case Kind::kStruct:
        return DecodeStruct(node, schema, object, path);
      case Kind::kList:
        return DecodeList(node, schema, object, path);
      default:
        return DecodeScalar(node, schema, object, path);
    }
  }

  // An optional shows as its content and an unnamed struct as its path; a list of strings is
  // "[]string".
  static std::string TypeName(const Schema& schema, const std::string& path) {
    switch (schema.kind) {
      case Kind::kString:
        return "string";
      case Kind::kBool:
        return "bool";
      case Kind::kInt:
        return "int";
      case Kind::kUint:
        return "uint";
      case Kind::kFloat:
        return "float";
      case Kind::kList:
        return "[]" + TypeName(schema.element(), path);
      case Kind::kOptional:
        return TypeName(schema.element(), path);
      case Kind::kStruct:
        return schema.name.empty() ? path : schema.name;
      case Kind::kNode:
        return "any";
    }
    return path;
  }

  static Node ToNode(const YAML::Node& node) {
    Node out;
    if (node.IsScalar()) {
      out.kind = Node::Kind::kScalar;
      out.text = node.Scalar();
      out.tag = TagOf(node);
    } else if (node.IsSequence()) {
      out.kind = Node::Kind::kSequence;
      for (const auto& item : node) out.items.push_back(ToNode(item));
    } else if (node.IsMap()) {
      out.kind = Node::Kind::kMapping;
      for (const auto& pair : node) {
        // A mapping becomes a flat list with keys at even positions and their values right after,
        // so {a: 1} has two items.
        out.items.push_back(ToNode(pair.first));
        out.items.push_back(ToNode(pair.second));
      }
    } else {
      out.tag = "null";
    }
    return out;
  }

 private:
  void TypeProblem(const YAML::Node& node, const std::string& tag, const Schema& schema,
                   const std::string& path) {
    std::string msg =
        "line " + std::to_string(LineOf(node.Mark())) + ": cannot unmarshal " + ShortTag(tag);
    if (node.IsScalar()) msg += " `" + node.Scalar() + "`";
    msg += " into " + TypeName(schema, path);
    problems_.push_back(std::move(msg));
  }

  bool DecodeStruct(const YAML::Node& node, const Schema& schema, void* object,
                    const std::string& path) {
    if (!node.IsMap()) {
      TypeProblem(node, TagOf(node), schema, path);
      return false;
    }
    const std::string& type = schema.name.empty() ? path : schema.name;
    // Keys first: a mapping with a repeated or unusable key is not applied at all.
    size_t before = problems_.size();
    std::map<std::string, int, std::less<>> seen;
    for (const auto& pair : node) {
      YAML::Node key = pair.first;
      if (!key.IsScalar()) {
        std::string msg = "line " + std::to_string(LineOf(key.Mark())) + ": cannot unmarshal " +
                          ShortTag(TagOf(key)) + " into a key of " + type;
        problems_.push_back(std::move(msg));
        continue;
      }
      int line = LineOf(key.Mark());
      // emplace keeps the first line on a repeat, so a third use also points back to the first.
      auto [at, inserted] = seen.emplace(key.Scalar(), line);
      if (!inserted) {
        problems_.push_back("line " + std::to_string(line) + ": mapping key \"" + key.Scalar() +
                            "\" already defined at line " + std::to_string(at->second));
      }
    }
    if (problems_.size() > before) return false;
    bool ok = true;
    for (const auto& pair : node) {
      YAML::Node key_node = pair.first;
      YAML::Node value = pair.second;
      const std::string& key = key_node.Scalar();
      const Schema::Field* field = nullptr;
      for (const Schema::Field& f : schema.fields) {
        if (f.key == key) {
          field = &f;
          break;
        }
      }
      // An unknown key is a problem unless the schema ignores such keys; either way the other keys
      // are still applied.
      if (field == nullptr) {
        if (schema.ignore_unknown) continue;
        problems_.push_back("line " + std::to_string(LineOf(key_node.Mark())) + ": field " + key +
                            " not found in type " + type);
        ok = false;
        continue;
      }
      // &= always evaluates Decode, so one bad field does not hide problems in those after it.
      ok &= Decode(value, field->schema(), field->member(object), type + "." + key);
    }
    return ok;
  }

  bool DecodeList(const YAML::Node& node, const Schema& schema, void* object,
                  const std::string& path) {
    if (!node.IsSequence()) {
      TypeProblem(node, TagOf(node), schema, path);
      return false;
    }
    // A list from a later source replaces the earlier one instead of extending it.
    schema.clear(object);
    bool ok = true;
    for (const auto& element : node) {
      YAML::Node item = element;
      // Elements are decoded in place, and one that fails is taken out again: [1, x, 3] into
      // integers leaves 1 and 3 and one problem.
      if (!Decode(item, schema.element(), schema.emplace(object), path)) {
        schema.drop_last(object);
        ok = false;
      }
    }
    return ok;
  }

  // The tag must suit the field, with no conversion from text: an unquoted 42 is refused for a
  // string and a quoted one for an integer.
  bool DecodeScalar(const YAML::Node& node, const Schema& schema, void* object,
                    const std::string& path) {
    std::string tag = TagOf(node);
    if (!node.IsScalar()) {
      TypeProblem(node, tag, schema, path);
      return false;
    }
    const std::string& text = node.Scalar();
    switch (schema.kind) {
      case Kind::kString:
        if (tag == "str") {
          schema.assign(object, &text);
          return true;
        }
        break;
      case Kind::kBool:
        if (tag == "bool") {
          if (auto b = ParseBool(text)) {
            schema.assign(object, &*b);
            return true;
          }
        }
        break;
      case Kind::kInt:
        if (tag == "int") {
          auto i = ParseInt(text);
          // A number out of the field's range is reported as a type problem: 300 fails where
          // int_max is 127.
          if (i && *i >= schema.int_min && *i <= schema.int_max) {
            schema.assign(object, &*i);
            return true;
          }
        }
        break;
      case Kind::kUint:
        if (tag == "int") {
          auto u = ParseUint(text);
          if (u && *u <= schema.uint_max) {
            schema.assign(object, &*u);
            return true;
          }
        }
        break;
      case Kind::kFloat:
        // Integers also fit a float field, so 3 is stored as 3.0.
        if (tag == "float" || tag == "int") {
          if (auto d = ParseFloat(text)) {
            schema.assign(object, &*d);
            return true;
          }
        }
        break;
      default:
        break;
    }
    TypeProblem(node, tag, schema, path);
    return false;
  }

  std::vector<std::string> problems_;
};

// yaml-cpp's messages that carry text of the file after a fixed prefix.
const std::string_view kQuotingMessages[] = {
    YAML::ErrorMsg::INVALID_ESCAPE,
    YAML::ErrorMsg::INVALID_UNICODE,
};

std::string SyntaxMessage(const YAML::Exception& e) {
  std::string msg = e.msg;
  for (std::string_view prefix : kQuotingMessages) {
    if (msg.starts_with(prefix)) {
      // Puts the file's text in backquotes so that ToProblem takes it out.
      msg = std::string(prefix) + "`" + msg.substr(prefix.size()) + "`";
      break;
    }
  }
  if (msg.empty()) msg = "invalid YAML";
  if (e.mark.is_null()) return msg;
  return "line " + std::to_string(e.mark.line + 1) + ": " + msg;
}

// Turns one decoder message into a Problem: the first "line N: " names the line, and the text
// from the first to the last backquote (a value from the file) becomes "the value".
Problem ToProblem(std::string_view source, std::string msg) {
  if (msg.starts_with("yaml: ")) msg.erase(0, 6);
  Problem p{std::string(source), ""};
  for (size_t at = msg.find("line "); at != std::string::npos; at = msg.find("line ", at + 1)) {
    size_t i = at + 5;
    size_t digits_end = i;
    while (digits_end < msg.size() && msg[digits_end] >= '0' && msg[digits_end] <= '9') {
      ++digits_end;
    }
    if (digits_end == i || msg.compare(digits_end, 2, ": ") != 0) continue;
    p.where += ":" + msg.substr(i, digits_end - i);
    msg.erase(at, digits_end + 2 - at);
    break;
  }
  size_t first = msg.find('`');
  size_t last = msg.rfind('`');
  // A single backquote is left alone. Working from the first to the last covers a value that
  // itself contains backquotes.
  if (first != std::string::npos && last > first) {
    msg.replace(first, last - first + 1, "the value");
  }
  p.message = std::move(msg);
  return p;
}

}  // namespace

std::string Problem::Text() const { return where + " " + message; }

base::Error Problem::ToError() const { return base::Error(kProblem, Text()); }

std::vector<std::string> Paths(std::string_view list) {
  std::vector<std::string> paths;
  while (true) {
    size_t comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    // Empty entries are skipped, so "a.yaml,, b.yaml," gives two paths.
    if (!entry.empty()) paths.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return paths;
}

std::vector<Problem> Load(std::string_view files, std::string_view source,
                          std::string_view inline_text, Target document) {
  std::vector<Problem> problems;
  for (const std::string& path : Paths(files)) {
    std::vector<Problem> more = Decode(path, document);
    problems.insert(problems.end(), more.begin(), more.end());
  }
  if (!inline_text.empty()) {
    std::vector<Problem> more = DecodeData(source, inline_text, document);
    problems.insert(problems.end(), more.begin(), more.end());
  }
  return problems;
}

std::vector<Problem> Decode(const std::string& path, Target document) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {Problem{path, "cannot be read"}};
  std::string data;
  char buf[16384];
  bool failed = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Data read before the failure is dropped, so a partly read file never changes the document.
  if (failed) return {Problem{path, "cannot be read"}};
  return DecodeData(path, data, document);
}

std::vector<Problem> DecodeData(std::string_view source, std::string_view data, Target document) {
  std::vector<std::string> messages;
  try {
    std::istringstream in{std::string(data)};
    // Throws on bad syntax before the walk, so such a source leaves the document untouched. Empty
    // data is a null root and brings no problem.
    YAML::Node root = YAML::Load(in);
    Walker walker;
    const Schema& schema = document.schema();
    std::string root_name = schema.name.empty() ? "document" : schema.name;
    walker.Decode(root, schema, document.object(), root_name);
    messages = std::move(walker.problems());
  } catch (const YAML::Exception& e) {
    messages = {SyntaxMessage(e)};
  } catch (const std::exception&) {
    messages = {"invalid YAML"};
  }
  std::vector<Problem> problems;
  problems.reserve(messages.size());
  for (std::string& m : messages) problems.push_back(ToProblem(source, std::move(m)));
  return problems;
}

// No problems give no error, so callers can test the result directly.
std::optional<base::Error> Join(std::span<const Problem> problems) {
  if (problems.empty()) return std::nullopt;
  std::vector<base::Error> errors;
  errors.reserve(problems.size());
  for (const Problem& p : problems) errors.push_back(p.ToError());
  return base::Error::Join(std::move(errors));
}

}  // namespace ostrel::configfile
