#include "ingest/xlsx.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <type_traits>

#include "base/utf8.h"
#include "ingest/limits.h"
#include "ingest/number_format.h"
#include "ingest/xml.h"
#include "ingest/zip.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

base::Error Invalid() { return Unreadable("invalid XLSX"); }

// Calls `on` with every token of a part, until it returns false when it returns a bool; false
// when the part is missing or not well formed.
template <typename F>
bool Walk(const Zip& zip, std::string_view name, F on) {
  auto index = zip.Find(name);
  if (!index) return false;
  auto bytes = zip.Read(*index);
  if (!bytes) return false;
  XmlReader reader(*bytes, XmlMode::kLocal);
  while (true) {
    auto token = reader.NextView();
    if (!token) return false;
    if (!*token) return true;
    if constexpr (std::is_same_v<decltype(on(**token)), bool>) {
      if (!on(**token)) return true;
    } else {
      on(**token);
    }
  }
}

// The relationship target's entry name: relative to "xl/", or absolute from the root.
std::string EntryName(std::string_view target) {
  if (target.starts_with("/")) return std::string(target.substr(1));
  std::string base = "xl/";
  while (target.starts_with("../")) {
    target.remove_prefix(3);
    base.clear();
  }
  return base + std::string(target);
}

// The zero-based column of a reference such as "AB12"; nullopt when it has no letters.
std::optional<size_t> Column(std::string_view ref) {
  size_t col = 0;
  size_t i = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
    col = col * 26 + static_cast<size_t>(ref[i] - 'A' + 1);
    if (col > 16384) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  return col - 1;
}

// The UTF-16 unit of an escape "_xHHHH_" at i, or nullopt.
std::optional<char16_t> EscapeAt(std::string_view s, size_t i) {
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, v, 16);
  if (ec != std::errc() || end != s.data() + i + 6) return std::nullopt;
  return static_cast<char16_t>(v);
}

// A string of the workbook with its escapes decoded: "_xHHHH_" is the UTF-16 unit HHHH (a
// surrogate pair as two escapes), so "_x000D_" is a carriage return and "_x005F_" an underscore.
std::string Unescaped(std::string_view s) {
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto unit = EscapeAt(s, i);
    if (!unit) {
      out += s[i++];
      continue;
    }
    i += 7;
    char32_t rune = *unit;
    if (rune >= 0xD800 && rune <= 0xDBFF) {
      auto low = EscapeAt(s, i);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
        i += 7;
      }
    }
    if (rune >= 0xD800 && rune <= 0xDFFF) rune = 0xFFFD;
    base::AppendRune(out, rune);
  }
  return out;
}

struct Styles {
  std::map<int, std::string> custom;     // numFmtId to code
  std::vector<int> xf_formats;           // cellXfs index to numFmtId
  std::map<int, NumberFormat> compiled;  // each numFmtId met in a cell, read once

  // A cell's style as its format takes it: atoi's number, or kNone without a style.
  static constexpr size_t kNone = SIZE_MAX;
  static size_t Index(std::string_view style) {
    if (style.empty()) return kNone;
    // Up to nine digits read the same by from_chars; anything else goes to atoi.
    int s = 0;
    const char* last = style.data() + style.size();
    if (auto [end, ec] = std::from_chars(style.data(), last, s);
        style.size() > 9 || ec != std::errc() || end != last || style[0] == '-') {
      s = std::atoi(std::string(style).c_str());
    }
    return static_cast<size_t>(s);
  }

  const NumberFormat& Format(size_t style) {
    int id = style < xf_formats.size() ? xf_formats[style] : 0;
    auto it = compiled.find(id);
    if (it == compiled.end()) {
      auto code = custom.find(id);
      it = compiled
               .emplace(id, NumberFormat(code != custom.end() ? std::string_view(code->second)
                                                              : BuiltinFormat(id)))
               .first;
    }
    return it->second;
  }
};

