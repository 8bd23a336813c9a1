/*
 * Reads a picture's bytes into a PdfImage and writes that as one or two PDF objects. Read takes a
 * JPEG's size and colour space from its header and keeps the file's bytes, while a PNG is decoded
 * in full and its alpha split off. The dct flag records which of the two `data` holds, and Objects
 * picks the stream filter by it. Both libraries' failures end in the same refusal made by
 * Unreadable.
 */
#include "document/pdf_image.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <csetjmp>

#include "document/pdf_syntax.h"
#include "document/refusal.h"

namespace ostrel::document {

namespace {

base::Error Unreadable(std::string_view why) {
  return base::Error(kBadImage, "a picture could not be read: " + std::string(why));
}

// mgr must stay the first member: libjpeg hands back only a pointer to it, which JpegFail casts to
// the whole struct.
struct JpegErrors {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that its error handler does not return, so this jumps back into Read, leaving
// the text in the struct there.
void JpegFail(j_common_ptr info) {
  auto* e = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, e->message);
  longjmp(e->jump, 1);
}

}  // namespace

base::Result<PdfImage> PdfImage::Read(const Picture& picture) {
  PdfImage image;
  if (picture.jpeg) {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = JpegFail;
    // Set before the first libjpeg call that can fail, since creating the decompressor may itself
    // end here. `info` starts zeroed, so destroying it works even then.
    if (setjmp(errors.jump)) {
      jpeg_destroy_decompress(&info);
      return base::Fail(Unreadable(errors.message));
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(picture.data.data()),
                 static_cast<unsigned long>(picture.data.size()));
    // Only the header is parsed; the size, the component count and the Adobe marker are all that
    // is needed, as the pixels are not decoded.
    jpeg_read_header(&info, TRUE);
    image.width_ = int(info.image_width);
    image.height_ = int(info.image_height);
    int components = info.num_components;
    bool adobe = info.saw_Adobe_marker;
    jpeg_destroy_decompress(&info);
    if (components == 1) {
      image.color_space = "DeviceGray";
    } else if (components == 3) {
      image.color_space = "DeviceRGB";
    } else if (components == 4) {
      image.color_space = "DeviceCMYK";
      // Adobe's CMYK JPEGs store inverted samples.
      if (adobe) image.decode = "[1 0 1 0 1 0 1 0]";
    } else {
      return base::Fail(Unreadable("a JPEG of " + std::to_string(components) + " components"));
    }
    image.dct = true;
    image.data = picture.data;
    return image;
  }

  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, picture.data.data(), picture.data.size())) {
    std::string why = png.message;
    png_image_free(&png);
    return base::Fail(Unreadable(why));
  }
  bool has_alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Asks libpng to convert whatever the file holds, palette and grey included, to 8-bit RGB or
  // RGBA. PNG_IMAGE_SIZE depends on this format, so it must be set before the buffer is sized: 200
  // x 100 pixels take 60000 bytes, or 80000 with alpha.
  png.format = has_alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  size_t channels = has_alpha ? 4 : 3;
  std::string samples(PNG_IMAGE_SIZE(png), '\0');
  if (!png_image_finish_read(&png, nullptr, samples.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return base::Fail(Unreadable(why));
  }
  image.width_ = int(png.width);
  image.height_ = int(png.height);
  image.color_space = "DeviceRGB";
  if (!has_alpha) {
    image.data = std::move(samples);
    return image;
  }
  // Widened first, so that the product is not computed in 32 bits.
  size_t pixels = size_t(png.width) * png.height;
  image.data.resize(pixels * 3);
  image.alpha.emplace(pixels, '\0');
  // Splits RGBA into colour and mask: pixel 1 has its colour in samples 4 to 6, which go to data 3
  // to 5, and its alpha in sample 7, which goes to alpha 1.
  for (size_t i = 0; i < pixels; ++i) {
    image.data[3 * i] = samples[channels * i];
    image.data[3 * i + 1] = samples[channels * i + 1];
    image.data[3 * i + 2] = samples[channels * i + 2];
    (*image.alpha)[i] = samples[channels * i + 3];
  }
  return image;
}

// A picture with alpha takes two object numbers, so the caller must number what follows by the
// count returned.
std::vector<std::string> PdfImage::Objects(int first) const {
  std::string size = "/Width " + std::to_string(width_) + " /Height " + std::to_string(height_);
  std::string dict = "/Type /XObject /Subtype /Image " + size + " /ColorSpace /" + color_space +
                     " /BitsPerComponent 8";
  if (!decode.empty()) dict += " /Decode " + decode;
  if (alpha) dict += " /SMask " + std::to_string(first + 1) + " 0 R";
  std::vector<std::string> out;
  // DCT data is already compressed and goes out as it is, with its filter named.
  out.push_back(dct ? PdfRawStream(first, dict, data, "DCTDecode") : PdfStream(first, dict, data));
  if (alpha) {
    out.push_back(PdfStream(
        first + 1,
        "/Type /XObject /Subtype /Image " + size + " /ColorSpace /DeviceGray /BitsPerComponent 8",
        *alpha));
  }
  return out;
}

}  // namespace ostrel::document
