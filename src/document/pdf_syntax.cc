/*
 * Turns values and bytes into PDF source text; the functions keep no state and return new strings.
 * Streams pass through a chain: PdfStream compresses the data, PdfRawStream puts the dictionary
 * and stream keywords around it, and PdfObject adds the numbered frame.
 */
#include "document/pdf_syntax.h"

#include <zlib.h>

#include <cmath>

#include "base/utf8.h"

namespace ostrel::document {

std::string PdfNumber(double v) {
  // Whole thousandths in integers: printf's float formatting is most of a page's cost.
  long long m = std::llround(v * 1000);
  std::string s;
  // Rounding came first, so -0.0004 is 0 by now and gets no minus sign.
  if (m < 0) {
    s += '-';
    m = -m;
  }
  s += std::to_string(m / 1000);
  int frac = int(m % 1000);
  if (frac != 0) {
    char digits[3] = {char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10)};
    // Ends because frac is not 0: 56.7 gives the digits 700, cut to 7.
    int n = 3;
    while (digits[n - 1] == '0') --n;
    s += '.';
    s.append(digits, size_t(n));
  }
  return s;
}

std::string PdfText(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "<FEFF";
  auto unit = [&](uint16_t u) {
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
  };
  while (!utf8.empty()) {
    base::DecodedRune r = base::DecodeRune(utf8);
    utf8.remove_prefix(r.size);
    if (r.rune >= 0x10000) {
      // Surrogate pair: U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      char32_t v = r.rune - 0x10000;
      unit(uint16_t(0xD800 + (v >> 10)));
      unit(uint16_t(0xDC00 + (v & 0x3FF)));
    } else {
      unit(uint16_t(r.rune));
    }
  }
  return out + ">";
}

std::string Deflate(std::string_view data) {
  // size goes in as the worst-case room and comes back as the bytes written, hence the resize.
  uLongf size = compressBound(uLong(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), Z_DEFAULT_COMPRESSION);
  out.resize(size);
  return out;
}

std::string PdfObject(int number, std::string_view body) {
  std::string out = std::to_string(number) + " 0 obj\n";
  out += body;
  out += "\nendobj\n";
  return out;
}

std::string PdfRawStream(int number, std::string_view dict, std::string_view data,
                         std::string_view filter) {
  // Length counts the data alone, without the line break before endstream.
  std::string head = "<</Length " + std::to_string(data.size());
  if (!filter.empty()) head += " /Filter /" + std::string(filter);
  if (!dict.empty()) head += " " + std::string(dict);
  head += ">>\nstream\n";
  head += data;
  head += "\nendstream";
  return PdfObject(number, head);
}

std::string PdfStream(int number, std::string_view dict, std::string_view data) {
  return PdfRawStream(number, dict, Deflate(data), "FlateDecode");
}

}  // namespace ostrel::document
