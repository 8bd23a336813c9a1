/*
 * Turns a robots.txt body into rules grouped by agent and answers whether a path may be read.
 * Parse and Allowed pass agents through AgentToken and patterns and paths through
 * NormaliseEncoding, so both sides compare in one form; a change to either helper must keep
 * serving both. Allowed picks a single group, runs Matches on its rules and lets the longest
 * matching pattern decide.
 */
#include "web/robots.h"

#include <cctype>

#include "base/unicode.h"

namespace ostrel::web {

namespace {

std::string_view Trim(std::string_view s) {
  // Line ends are absent from this set because Parse has already split on them.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The agent token of a user-agent value: lower case, any "/version" dropped.
std::string AgentToken(std::string_view value) {
  std::string v = base::ToLowerText(value);
  if (auto slash = v.find('/'); slash != std::string::npos) v.resize(slash);
  return std::string(Trim(v));
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Bytes that a request line would carry escaped are escaped, and every escape is written in
// upper case, so a pattern and a path compare by their bytes.
std::string NormaliseEncoding(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "*" and "$" are kept so that wildcards survive for Matches, and "%" so that a stray one is not
  // escaped again.
  static constexpr std::string_view kKept = ";,/?:@&=+$-_.!~*'()#%";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    auto b = static_cast<unsigned char>(c);
    // Escapes are not decoded: "/x%2fy" becomes "/x%2Fy" and stays distinct from "/x/y".
    if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back('%');
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 1]))));
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else if (std::isalnum(b) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

// Whether `pattern` ("*" any run of bytes, a final "$" the end) matches the start of `path`.
bool Matches(std::string_view pattern, std::string_view path) {
  // The ends of the matches so far, in increasing order.
  std::vector<size_t> ends{0};
  for (size_t p = 0; p < pattern.size(); ++p) {
    char c = pattern[p];
    if (c == '$' && p + 1 == pattern.size()) return ends.back() == path.size();
    if (c == '*') {
      // The smallest end is enough, since a run of any length from it reaches all the later ones
      // too. The list is not empty here: an empty one has already returned false.
      size_t from = ends.front();
      ends.clear();
      for (size_t e = from; e <= path.size(); ++e) ends.push_back(e);
      continue;
    }
    size_t n = 0;
    for (size_t e : ends) {
      // Compacts in place: n does not pass the element being read, and the order stays increasing.
      if (e < path.size() && path[e] == c) ends[n++] = e + 1;
    }
    if (n == 0) return false;
    ends.resize(n);
  }
  return true;
}

}  // namespace

Robots Robots::DisallowAll() {
  Robots r;
  r.disallow_all_ = true;
  return r;
}

Robots Robots::Parse(std::string_view body) {
  Robots r;
  std::vector<std::string> agents;
  bool after_rule = true;  // the next user-agent line starts a new group
  size_t i = 0;
  while (i <= body.size()) {
    size_t end = body.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(i, end - i);
    i = end + 1;
    if (end < body.size() && body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n') {
      ++i;
    }
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto colon = line.find(':');
    // Blank lines and lines without a colon leave after_rule alone, so they do not split a run of
    // user-agent lines.
    if (colon == std::string_view::npos) continue;
    std::string field = base::ToLowerText(Trim(line.substr(0, colon)));
    std::string_view value = Trim(line.substr(colon + 1));
    if (field.empty()) continue;
    if (field == "user-agent") {
      if (after_rule) agents.clear();
      if (!value.empty()) agents.push_back(AgentToken(value));
    } else if (field == "allow" || field == "disallow" || field == "crawl-delay") {
      for (const std::string& agent : agents) {
        // Indexing creates the group even when no rule is added, so an agent with only
        // "Crawl-delay: 5" or an empty "Disallow:" has its own group and does not fall back to
        // "*". Groups repeated for one agent are merged. Rules ahead of the first user-agent line
        // find no agents and are dropped.
        auto& rules = r.groups_[agent];
        if (field != "crawl-delay" && !value.empty()) {
          rules.push_back({NormaliseEncoding(value), field == "allow"});
        }
      }
    }
    // Other fields, such as a sitemap, also end the run of agents.
    after_rule = field != "user-agent";
    if (end == body.size()) break;
  }
  return r;
}

bool Robots::Allowed(std::string_view agent, std::string_view path) const {
  if (disallow_all_) return false;
  auto it = groups_.find(AgentToken(agent));
  // "*" is a fallback only: its rules are not added to those of an agent that has a group.
  if (it == groups_.end()) it = groups_.find("*");
  if (it == groups_.end()) return true;
  std::string p = NormaliseEncoding(path);
  const Rule* best = nullptr;
  for (const Rule& rule : it->second) {
    if (!Matches(rule.pattern, p)) continue;
    // Lengths are those of the escaped patterns. For "/search?q=cats", "Allow: /search?q=" (10
    // bytes) beats "Disallow: /search" (7).
    if (best == nullptr || rule.pattern.size() > best->pattern.size() ||
        (rule.pattern.size() == best->pattern.size() && rule.allow && !best->allow)) {
      best = &rule;
    }
  }
  return best == nullptr || best->allow;
}

Robots RobotsForStatus(int status, std::string_view body) {
  if (status >= 200 && status <= 299) return Robots::Parse(body);
  if (status >= 500 && status <= 599) return Robots::DisallowAll();
  return Robots::AllowAll();
}

}  // namespace ostrel::web
