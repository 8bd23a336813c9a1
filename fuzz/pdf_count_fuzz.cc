// The PDF page count on raw bytes: any bytes give a count of at least 1 in work that grows with
// their size, and the dictionary around a position lies in the source and starts at or before it.
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "index/estimate.h"

OSTREL_FUZZ_TARGET(pdf_count, data, size) {
  using namespace ostrel;
  std::string_view bytes = fuzz::Text(data, size);
  if (index::PdfPageCount(bytes) < 1) std::abort();
  size_t position = bytes.size() / 2;
  std::string_view dict = index::DictionaryAround(bytes, position);
  if (dict.data() < bytes.data() || dict.data() + dict.size() > bytes.data() + bytes.size()) {
    std::abort();
  }
  if (static_cast<size_t>(dict.data() - bytes.data()) > position) std::abort();
}
