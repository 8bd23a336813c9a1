// Charts are not drawn in this build yet: documents with charts fail in the page and slide
// formats with a plain error and render in the others.
#include "document/chart_picture.h"

namespace ostrel::document {

base::Result<std::shared_ptr<const Picture>> ChartPng(const agent::Chart&, Color) {
  return base::Fail("document: charts cannot be drawn in this build");
}

}  // namespace ostrel::document
