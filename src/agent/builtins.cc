// The built-in tools and the answer builder of this build. Until the grounding builder and the
// own tools arrive, answers are built by the basic builder below: citation markers become
// numbered citations of the pages and scans read, within the answer's limits, without passages,
// value links or checks.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <utility>

#include "agent/ask_user.h"
#include "agent/charts.h"
#include "agent/join_scans.h"
#include "agent/plan.h"
#include "agent/run.h"
#include "runes/runes.h"

namespace ostrel::agent {

namespace {

constexpr size_t kMaxAnswerBlocks = 40;
constexpr size_t kMaxAnswerCitations = 40;

const RE2& CitationMarker() {
  static const RE2* re = new RE2(
      R"([ \t]*\[\s*((?:S\d+(?::\d+)?|scan:\s*\d+)(?:\s*[,;]\s*(?:S\d+(?::\d+)?|scan:\s*\d+))*)\s*\])");
  return *re;
}

const RE2& CitationReference() {
  static const RE2* re = new RE2(R"((S\d+)(?::(\d+))?|scan:\s*(\d+))");
  return *re;
}

class BasicAnswerBuilder : public AnswerBuilder {
 public:
  explicit BasicAnswerBuilder(const Evidence& read) : read_(read) {}

  void Add(std::string_view markdown) override {
    if (full_) return;
    std::vector<std::string> markers;
    {
      re2::StringPiece in(markdown.data(), markdown.size());
      std::string list;
      while (RE2::FindAndConsume(&in, CitationMarker(), &list)) markers.push_back(list);
    }
    std::string text(markdown);
    RE2::GlobalReplace(&text, CitationMarker(), "");
    text = std::string(runes::TrimSpace(text));
    if (text.empty()) return;
    if (answer_.blocks.size() >= kMaxAnswerBlocks ||
        written_runes_ + runes::Count(text) > kMaxAnswerTextRunes) {
      full_ = true;
      return;
    }
    AnswerBlock block;
    block.markdown = text;
    for (const std::string& list : markers) {
      re2::StringPiece in(list);
      std::string page, passage, scan;
      while (RE2::FindAndConsume(&in, CitationReference(), &page, &passage, &scan)) {
        if (!page.empty()) {
          if (const SourcePage* p = read_.Source(page)) CitePage(block, *p);
        } else if (size_t n = 0;
                   std::from_chars(scan.data(), scan.data() + scan.size(), n).ec == std::errc() &&
                   n < read_.scans().size()) {
          // A number too large to read names no scan.
          CiteScan(block, n);
        }
      }
    }
    if (!block.citations.empty() || !block.scans.empty()) {
      block.grounding = std::string(kGroundingCited);
    }
    answer_.blocks.push_back(std::move(block));
    written_runes_ += runes::Count(text) + 2;
  }

  Answer Result() const override {
    Answer a = answer_;
    for (const AnswerBlock& b : a.blocks) {
      std::string markers;
      for (int64_t c : b.citations) {
        markers += (markers.empty() ? "" : " ") + ("[" + std::to_string(c + 1) + "]");
      }
      for (int64_t s : b.scans) {
        markers += (markers.empty() ? "" : " ") + ("[scan " + std::to_string(s + 1) + "]");
      }
      if (!a.text.empty()) a.text += "\n\n";
      a.text += b.markdown;
      if (!markers.empty()) {
        a.text += b.markdown.find('\n') == std::string::npos ? " " : "\n\n";
        a.text += markers;
      }
    }
    return a;
  }

  bool Full() const override { return full_; }

 private:
  void CitePage(AnswerBlock& block, const SourcePage& page) {
    int64_t number;
    if (auto it = page_numbers_.find(page.citation); it != page_numbers_.end()) {
      number = it->second;
    } else {
      if (answer_.citations.size() >= kMaxAnswerCitations) return;
      number = static_cast<int64_t>(answer_.citations.size());
      AnswerCitation c;
      c.citation = page.citation;
      c.kind = page.kind;
      c.index_source_id = page.index_source_id;
      c.document_name = page.document_name;
      c.url = page.url;
      c.provider = page.provider;
      answer_.citations.push_back(std::move(c));
      page_numbers_[page.citation] = number;
    }
    if (std::find(block.citations.begin(), block.citations.end(), number) ==
        block.citations.end()) {
      block.citations.push_back(number);
    }
  }

  void CiteScan(AnswerBlock& block, size_t position) {
    int64_t number;
    if (auto it = scan_numbers_.find(position); it != scan_numbers_.end()) {
      number = it->second;
    } else {
      number = static_cast<int64_t>(answer_.scans.size());
      answer_.scans.push_back(read_.scans()[position]);
      scan_numbers_[position] = number;
    }
    if (std::find(block.scans.begin(), block.scans.end(), number) == block.scans.end()) {
      block.scans.push_back(number);
    }
  }

  const Evidence& read_;
  Answer answer_;
  std::map<Citation, int64_t> page_numbers_;
  std::map<size_t, int64_t> scan_numbers_;
  size_t written_runes_ = 0;
  bool full_ = false;
};

}  // namespace

const Builtins& DefaultBuiltins() {
  static const Builtins* builtins = [] {
    auto* b = new Builtins();
    b->ask_user = AskUserTool;
    b->show_chart = ShowChartTool;
    b->update_plan = UpdatePlanTool;
    b->join_scans = JoinScansTool;
    b->choices_feedback = ChoicesFeedback;
    b->form_feedback = FormFeedback;
    b->new_builder = [](const Evidence& evidence, std::string) -> std::unique_ptr<AnswerBuilder> {
      return std::make_unique<BasicAnswerBuilder>(evidence);
    };
    return b;
  }();
  return *builtins;
}

}  // namespace ostrel::agent
