// robots.txt as the web fetcher honours it: groups of user-agent lines with their allow and
// disallow rules, "*" and "$" in patterns, the longest matching rule deciding (allow on a
// tie), and the file's HTTP status deciding when there is no file to read.
//
//   web::Robots robots = web::ParseRobots(status, body);
//   if (!robots.Allowed("Ostrel", "/private/page?x=1")) ...
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::web {

inline constexpr size_t kMaxRobotsBytes = 524288;

class Robots {
 public:
  // No restrictions.
  static Robots AllowAll() { return Robots(); }
  // Every page refused.
  static Robots DisallowAll();
  // The rules of a robots.txt body.
  static Robots Parse(std::string_view body);

  // Whether `agent` may read `path` (path and query, escaped as sent).
  bool Allowed(std::string_view agent, std::string_view path) const;
  // Whether the rules restrict anything at all.
  bool Restricts() const { return disallow_all_ || !groups_.empty(); }

 private:
  struct Rule {
    std::string pattern;  // escapes in upper case, other bytes as robots.txt has them
    bool allow = false;
  };
  bool disallow_all_ = false;
  // By agent token in lower case; a group may be empty (then it allows everything).
  std::map<std::string, std::vector<Rule>, std::less<>> groups_;
};

// The rules for a robots.txt answer: a 2xx status parses the body, 4xx allows everything, 5xx
// refuses everything, any other status allows everything.
Robots RobotsForStatus(int status, std::string_view body);

}  // namespace ostrel::web
