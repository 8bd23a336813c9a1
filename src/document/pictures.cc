/*
 * Checks, shrinks and re-encodes picture files with libpng, libjpeg and stb. Header finds format
 * and size; DecodePicture stops there and keeps the bytes, while StorePicture goes on to check the
 * pixel count, reserve memory, decode to RGBA, resample if a side is too long and encode in the
 * format that came in. ReadPng and ReadJpeg serve both steps, decoding pixels only when given a
 * buffer, which must be sized from an earlier header read. Both libraries report errors by a long
 * jump back into the function that called them, which frees their state and returns a failure.
 */
#include "document/pictures.h"

#include <jpeglib.h>
#include <png.h>
#include <stb_image_resize.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "base/semaphore.h"
#include "document/refusal.h"

namespace ostrel::document {
namespace {

constexpr std::string_view kNotAPicture = "a picture must be a PNG or JPEG file";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Decoded pictures of 40 million pixels take 160 MB each: at most two of that size are held
// at once, whatever the number of turns storing pictures.
constexpr int64_t kDecodeBudget = 2 * kMaxPicturePixels * 4;

// One semaphore for the process, built on first use, so that concurrent StorePicture calls draw on
// the same byte budget.
base::Semaphore& DecodeMemory() {
  static base::Semaphore memory(kDecodeBudget);
  return memory;
}

bool IsPng(std::string_view b) { return b.starts_with(kPngSignature); }
bool IsJpeg(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF"; }

// An RGBA picture, four bytes a pixel.
struct Pixels {
  int width = 0, height = 0;
  // Rows have no padding: the readers, the resampler and the encoders step by width * 4, so this
  // must hold width * height * 4 bytes.
  std::vector<uint8_t> rgba;
};

// ---- PNG ----

struct PngSource {
  std::string_view data;
  size_t at = 0;
  char error[200] = {};
};

void PngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->data.size() - src->at < n) png_error(png, "unexpected end of file");
  std::memcpy(out, src->data.data() + src->at, n);
  src->at += n;
}

// libpng requires that its error handler does not return. The message is saved first, because the
// jump itself carries none.
void PngError(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->error, sizeof src->error, "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Reads the header, and the pixels into `out` when it is given. False with src.error set when
// libpng fails.
bool ReadPng(PngSource& src, int* width, int* height, Pixels* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // Declared ahead of setjmp, so the error jump does not skip its destructor.
  std::vector<png_bytep> rows;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, PngRead);
  // By default libpng refuses sides over a million pixels. Raising that to the format's own
  // maximum leaves the decision to StorePicture, whose refusal names the pixel limit.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  *width = static_cast<int>(png_get_image_width(png, info));
  *height = static_cast<int>(png_get_image_height(png, info));
  if (out) {
    // Brings each kind of PNG to 8-bit RGBA: palettes and low-depth grey expand, 16-bit samples
    // keep their high byte (40000 becomes 156), grey is tripled, and a missing alpha becomes 0xFF.
    // These calls must precede png_read_update_info, or the rows would not be four bytes a pixel.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    size_t stride = static_cast<size_t>(*width) * 4;
    rows.resize(static_cast<size_t>(*height));
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = out->rgba.data() + y * stride;
    png_read_image(png, rows.data());
    // Reads on to the end chunk, so a file cut after its last row fails too.
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// Passed because libpng's default flush would treat the io pointer, here a string, as a C FILE.
void PngFlush(png_structp) {}

base::Result<std::string> EncodePng(const Pixels& p) {
  bool all_opaque = true;
  for (size_t i = 3; i < p.rgba.size() && all_opaque; i += 4) all_opaque = p.rgba[i] == 0xFF;
  // Read again after libpng's error jump, so kept in memory.
  const volatile bool opaque = all_opaque;
  std::string out;
  PngSource errors;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, PngError, PngWarning);
  if (!png) return base::Fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(static_cast<size_t>(p.height));
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Fail(std::string("png: ") + errors.error);
  }
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, p.width, p.height, 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // On writing, libpng takes row transformations such as the filler below only after this call.
  png_write_info(png, info);
  // An opaque picture is written without its alpha bytes.
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
  size_t stride = static_cast<size_t>(p.width) * 4;
  for (size_t y = 0; y < rows.size(); ++y) {
    rows[y] = const_cast<png_bytep>(p.rgba.data() + y * stride);
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---- JPEG ----

struct JpegErrors {
  // Must stay the first member: libjpeg hands back a pointer to it, which JpegFail casts to the
  // whole struct to reach `jump` and `error`.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char error[JMSG_LENGTH_MAX] = {};
};

void JpegFail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->error);
  std::longjmp(e->jump, 1);
}

// Warnings are corrupt data (a truncated file among them): they fail the picture rather than
// leave grey where its pixels are missing.
void JpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) JpegFail(cinfo);
}

