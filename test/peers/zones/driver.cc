// Reads one rule and instant a line, "zone frequency weekday day hour minute from_ms", and
// writes "next_ms last_ms" of the rule at that instant, for compare.py.
#include <iostream>
#include <sstream>
#include <string>

#include "schedule/rule.h"

int main() {
  using ostrel::schedule::Instant;
  using ostrel::schedule::Rule;
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    Rule rule;
    long long from = 0;
    if (!(in >> rule.time_zone >> rule.frequency >> rule.weekday >> rule.day >> rule.hour >>
          rule.minute >> from)) {
      std::cerr << "bad line: " << line << "\n";
      return 2;
    }
    Instant at{std::chrono::milliseconds(from)};
    std::cout << rule.Next(at).time_since_epoch().count() << " "
              << rule.Last(at).time_since_epoch().count() << "\n";
  }
  return 0;
}
