/*
 * Validates skill packages and writes SKILL.md texts. New checks the SKILL.md first, then the
 * number of files, then each file and the total size, and stops at the first failure, so the order
 * of the checks decides which error a caller sees. Compose works the other way: it sends name and
 * description through Scalar, which writes them plain where PlainSafe allows and double-quoted
 * otherwise.
 */
#include "skill/skill.h"

#include <algorithm>

#include "base/utf8.h"
#include "json/json.h"
#include "runes/runes.h"

namespace ostrel::skill {

namespace {

base::Error Invalid(const base::ErrorKind& code, std::string_view path) {
  std::string message(code.name());
  if (!path.empty()) message += ": " + std::string(path);
  return base::Error(code, std::move(message));
}

// The size comes first, so the scans run over at most kMaxFileBytes. NUL is valid UTF-8 and needs
// a search of its own.
base::Status CheckText(std::string_view path, std::string_view content) {
  if (content.size() > kMaxFileBytes) return base::Fail(Invalid(kFileTooLarge, path));
  if (!base::ValidUtf8(content) || content.find('\0') != std::string_view::npos) {
    return base::Fail(Invalid(kInvalidText, path));
  }
  return {};
}

// A text YAML reads back as itself when written plain: no indicator, no ": " or " #", no
// blank at either end, and not a word the core schema reads as another type.
bool PlainSafe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`~").find(s.front()) != std::string_view::npos) {
    return false;
  }
  // Refusing all non-ASCII bytes costs only a pair of quotes, as DoubleQuoted keeps printable
  // characters as they are.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c >= 0x80) return false;
  }
  // A colon at the end would turn the text into a mapping key.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.back() == ':') {
    return false;
  }
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {"true", "false", "null", "yes", "no", "on", "off", "y", "n"}) {
    if (lower == word) return false;
  }
  // Numbers of any form stay quoted.
  if ((s.front() >= '0' && s.front() <= '9') || s.front() == '+' || s.front() == '.') {
    return false;
  }
  return true;
}

// A double-quoted YAML scalar: escapes for the quote, the backslash and every code point that
// YAML does not allow as it is.
std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    std::string_view bytes = s.substr(i, r.size);
    i += r.size;
    char32_t c = r.rune;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    bool printable = (c >= 0x20 && c < 0x7F) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
                     (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
    // YAML 1.1 readers take these three as line breaks, so they are escaped although they count as
    // printable.
    if (printable && c != 0x2028 && c != 0x2029 && c != 0x85) {
      out += bytes;
      continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, c > 0xFFFF ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(c));
    out += buf;
  }
  out += '"';
  return out;
}

// Empty text comes out as "" in quotes; written plain it would read back as null.
std::string Scalar(std::string_view s) { return PlainSafe(s) ? std::string(s) : DoubleQuoted(s); }

}  // namespace

base::Result<Skill> New(std::string_view instructions, std::vector<File> files) {
  if (auto s = CheckText(kSkillFile, instructions); !s) return base::Fail(s.error());
  auto front = ParseFrontmatter(instructions);
  if (!front) return base::Fail(front.error());
  // The SKILL.md counts as one, which leaves room for 31 further files.
  if (files.size() + 1 > kMaxFiles) return base::Fail(Invalid(kTooManyFiles, ""));
  size_t total = instructions.size();
  for (const File& f : files) {
    if (std::count(f.path.begin(), f.path.end(), '/') > static_cast<long>(kMaxPathDepth - 1)) {
      return base::Fail(Invalid(kInvalidPath, f.path));
    }
    if (auto s = CheckText(f.path, f.content); !s) return base::Fail(s.error());
    total += f.content.size();
  }
  // With at most 32 texts of 65536 bytes each, the sum stays far below overflow.
  if (total > kMaxSkillBytes) return base::Fail(Invalid(kTooLarge, ""));
  // SKILL.md is left out of the sort and put in front afterwards, since a path such as "A.md"
  // would sort before it.
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
  Skill out{.name = front->name, .description = front->description, .files = {}};
  out.files.reserve(files.size() + 1);
  out.files.push_back({std::string(kSkillFile), std::string(instructions)});
  for (File& f : files) out.files.push_back(std::move(f));
  return out;
}

// Needs only the two delimiter lines, so it works even where the block itself is not valid YAML.
// An empty result can mean no front matter or no body.
std::string Body(std::string_view instructions) {
  auto split = SplitFrontmatter(instructions);
  if (!split) return "";
  return std::string(runes::TrimSpace(split->rest));
}

// Checks nothing: a name that breaks the name rule is written as given and fails only when the
// text is parsed.
std::string Compose(std::string_view name, std::string_view description, std::string_view body) {
  std::string out = "---\n";
  out += "name: " + Scalar(name) + "\n";
  out += "description: " + Scalar(description) + "\n";
  out += "---\n";
  std::string_view trimmed = runes::TrimSpace(body);
  if (!trimmed.empty()) {
    out += '\n';
    out += trimmed;
    out += '\n';
  }
  return out;
}

}  // namespace ostrel::skill
