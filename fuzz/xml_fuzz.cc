// The XML tokenizer in both modes, and the readers over it: every token stream ends, an error
// stays an error, and the Office part, code block and invoice readers fail cleanly.
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "ingest/fattura.h"
#include "ingest/office.h"
#include "ingest/xml.h"
#include "ingest/xml_code_block.h"

namespace {

using namespace ostrel;

void Drain(std::string_view text, ingest::XmlMode mode, bool any_encoding) {
  ingest::XmlReader reader(text, mode, any_encoding);
  // Every token takes at least one byte, but an end tag of a self-closing one takes none.
  for (size_t i = 0; i <= 2 * text.size() + 2; ++i) {
    auto token = reader.Next();
    if (!token) {
      if (reader.Next()) std::abort();  // an error must stay an error
      return;
    }
    if (!*token) return;
  }
  std::abort();  // the reader did not come to an end
}

}  // namespace

OSTREL_FUZZ_TARGET(xml, data, size) {
  std::string_view text = fuzz::Text(data, size);
  Drain(text, ingest::XmlMode::kLocal, false);
  Drain(text, ingest::XmlMode::kLocal, true);
  Drain(text, ingest::XmlMode::kRaw, true);
  (void)ingest::PartMarkdownOf(text);
  (void)ingest::XmlCodeBlock(text);
  if (auto invoice = ingest::ParseFattura(text)) (void)ingest::FatturaMarkdown(*invoice);
}