// Without `out` this stops after the header, so damaged pixels go unnoticed. With it, out->rgba
// must already have room for the size given in this same header.
bool ReadJpeg(std::string_view data, JpegErrors& errors, int* width, int* height, Pixels* out) {
  jpeg_decompress_struct cinfo{};
  // Fills in every handler, so the two overrides must come after it. The default error_exit would
  // end the process.
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = JpegFail;
  errors.mgr.emit_message = JpegMessage;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  *width = static_cast<int>(cinfo.image_width);
  *height = static_cast<int>(cinfo.image_height);
  if (out) {
    // libjpeg does not convert CMYK to RGB, so such files are read as CMYK and converted below.
    // Both layouts take four bytes a pixel and fit the same buffer.
    bool four = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = four ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    size_t stride = static_cast<size_t>(*width) * 4;
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = out->rgba.data() + cinfo.output_scanline * stride;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    if (four) {
      // Stored inverted, as the common writers of CMYK JPEG do.
      for (size_t i = 0; i < out->rgba.size(); i += 4) {
        uint8_t* px = out->rgba.data() + i;
        // Inverted, 255 means no ink, so each colour is scaled by the black value: 200 with k =
        // 128 gives 200 * 128 / 255 = 100. k is read first because its byte becomes the alpha.
        int k = px[3];
        px[0] = static_cast<uint8_t>(px[0] * k / 255);
        px[1] = static_cast<uint8_t>(px[1] * k / 255);
        px[2] = static_cast<uint8_t>(px[2] * k / 255);
        px[3] = 0xFF;
      }
    }
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

base::Result<std::string> EncodeJpeg(const Pixels& p) {
  JpegErrors errors;
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = JpegFail;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return base::Fail(std::string("jpeg: ") + errors.error);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(p.width);
  cinfo.image_height = static_cast<JDIMENSION>(p.height);
  cinfo.input_components = 4;
  // The fourth byte is ignored on input. This must be set before jpeg_set_defaults, which picks
  // the stored colour space from it; a grey source is therefore stored in colour.
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  size_t stride = static_cast<size_t>(p.width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(p.rgba.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // `buffer` and `size` are final only after jpeg_finish_compress, and the bytes must be copied
  // before the free.
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// The format and size from the header, or nothing when it is no PNG or JPEG.
std::optional<Picture> Header(std::string_view bytes) {
  Picture p;
  int w = 0, h = 0;
  if (IsPng(bytes)) {
    PngSource src{.data = bytes};
    if (!ReadPng(src, &w, &h, nullptr)) return std::nullopt;
  } else if (IsJpeg(bytes)) {
    JpegErrors errors;
    if (!ReadJpeg(bytes, errors, &w, &h, nullptr)) return std::nullopt;
    p.jpeg = true;
  } else {
    return std::nullopt;
  }
  p.width = w;
  p.height = h;
  return p;
}

}  // namespace

base::Result<Picture> DecodePicture(std::string_view bytes) {
  std::optional<Picture> p = Header(bytes);
  // Picture's sides are at least 1, and its Ratio divides by the width. Only the header has been
  // read, so a file damaged further on is still accepted here.
  if (!p || p->width < 1 || p->height < 1) return Refuse(kBadImage, std::string(kNotAPicture));
  p->data = std::string(bytes);
  return *p;
}

base::Result<std::string> StorePicture(const base::Context& ctx, std::string_view bytes) {
  std::optional<Picture> header = Header(bytes);
  if (!header) return Refuse(kBadImage, std::string(kNotAPicture));
  int64_t w = header->width, h = header->height;
  // Judged from the header, before any pixel memory is taken. The sides are 64-bit, so even two
  // near 2^31 multiply without overflow.
  if (w < 1 || h < 1 || w * h > kMaxPicturePixels) {
    return Refuse(kBadImage, "a picture can have at most " +
                                 std::to_string(kMaxPicturePixels / 1000000) + " million pixels");
  }
  double scale = std::min(1.0, static_cast<double>(kMaxPictureSide) / std::max(w, h));
  // 3000 x 500 scales by 1600 / 3000 to 1600 x 266, the fraction cut off. A 3200 x 1 line would
  // get height 0, hence the floor of 1.
  int nw = std::max(1, static_cast<int>(w * scale));
  int nh = std::max(1, static_cast<int>(h * scale));
  // The decoded and scaled pictures exist side by side while resampling, so both count: 4000 x
  // 3000 needs 48,000,000 + 1600 * 1200 * 4 = 55,680,000 bytes.
  int64_t need = w * h * 4 + (nw == w && nh == h ? 0 : int64_t{nw} * nh * 4);

  // Taken before the buffers are allocated and kept in this variable until return, encoding
  // included. The cap keeps a request within the whole budget.
  auto hold = base::AcquireHold(ctx, DecodeMemory(), std::min(need, kDecodeBudget));
  if (!hold) return std::unexpected(hold.error());
  Pixels pixels{.width = static_cast<int>(w), .height = static_cast<int>(h)};
  pixels.rgba.resize(static_cast<size_t>(w * h * 4));
  int rw = 0, rh = 0;
  if (header->jpeg) {
    JpegErrors errors;
    if (!ReadJpeg(bytes, errors, &rw, &rh, &pixels)) {
      return Refuse(kBadImage, std::string("a picture could not be read: ") + errors.error);
    }
  } else {
    PngSource src{.data = bytes};
    if (!ReadPng(src, &rw, &rh, &pixels)) {
      return Refuse(kBadImage, std::string("a picture could not be read: ") + src.error);
    }
  }
  if (nw != w || nh != h) {
    Pixels scaled{.width = nw, .height = nh};
    scaled.rgba.resize(static_cast<size_t>(nw) * nh * 4);
    // Alpha weighting changes nothing where every pixel is opaque (a JPEG always is).
    bool opaque = header->jpeg;
    // Reaching the last alpha byte without a break proves the picture opaque: with two pixels, i =
    // 7 gives i + 4 = 11, past the 8 bytes.
    for (size_t i = 3; !opaque && i < pixels.rgba.size(); i += 4) {
      if (pixels.rgba[i] != 0xFF) break;
      if (i + 4 >= pixels.rgba.size()) opaque = true;
    }
    // 3 is the index of alpha in a pixel: colours are weighted by it, so transparent pixels do not
    // tint their visible neighbours. The linear setting filters the stored values as they are,
    // with no gamma conversion.
    if (!stbir_resize_uint8_generic(pixels.rgba.data(), pixels.width, pixels.height,
                                    pixels.width * 4, scaled.rgba.data(), nw, nh, nw * 4, 4,
                                    opaque ? STBIR_ALPHA_CHANNEL_NONE : 3, 0, STBIR_EDGE_CLAMP,
                                    STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr)) {
      // A plain failure and not a bad_image refusal, since the picture itself was decoded; the
      // encoders report theirs the same way.
      return base::Fail("picture: resampling failed");
    }
    // Releases the full-size buffer before encoding and brings the new width and height along.
    pixels = std::move(scaled);
  }
  return header->jpeg ? EncodeJpeg(pixels) : EncodePng(pixels);
}

}  // namespace ostrel::document
