// Deferred tools: tools a turn holds without offering them, listed by name in the turn context
// and made callable by find_tools, which searches them by keywords.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "agent/turn.h"
#include "json/json.h"
#include "llm/content.h"
#include "runes/runes.h"

namespace ostrel::agent {

namespace {

struct FindToolsArguments {
  std::string query;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("query", &FindToolsArguments::query));
  }
};

// The title is left out, though FindTools also searches it: a tool can be found by a word that
// this answer never shows.
struct FoundTool {
  std::string name;
  std::string description;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &FoundTool::name),
                        json::Field("description", &FoundTool::description));
  }
};

// Encoded as {"tools":[{"name":...,"description":...}]}. A search that matches nothing is a result
// with no tools, not an error.
struct FoundTools {
  std::vector<FoundTool> tools;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("tools", &FoundTools::tools));
  }
};

// Unicode lower case, code point by code point.
std::string Lower(std::string_view s) {
  std::string out;
  // Only a first guess at the size: lower case can take more bytes than the original, as U+023A (2
  // bytes) becomes U+2C65 (3 bytes).
  out.reserve(s.size());
  int32_t i = 0;
  // The ICU macros index with int32_t, so the input must be shorter than 2^31 bytes.
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT gives a negative value for ill-formed UTF-8 but still moves i forward. Those bytes
    // are copied as they stand, so the loop ends and nothing is lost.
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    UChar32 l = u_tolower(c);
    // Four bytes hold the longest UTF-8 sequence, and the lower case of a valid code point is
    // valid, so the append cannot set err.
    char buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, 4, l, err);
    (void)err;
    out.append(buf, len);
  }
  return out;
}

}  // namespace

// The returned tool captures this turn by pointer, so it must not be run after the turn is gone.
// Running it changes the turn, because FindTools offers what it finds.
Tool Turn::FindToolsTool() {
  // Built once: its schema is shared by every turn's copy.
  static const toolcatalog::Definition kDefinition = [] {
    toolcatalog::Definition d;
    d.name = "find_tools";
    d.title = "Find tools";
    d.description =
        "Find more tools by their names or keywords, such as an app and what to do. The tools "
        "found become callable in your next step.";
    toolcatalog::Schema query;
    query.type = "string";
    query.description = "Tool names, or a few keywords in English.";
    query.min_length = 1;
    query.max_length = static_cast<int64_t>(kMaxFindToolsQueryRunes);
    d.arguments = toolcatalog::Object({{"query", query}}, {"query"});
    return d;
  }();
  Tool t;
  t.definition = kDefinition;
  t.stage = std::string(kStageAnalyzing);
  t.execute = [this](const base::Context&, std::string_view arguments) -> base::Result<ToolResult> {
    FindToolsArguments args;
    if (auto s = llm::DecodeArguments(arguments, &args); !s) return base::Fail(s.error());
    // A query of spaces meets the schema's minimum length of 1, so emptiness is tested again after
    // trimming. The upper limit counts runes, not bytes.
    std::string_view q = runes::TrimSpace(args.query);
    if (q.empty() || runes::Count(q) > kMaxFindToolsQueryRunes) {
      return base::Fail(llm::kErrInvalidToolArguments);
    }
    FoundTools found;
    for (const Tool* tool : FindTools(args.query)) {
      found.tools.push_back({tool->definition.name, tool->definition.description});
    }
    auto content = llm::ContentJSON(found);
    if (!content) return base::Fail(std::move(content.error()));
    ToolResult r;
    r.content = std::move(*content);
    return r;
  };
  return t;
}

