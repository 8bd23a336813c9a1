/*
 * Turns Word and PowerPoint archives into pages of Markdown. WordPages and SlidePages open the
 * zip, choose and order its parts by name, and send each through PartMarkdown to PartMarkdownOf,
 * which makes one forward pass over the XML with stacks of open paragraphs and tables. The
 * resulting text is trimmed, held to kMaxTextBytes and split by Pages. A failure at any step ends
 * the whole conversion with an error, not with partial pages.
 */
#include "ingest/office.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/unicode.h"
#include "ingest/limits.h"
#include "ingest/markdown_table.h"
#include "ingest/pages.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

// A table still being read. Paragraph texts gather in cell, a closing tc joins them into one entry
// of row, and a closing tr moves row into rows.
struct OfficeTable {
  Table rows;
  std::vector<std::string> row;
  std::vector<std::string> cell;
};

// Level 0 is body text; 1 to 6 is the number of # marks written before it.
struct Paragraph {
  std::string text;
  int level = 0;
};

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The level one "val" attribute names, or 0.
int LevelOf(std::string_view val) {
  // Case is ignored and the digits must fill the rest of the name: Heading2 gives 2, while
  // Heading7, Heading 2 with a space and Heading1Char give 0.
  std::string v = base::ToLowerText(val);
  if (v == "title") return 1;
  if (v.starts_with("heading")) {
    std::string_view digits = std::string_view(v).substr(7);
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!digits.empty() && digits[0] != '-' && digits[0] != '+' && ec == std::errc() &&
        end == digits.data() + digits.size() && n >= 1 && n <= 6) {
      return n;
    }
  }
  return 0;
}

// A template so that the reader's token attributes and the XmlAttr list share one loop. A val that
// names no heading does not end the search.
template <typename Attrs>
int LevelOfAttrs(const Attrs& attrs) {
  for (const auto& a : attrs) {
    if (a.name != "val") continue;
    if (int level = LevelOf(a.value); level > 0) return level;
  }
  return 0;
}

}  // namespace

int HeadingLevel(const std::vector<XmlAttr>& attrs) { return LevelOfAttrs(attrs); }

base::Result<std::string> PartMarkdownOf(std::string_view xml) {
  XmlReader reader(xml, XmlMode::kLocal);
  std::string out;
  // Open paragraphs, innermost last: a paragraph inside another (a text box) is written on its
  // own and the outer one goes on collecting after it.
  std::vector<Paragraph> paragraphs;
  std::vector<OfficeTable> tables;
  // Text outside a t element, such as white space between tags, is dropped.
  bool in_text = false;
  while (true) {
    auto token = reader.NextView();
    if (!token) return base::Fail(Unreadable(token.error().Message()));
    if (!*token) break;
    const XmlTokenView& t = **token;
    std::string_view name = t.name;
    if (t.type == XmlToken::Type::kStart) {
      if (name == "p") {
        paragraphs.emplace_back();
      } else if (name == "t") {
        in_text = true;
      } else if (name == "br") {
        if (!paragraphs.empty()) paragraphs.back().text += '\n';
      } else if (name == "tab") {
        if (!paragraphs.empty()) paragraphs.back().text += ' ';
      } else if (name == "pStyle") {
        if (!paragraphs.empty()) paragraphs.back().level = LevelOfAttrs(t.attrs);
      } else if (name == "tbl") {
        tables.emplace_back();
      } else if (name == "tr") {
        // The closing tr moves row away, so clearing it here puts it back into a known state
        // before cells are added.
        if (!tables.empty()) tables.back().row.clear();
      } else if (name == "tc") {
        // The closing tc leaves the paragraphs in cell; without this they would show up again in
        // the next cell.
        if (!tables.empty()) tables.back().cell.clear();
      }
    } else if (t.type == XmlToken::Type::kEnd) {
      if (name == "p") {
        if (paragraphs.empty()) continue;
        Paragraph p = std::move(paragraphs.back());
        paragraphs.pop_back();
        // A view into p.text, so p has to outlive its uses below.
        std::string_view text = runes::TrimSpace(p.text);
        if (text.empty()) continue;
        if (!tables.empty()) {
          // Heading levels are dropped inside a table, so no # marks end up in a cell.
          tables.back().cell.emplace_back(text);
        } else {
          out.append(static_cast<size_t>(p.level), '#');
          if (p.level > 0) out += ' ';
          out += text;
          out += "\n\n";
          // The part's text can only grow: past the limit (and its two closing line ends)
          // the document is refused without reading the rest.
          if (out.size() > kMaxTextBytes + 2) return base::Fail(kErrTooLong);
        }
      } else if (name == "t") {
        in_text = false;
      } else if (name == "tbl") {
        if (tables.empty()) continue;
        OfficeTable table = std::move(tables.back());
        tables.pop_back();
        // The outermost table is written as Markdown. A nested one is flattened into the cell
        // around it, one string for each row: a row of a and b adds "a b".
        if (tables.empty()) {
          std::string md = MarkdownTable(table.rows);
          if (!md.empty()) out += md + "\n";
        } else {
          for (const auto& row : table.rows) tables.back().cell.push_back(Join(row, " "));
        }
      } else if (name == "tr") {
        if (!tables.empty()) tables.back().rows.push_back(std::move(tables.back().row));
      } else if (name == "tc") {
        if (!tables.empty()) tables.back().row.push_back(Join(tables.back().cell, " "));
      }
    } else if (t.type == XmlToken::Type::kText && in_text && !paragraphs.empty()) {
      paragraphs.back().text += t.text;
    }
  }
  return out;
}

