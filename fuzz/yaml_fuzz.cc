// The YAML configuration reader, into a document with every kind of field it supports.
#include "configfile/configfile.h"
#include "fuzz/fuzz.h"

namespace {

using namespace ostrel;

// Used in Document both as a list element and as a single nested value, so one description serves
// both positions. The optional secure has a third state beside true and false: not set.
struct Mirror {
  std::string api;
  std::optional<bool> secure;
};
void Describe(configfile::Fields<Mirror>& f) {
  f.Field("api", &Mirror::api);
  f.Field("secure", &Mirror::secure);
}

// The scalars need their initializers: the target default-initializes a Document, and without them
// a field the input leaves out could hold an indeterminate value.
struct Document {
  std::string name;
  int32_t workers = 0;
  uint16_t port = 0;
  int64_t big = 0;
  uint64_t size = 0;
  double ratio = 0;
  bool verbose = false;
  std::vector<std::string> hosts;
  std::optional<int64_t> budget;
  std::vector<Mirror> mirrors;
  Mirror main;
};
void Describe(configfile::Fields<Document>& f) {
  f.Name("config");
  f.Field("name", &Document::name);
  f.Field("workers", &Document::workers);
  f.Field("port", &Document::port);
  f.Field("big", &Document::big);
  f.Field("size", &Document::size);
  f.Field("ratio", &Document::ratio);
  f.Field("verbose", &Document::verbose);
  f.Field("hosts", &Document::hosts);
  f.Field("budget", &Document::budget);
  f.Field("mirrors", &Document::mirrors);
  f.Field("main", &Document::main);
}

}  // namespace

OSTREL_FUZZ_TARGET(yaml, data, size) {
  Document doc;
  // The problems are not compared with anything, so a refused input passes too. The target looks
  // for crashes in decoding and in joining the messages.
  auto problems = configfile::DecodeData("fuzz.yaml", fuzz::Text(data, size), doc);
  (void)configfile::Join(problems);
}