// The number a cell's value is, as strtod reads the whole of it.
std::optional<double> Number(const std::string& value) {
  if (value.empty()) return std::nullopt;
  // Plain decimals, as nearly every cell holds, read the same (correctly rounded) by
  // from_chars; what it does not read whole (blanks, a plus sign, hexadecimal, out of range)
  // goes to strtod.
  double v = 0;
  const char* last = value.data() + value.size();
  auto [number_end, ec] = std::from_chars(value.data(), last, v, std::chars_format::general);
  if (ec == std::errc() && number_end == last) return v;
  char* end = nullptr;
  v = std::strtod(value.c_str(), &end);
  if (end != value.c_str() + value.size()) return std::nullopt;
  return v;
}

std::string Shown(Styles& styles, size_t style, const std::string& value, bool date1904) {
  std::optional<double> v = Number(value);
  if (!v) return value;
  return styles.Format(style).Show(*v, date1904);
}

struct SheetRow {
  SparseRow cells;
  size_t counted = 0;  // columns counted against the text limit
};

// A sheet's rows as they are read, by row number. Rows mostly come in order and are appended
// to a vector; the first new row that belongs before the last one moves them all into a map,
// so rows out of order cost a look-up each rather than a move of every row after them.
class SheetRows {
 public:
  // The row of that number, made empty when new; valid until the next call.
  SheetRow& At(size_t index) {
    if (!sorted_.empty()) {
      if (index > sorted_.back().first) return sorted_.emplace_back(index, SheetRow()).second;
      auto at = std::lower_bound(sorted_.begin(), sorted_.end(), index,
                                 [](const auto& row, size_t i) { return row.first < i; });
      if (at->first == index) return at->second;
      for (auto& [i, row] : sorted_) unordered_.emplace_hint(unordered_.end(), i, std::move(row));
      sorted_.clear();
    } else if (unordered_.empty()) {
      return sorted_.emplace_back(index, SheetRow()).second;
    }
    return unordered_.try_emplace(index).first->second;
  }

  // The rows in row order, taken out.
  std::vector<std::pair<size_t, SheetRow>> Take() {
    if (unordered_.empty()) return std::move(sorted_);
    std::vector<std::pair<size_t, SheetRow>> rows;
    rows.reserve(unordered_.size());
    for (auto& [i, row] : unordered_) rows.emplace_back(i, std::move(row));
    unordered_.clear();
    return rows;
  }

 private:
  std::vector<std::pair<size_t, SheetRow>> sorted_;
  std::map<size_t, SheetRow> unordered_;
};

// A sheet as read: only the rows and cells the part holds, in row order, so a cell in the last
// column or row costs what its text costs.
struct SparseSheet {
  std::string name;
  std::vector<std::pair<size_t, SheetRow>> rows;
};

