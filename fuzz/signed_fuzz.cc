// Signed envelopes: the BER reader never reads past its input, on binary, PEM or Base64 text,
// and an element's content always lies inside what was read.
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "ingest/signed.h"

OSTREL_FUZZ_TARGET(signed, data, size) {
  using namespace ostrel;
  std::string_view bytes = fuzz::Text(data, size);
  if (auto read = ingest::ReadElement(bytes, 0)) {
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    std::string_view content = read->element.content;
    if (!content.empty() && (content.data() < begin || content.data() + content.size() > end)) {
      std::abort();
    }
    if (read->element.constructed) (void)ingest::Children(read->element);
    (void)ingest::Octets(read->element, 0);
  }
  std::string der = ingest::DerOrBase64(bytes);
  (void)ingest::SignedContent(der);
  (void)ingest::Unsign(bytes);
}
