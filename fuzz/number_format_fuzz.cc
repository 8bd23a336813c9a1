// Spreadsheet number formats: any code renders any value in both date systems. The first eight
// bytes are the value, the rest the code.
#include <cstring>

#include "fuzz/fuzz.h"
#include "ingest/number_format.h"

OSTREL_FUZZ_TARGET(number_format, data, size) {
  using namespace ostrel;
  double value = 0;
  if (size >= sizeof value) {
    std::memcpy(&value, data, sizeof value);
    data += sizeof value;
    size -= sizeof value;
  }
  std::string_view code = fuzz::Text(data, size);
  (void)ingest::FormatNumber(value, code, false);
  (void)ingest::FormatNumber(value, code, true);
  (void)ingest::GeneralNumber(value);
  (void)ingest::BuiltinFormat(static_cast<int>(size));
}
