// Writes, for each JSON line {"name", "description", "body"} read from standard input, one JSON
// line {"text": the composed SKILL.md, "block": its front matter block}.
#include <iostream>
#include <string>

#include "json/json.h"
#include "skill/skill.h"

namespace {

struct Input {
  std::string name;
  std::string description;
  std::string body;
  static constexpr auto JsonFields() {
    using ostrel::json::Field;
    return ostrel::json::Fields(Field("name", &Input::name),
                                Field("description", &Input::description),
                                Field("body", &Input::body));
  }
};

struct Output {
  std::string text;
  std::string block;
  static constexpr auto JsonFields() {
    using ostrel::json::Field;
    return ostrel::json::Fields(Field("text", &Output::text), Field("block", &Output::block));
  }
};

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    Input in;
    if (!ostrel::json::Decode(line, &in)) return 2;
    Output out;
    out.text = ostrel::skill::Compose(in.name, in.description, in.body);
    auto split = ostrel::skill::SplitFrontmatter(out.text);
    if (!split) return 3;
    out.block = split->block;
    auto text = ostrel::json::Marshal(out);
    if (!text) return 4;
    std::cout << *text << "\n";
  }
  return 0;
}
