#include "ingest/csv_table.h"

#include <algorithm>

namespace ostrel::ingest {

char CsvSeparator(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  char best = ',';
  long most = -1;
  for (char c : {',', ';', '\t'}) {
    long n = std::count(first.begin(), first.end(), c);
    if (n > most) {
      most = n;
      best = c;
    }
  }
  return best;
}

Table ReadCsv(std::string_view text, char sep) {
  Table records;
  size_t i = 0;
  const size_t n = text.size();
  // Line ends count as "\n" (a "\r\n" pair as one); a lone "\r" stays a character.
  auto at_line_end = [&](size_t j) {
    return text[j] == '\n' || (text[j] == '\r' && j + 1 < n && text[j + 1] == '\n');
  };
  auto skip_line_end = [&](size_t& j) { j += text[j] == '\r' ? 2 : 1; };
  while (i < n) {
    if (at_line_end(i)) {  // a blank line gives no record
      skip_line_end(i);
      continue;
    }
    std::vector<std::string> record;
    while (true) {
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        while (i < n) {
          char c = text[i];
          if (c == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
            } else if (i + 1 >= n || text[i + 1] == sep || at_line_end(i + 1)) {
              ++i;
              break;
            } else {
              field += '"';  // a bare quote inside a quoted field
              ++i;
            }
          } else if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
            field += '\n';
            i += 2;
          } else {
            field += c;
            ++i;
          }
        }
        // What follows a closing quote up to the separator or line end belongs to the field.
        while (i < n && text[i] != sep && !at_line_end(i)) field += text[i++];
      } else {
        while (i < n && text[i] != sep && !at_line_end(i)) field += text[i++];
      }
      record.push_back(std::move(field));
      if (i < n && text[i] == sep) {
        ++i;
        continue;
      }
      if (i < n) skip_line_end(i);
      break;
    }
    records.push_back(std::move(record));
  }
  return records;
}

base::Result<std::string> CsvTable(std::string_view text) {
  return MarkdownTable(ReadCsv(text, CsvSeparator(text)));
}

}  // namespace ostrel::ingest