// Scores each deferred tool against the query's words and offers the best ones, so a second call
// with the same query no longer returns them. The words are views into q, which must stay
// unchanged while they are used.
std::vector<const Tool*> Turn::FindTools(std::string_view query) {
  std::string q = Lower(query);
  std::vector<std::string_view> words;
  size_t start = 0;
  // Runs one step past the end so that the last word is closed too. In "send, mail" the comma
  // closes "send", the space after it adds nothing because i equals start, and the end closes
  // "mail".
  for (size_t i = 0; i <= q.size(); ++i) {
    if (i == q.size() || q[i] == ' ' || q[i] == ',' || q[i] == '\t' || q[i] == '\n' ||
        q[i] == '\r') {
      if (i > start) words.push_back(std::string_view(q).substr(start, i - start));
      start = i + 1;
    }
  }
  struct Match {
    size_t index;
    int score;
  };
  std::vector<Match> matches;
  for (size_t i = 0; i < deferred_.size(); ++i) {
    const Tool& t = *deferred_[i];
    std::string name = Lower(t.definition.name);
    std::string text = Lower(t.definition.title + " " + t.definition.description);
    int score = 0;
    for (std::string_view w : words) {
      // Words under three runes, such as "to", would match inside almost any text. A query made
      // only of such words finds nothing.
      if (runes::Count(w) < 3) continue;
      // Each word counts once per tool, at its best level. For a tool "calendar_list" titled "List
      // events", the query "calendar events" scores 3 + 1 = 4, while "calendar_list" scores 100
      // and so outranks loose matches.
      if (w == name) {
        score += 100;
      } else if (name.find(w) != std::string::npos) {
        score += 3;
      } else if (text.find(w) != std::string::npos) {
        score += 1;
      }
    }
    if (score > 0) matches.push_back({i, score});
  }
  // Stable, so tools with equal scores keep their order in deferred_. Sorting has to come before
  // the cut, or better matches could be dropped.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.score > b.score; });
  if (matches.size() > kMaxFoundTools) matches.resize(kMaxFoundTools);
  std::vector<const Tool*> found;
  // The pointers are gathered before anything is offered: Offer erases from deferred_, which would
  // shift the indexes held in matches.
  for (const Match& m : matches) found.push_back(deferred_[m.index]);
  for (const Tool* t : found) Offer(t);
  return found;
}

void Turn::Offer(const Tool* tool) {
  std::string name = tool->definition.name;
  tools_.push_back(tool);
  // Erased by name rather than by pointer, so no deferred tool with the name of an offered one
  // remains to be listed or found.
  std::erase_if(deferred_, [&](const Tool* t) { return t->definition.name == name; });
  found_.push_back(std::move(name));
}

// Connector tools go last, so they are the first to fall past kMaxListedTools and be only counted.
// Within each of the two groups the given order is kept.
std::string FoundToolsNote(std::span<const Tool* const> deferred) {
  std::vector<const Tool*> ordered;
  for (const Tool* t : deferred) {
    if (t->stage != kStageUsingConnector) ordered.push_back(t);
  }
  for (const Tool* t : deferred) {
    if (t->stage == kStageUsingConnector) ordered.push_back(t);
  }
  constexpr std::string_view kOpening = "Tools you can find with find_tools: ";
  size_t named = std::min(ordered.size(), kMaxListedTools);
  // Written in one string sized once: a turn lists up to 40 tools.
  size_t size = kOpening.size() + 64;
  for (size_t i = 0; i < named; ++i) {
    // The 5 is for ", " before the name and " (" and ")" around the title.
    size += ordered[i]->definition.name.size() + ordered[i]->definition.title.size() + 5;
  }
  std::string out;
  out.reserve(size);
  out += kOpening;
  for (size_t i = 0; i < named; ++i) {
    const Tool& t = *ordered[i];
    if (i > 0) out += ", ";
    out += t.definition.name;
    if (!t.definition.title.empty() && t.definition.title != t.definition.name) {
      out += " (";
      out += t.definition.title;
      out += ')';
    }
  }
  // With 3 tools over the limit the note ends ", and 3 more, found by keywords.", which tells the
  // model that the list is not complete.
  if (ordered.size() > named) {
    out += ", and " + std::to_string(ordered.size() - named) + " more, found by keywords";
  }
  out += ".";
  return out;
}

}  // namespace ostrel::agent
