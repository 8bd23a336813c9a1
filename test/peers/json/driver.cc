// Reads one case per line from standard input and writes one answer line per case:
//   D <16 hex digits>   the double with these bits, as the writer writes it
//   S <hex of UTF-8>    the string, as the writer writes it without and with HTML escaping,
//                       separated by a tab
//   P <JSON text>       the text read by the reader and written back without HTML escaping
// A failure answers "ERR " and the message.
#include <bit>
#include <cstdint>
#include <iostream>
#include <string>

#include "json/json.h"

namespace {

using namespace ostrel;

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Answer(const std::string& line) {
  if (line.size() < 2) return "ERR empty case";
  std::string_view arg = std::string_view(line).substr(2);
  switch (line[0]) {
    case 'D': {
      uint64_t bits = std::stoull(std::string(arg), nullptr, 16);
      std::string out;
      if (!json::AppendDouble(out, std::bit_cast<double>(bits))) return "ERR not finite";
      return out;
    }
    case 'S': {
      std::string s = Unhex(arg);
      std::string none, html;
      json::AppendString(none, s, json::Escape::kNone);
      json::AppendString(html, s, json::Escape::kHtml);
      return none + "\t" + html;
    }
    case 'P': {
      auto v = json::Parse(arg);
      if (!v) return "ERR " + v.error().Message();
      auto out = json::Marshal(*v, {.escape = json::Escape::kNone});
      if (!out) return "ERR " + out.error().Message();
      return *out;
    }
    default:
      return "ERR unknown case";
  }
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) std::cout << Answer(line) << "\n";
  return 0;
}
