// PdfImage: a picture as a PDF image: a JPEG kept whole as DCT data, a PNG decoded to RGB
// (Flate) with its alpha as a soft mask.
//
//   auto image = PdfImage::Read(picture);  // the bad_image refusal when it cannot be read
//   for (std::string& obj : image->Objects(7)) out += obj;
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "document/picture.h"

namespace ostrel::document {

class PdfImage {
 public:
  static base::Result<PdfImage> Read(const Picture& picture);

  // The image object as `first`, its soft mask (when it has one) as `first` + 1.
  std::vector<std::string> Objects(int first) const;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  PdfImage() = default;

  int width_ = 0, height_ = 0;
  std::string color_space;  // "DeviceRGB", "DeviceGray", "DeviceCMYK"
  std::string decode;       // a /Decode array when the data is inverted
  std::string data;         // DCT data, or the samples to compress
  bool dct = false;
  std::optional<std::string> alpha;  // one sample per pixel
};

}  // namespace ostrel::document