base::Result<std::vector<SparseSheet>> ReadSheets(std::string_view data) {
  auto zip = OpenZip(data);
  if (!zip) return base::Fail(zip.error());
  struct SheetRef {
    std::string name, rel;
  };
  std::vector<SheetRef> refs;
  bool date1904 = false;
  bool ok = Walk(*zip, "xl/workbook.xml", [&](const XmlTokenView& t) {
    if (t.type != XmlToken::Type::kStart) return;
    if (t.name == "sheet") {
      std::string rel;
      for (const XmlAttrView& a : t.attrs) {
        if (a.name == "id" && !a.space.empty()) rel = a.value;
      }
      refs.push_back({std::string(t.Attr("name")), rel});
    } else if (t.name == "workbookPr") {
      std::string_view d = t.Attr("date1904");
      date1904 = d == "1" || d == "true";
    }
  });
  if (!ok) return base::Fail(Invalid());
  std::map<std::string, std::string> targets;
  ok = Walk(*zip, "xl/_rels/workbook.xml.rels", [&](const XmlTokenView& t) {
    if (t.type == XmlToken::Type::kStart && t.name == "Relationship") {
      targets[std::string(t.Attr("Id"))] = EntryName(t.Attr("Target"));
    }
  });
  if (!ok) return base::Fail(Invalid());
  // Shared strings: the text of each item's runs, phonetic hints left out.
  std::vector<std::string> strings;
  if (zip->Find("xl/sharedStrings.xml")) {
    bool in_t = false;
    int phonetic = 0;
    ok = Walk(*zip, "xl/sharedStrings.xml", [&](const XmlTokenView& t) {
      if (t.type == XmlToken::Type::kStart) {
        if (t.name == "si") strings.emplace_back();
        if (t.name == "t") in_t = true;
        if (t.name == "rPh") ++phonetic;
      } else if (t.type == XmlToken::Type::kEnd) {
        if (t.name == "t") in_t = false;
        if (t.name == "rPh") --phonetic;
      } else if (t.type == XmlToken::Type::kText && in_t && phonetic == 0 && !strings.empty()) {
        strings.back() += t.text;
      }
    });
    if (!ok) return base::Fail(Invalid());
    for (std::string& item : strings) item = Unescaped(item);
  }
  Styles styles;
  if (zip->Find("xl/styles.xml")) {
    bool in_xfs = false;
    ok = Walk(*zip, "xl/styles.xml", [&](const XmlTokenView& t) {
      if (t.type == XmlToken::Type::kStart) {
        if (t.name == "numFmt") {
          styles.custom[std::atoi(std::string(t.Attr("numFmtId")).c_str())] =
              std::string(t.Attr("formatCode"));
        } else if (t.name == "cellXfs") {
          in_xfs = true;
        } else if (t.name == "xf" && in_xfs) {
          styles.xf_formats.push_back(std::atoi(std::string(t.Attr("numFmtId")).c_str()));
        }
      } else if (t.type == XmlToken::Type::kEnd && t.name == "cellXfs") {
        in_xfs = false;
      }
    });
    if (!ok) return base::Fail(Invalid());
  }
  std::vector<SparseSheet> sheets;
  size_t cell_bytes = 0;
  for (const SheetRef& ref : refs) {
    auto target = targets.find(ref.rel);
    if (target == targets.end()) return base::Fail(Invalid());
    SparseSheet sheet;
    sheet.name = ref.name;
    SheetRows rows;
    size_t next_row = 0, next_col = 0;
    // A cell's type, told apart once at its start tag.
    enum class Type { kNumber, kShared, kInline, kBool, kText } type = Type::kNumber;
    size_t style = Styles::kNone;
    std::string value, inline_text;
    bool in_v = false, in_is_t = false, in_is = false, in_cell = false;
    size_t cell_row = 0, cell_col = 0;
    SheetRow* last_row = nullptr;
    size_t last_row_index = 0;
    ok = Walk(*zip, target->second, [&](const XmlTokenView& t) -> bool {
      if (t.type == XmlToken::Type::kStart) {
        if (t.name == "row") {
          std::string_view r = t.Attr("r");
          size_t n = 0;
          auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), n);
          next_row = (!r.empty() && ec == std::errc() && n >= 1 && n <= 1048576) ? n - 1 : next_row;
          next_col = 0;
        } else if (t.name == "c") {
          in_cell = true;
          std::string_view t_attr = t.Attr("t");
          type = t_attr == "s"                                       ? Type::kShared
                 : t_attr == "inlineStr"                             ? Type::kInline
                 : t_attr == "b"                                     ? Type::kBool
                 : t_attr == "str" || t_attr == "e" || t_attr == "d" ? Type::kText
                                                                     : Type::kNumber;
          style = Styles::Index(t.Attr("s"));
          value.clear();
          inline_text.clear();
          auto col = Column(t.Attr("r"));
          cell_col = col ? *col : next_col;
          cell_row = next_row;
        } else if (t.name == "v" && in_cell) {
          in_v = true;
        } else if (t.name == "is" && in_cell) {
          in_is = true;
        } else if (t.name == "t" && in_is) {
          in_is_t = true;
        } else if (t.name == "rPh") {
          in_is = false;
        }
      } else if (t.type == XmlToken::Type::kEnd) {
        if (t.name == "v") in_v = false;
        if (t.name == "t") in_is_t = false;
        if (t.name == "is") in_is = false;
        if (t.name == "row") ++next_row;
        if (t.name == "c" && in_cell) {
          in_cell = false;
          std::string text;
          if (type == Type::kShared) {
            // Plain digits, as the index nearly always is, read the same by from_chars.
            size_t i = 0;
            const char* last = value.data() + value.size();
            if (auto [end, ec] = std::from_chars(value.data(), last, i);
                ec != std::errc() || end != last) {
              i = static_cast<size_t>(std::atol(value.c_str()));
            }
            text = i < strings.size() ? strings[i] : "";
          } else if (type == Type::kInline) {
            text = Unescaped(inline_text);
          } else if (type == Type::kBool) {
            text = value == "1" ? "TRUE" : value == "0" ? "FALSE" : value;
          } else if (type == Type::kText) {
            text = value;
          } else {
            text = Shown(styles, style, value, date1904);
          }
          // Cells come row by row: the row of the last cell is most often this one's.
          if (last_row == nullptr || last_row_index != cell_row) {
            size_t width = last_row != nullptr ? last_row->cells.size() : 0;
            last_row = &rows.At(cell_row);
            last_row_index = cell_row;
            // A new row most often holds as many cells as the one before it.
            if (last_row->cells.empty()) last_row->cells.reserve(width);
          }
          SheetRow& row = *last_row;
          // The tables hold at least every trimmed cell and, before it in its row, an empty
          // cell ("|  ") for each column without one: past the text limit the workbook is
          // refused now rather than after the rest of it is read.
          if (size_t trimmed = runes::TrimSpace(text).size(); trimmed > 0) {
            if (cell_col + 1 > row.counted) {
              cell_bytes += 3 * (cell_col + 1 - row.counted);
              row.counted = cell_col + 1;
            }
            cell_bytes += trimmed;
          }
          // Cells come in column order; a later one of the same column wins.
          if (row.cells.empty() || row.cells.back().first < cell_col) {
            row.cells.emplace_back(cell_col, std::move(text));
          } else {
            auto at =
                std::lower_bound(row.cells.begin(), row.cells.end(), cell_col,
                                 [](const auto& cell, size_t col) { return cell.first < col; });
            if (at != row.cells.end() && at->first == cell_col) {
              at->second = std::move(text);
            } else {
              row.cells.emplace(at, cell_col, std::move(text));
            }
          }
          next_col = cell_col + 1;
        }
      } else if (t.type == XmlToken::Type::kText) {
        if (in_v) value += t.text;
        if (in_is_t) inline_text += t.text;
      }
      return cell_bytes <= kMaxTextBytes;
    });
    if (cell_bytes > kMaxTextBytes) return base::Fail(kErrTooLong);
    if (!ok) return base::Fail(Invalid());
    sheet.rows = rows.Take();
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

}  // namespace

