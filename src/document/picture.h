// A picture ready to be placed by a writer: the stored PNG or JPEG bytes and their size in
// pixels. Preparation decodes each picture of a document into one; writers place its bytes as
// they are.
//
//   auto [w, h] = picture.Fitted(1778000, 355600);
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ostrel::document {

struct Picture {
  std::string data;   // the file as stored in the document
  bool jpeg = false;  // else PNG
  int width = 1;      // pixels, at least 1
  int height = 1;

  // "jpeg" or "png".
  std::string_view Extension() const { return jpeg ? "jpeg" : "png"; }
  // Height divided by width.
  double Ratio() const { return static_cast<double>(height) / width; }
  // The largest size of this ratio in a box of max_width by max_height (in the caller's unit).
  std::pair<double, double> Fitted(double max_width, double max_height) const {
    double w = max_width;
    double h = w * Ratio();
    if (h > max_height) {
      h = max_height;
      w = max_height / Ratio();
    }
    return {w, h};
  }
};

}  // namespace ostrel::document