// The bytes stay alive here while PartMarkdownOf reads them through a view; what it returns is a
// string of its own.
base::Result<std::string> PartMarkdown(const Zip& zip, size_t index) {
  auto bytes = zip.Read(index);
  if (!bytes) return base::Fail(Unreadable(bytes.error().Message()));
  return PartMarkdownOf(*bytes);
}

base::Result<std::vector<std::string>> WordPages(std::string_view data) {
  auto zip = OpenZip(data);
  if (!zip) return base::Fail(zip.error());
  std::optional<size_t> body = zip->Find("word/document.xml");
  if (!body) return base::Fail(Unreadable("no document body"));
  std::vector<std::pair<std::string, size_t>> headers, footers;
  for (size_t i = 0; i < zip->Names().size(); ++i) {
    const std::string& n = zip->Names()[i];
    if (!n.ends_with(".xml")) continue;
    if (n.starts_with("word/header")) headers.emplace_back(n, i);
    if (n.starts_with("word/footer")) footers.emplace_back(n, i);
  }
  // Order is by name as text, so header10.xml comes before header2.xml; the index travels along in
  // the pair.
  std::sort(headers.begin(), headers.end());
  std::sort(footers.begin(), footers.end());
  std::vector<size_t> order;
  for (auto& h : headers) order.push_back(h.second);
  order.push_back(*body);
  for (auto& f : footers) order.push_back(f.second);
  std::vector<std::string> kept;
  for (size_t index : order) {
    auto md = PartMarkdown(*zip, index);
    if (!md) return base::Fail(md.error());
    std::string text(runes::TrimSpace(*md));
    // Text equal to a part already kept is skipped, so three headers that all say Draft appear
    // once. The comparison covers whole parts, the body included.
    if (text.empty() || std::find(kept.begin(), kept.end(), text) != kept.end()) continue;
    kept.push_back(std::move(text));
  }
  std::string joined = Join(kept, "\n\n");
  if (joined.size() > kMaxTextBytes) return base::Fail(kErrTooLong);
  return Pages(joined);
}

base::Result<std::vector<std::string>> SlidePages(std::string_view data) {
  auto zip = OpenZip(data);
  if (!zip) return base::Fail(zip.error());
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  // Keyed by number so that slide10 follows slide2, which sorting by name would reverse.
  std::map<long long, size_t> slides;
  for (size_t i = 0; i < zip->Names().size(); ++i) {
    std::string_view n = zip->Names()[i];
    if (!n.starts_with(kPrefix) || !n.ends_with(".xml")) continue;
    // For ppt/slides/slide12.xml this leaves 12; the 4 is the length of .xml. Prefix and suffix
    // cannot overlap, so the length does not go below zero.
    std::string_view number = n.substr(kPrefix.size(), n.size() - kPrefix.size() - 4);
    // from_chars does not accept a leading plus sign.
    if (number.starts_with("+")) number.remove_prefix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Names without a whole number, such as slide.xml or slide1a.xml, are passed over.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) continue;
    slides[value] = i;  // a later entry of the same number wins
  }
  std::vector<std::string> pages;
  size_t total = 0;
  for (const auto& [number, index] : slides) {
    auto md = PartMarkdown(*zip, index);
    if (!md) return base::Fail(md.error());
    // Counted across slides and before trimming, so an oversized deck is refused without reading
    // the slides that remain.
    total += md->size();
    if (total > kMaxTextBytes) return base::Fail(kErrTooLong);
    // Each slide is split by itself, so text from two slides never shares a page.
    for (std::string& page : Pages(runes::TrimSpace(*md))) pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace ostrel::ingest