base::Result<std::vector<Sheet>> WorkbookSheets(std::string_view data) {
  auto read = ReadSheets(data);
  if (!read) return base::Fail(read.error());
  std::vector<Sheet> sheets;
  for (SparseSheet& s : *read) {
    Sheet& sheet = sheets.emplace_back();
    sheet.name = std::move(s.name);
    if (s.rows.empty()) continue;
    sheet.rows.resize(s.rows.back().first + 1);
    for (auto& [r, row] : s.rows) {
      if (row.cells.empty()) continue;
      auto& cells = sheet.rows[r];
      cells.resize(row.cells.rbegin()->first + 1);
      for (auto& [c, text] : row.cells) cells[c] = std::move(text);
    }
  }
  return sheets;
}

base::Result<std::string> WorkbookTables(std::string_view data) {
  auto sheets = ReadSheets(data);
  if (!sheets) return base::Fail(sheets.error());
  std::string out;
  for (SparseSheet& s : *sheets) {
    std::vector<SparseRow> rows;
    rows.reserve(s.rows.size());
    for (auto& [r, row] : s.rows) rows.push_back(std::move(row.cells));
    std::string table = MarkdownTable(rows);
    if (table.empty()) continue;
    // Appended piece by piece: a concatenated temporary would copy the table twice more.
    out += "## ";
    out += EscapeCell(s.name);
    out += "\n\n";
    out += table;
    out += '\n';
    if (out.size() > kMaxTextBytes) return base::Fail(kErrTooLong);
  }
  return out;
}

}  // namespace ostrel::ingest
