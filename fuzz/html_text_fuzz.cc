// The text of HTML parts: the tokenizer and the character references on any bytes.
#include "fuzz/fuzz.h"
#include "ingest/html_text.h"

OSTREL_FUZZ_TARGET(html_text, data, size) {
  using namespace ostrel;
  std::string_view text = fuzz::Text(data, size);
  (void)ingest::HtmlText(text);
  (void)ingest::DecodeHtmlReferences(text);
}
