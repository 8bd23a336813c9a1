/*
 * Composites polygons and glyph masks onto a premultiplied pixel buffer and encodes it as PNG. A
 * polygon is shifted into its bounding box, cut to the canvas, and its edges go into an
 * Accumulator; the running sum over each row becomes the coverage that Blend applies. Png turns
 * the pixels into straight alpha and passes row pointers to libpng, whose errors come back by
 * longjmp.
 */
#include "document/raster.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>

namespace ostrel::document {

namespace {

// Signed area and cover of every edge, per cell; a running sum along a row gives the winding
// coverage of each pixel exactly (the accumulation method of area rasterisers).
class Accumulator {
 public:
  // Each row has two spare cells: an edge at x = width writes to cells width and width + 1.
  Accumulator(int width, int height)
      : width_(width), height_(height), stride_(width + 2), cells_(size_t(stride_) * height) {}

  // Adds the edge from p to q, with x already inside [0, width].
  void Edge(Point p, Point q) {
    // A horizontal edge adds no winding, and leaving here keeps the slope below from dividing by
    // zero.
    if (p.y == q.y) return;
    double dir = 1;
    if (p.y > q.y) {
      std::swap(p, q);
      // Edges are walked downwards and the sign keeps their direction, so the left and right sides
      // of a shape cancel in the running sum beyond it.
      dir = -1;
    }
    double dxdy = (q.x - p.x) / (q.y - p.y);
    int row_first = std::max(0, int(std::floor(p.y)));
    int row_end = std::min(height_, int(std::ceil(q.y)));
    // An edge that starts above row 0 is entered where it crosses the top: from y = -3, x moves on
    // by 3 * dxdy.
    double x = p.x + (std::max(p.y, double(row_first)) - p.y) * dxdy;
    for (int row = row_first; row < row_end; ++row) {
      double dy = std::min(double(row + 1), q.y) - std::max(double(row), p.y);
      if (dy <= 0) continue;
      double x_next = x + dxdy * dy;
      double d = dy * dir;
      double x0 = std::min(x, x_next), x1 = std::max(x, x_next);
      x0 = std::clamp(x0, 0.0, double(width_));
      x1 = std::clamp(x1, 0.0, double(width_));
      double* line = &cells_[size_t(row) * stride_];
      double x0_floor = std::floor(x0);
      int x0i = int(x0_floor);
      double x1_ceil = std::ceil(x1);
      int x1i = int(x1_ceil);
      // The edge stays within one cell column. A full-height vertical edge at x = 1.5 gives xmf =
      // 0.5 and adds 0.5 to cells 1 and 2, so the sums are 0.5 at pixel 1 and 1 from pixel 2 on.
      if (x1i <= x0i + 1) {
        double xmf = 0.5 * (x0 + x1) - x0_floor;
        line[x0i] += d - d * xmf;
        line[x0i + 1] += d * xmf;
      } else {
        // The edge crosses several columns, and its shares add up to d. From x = 0 to 3 with d =
        // 1, s is 1/3 and the cells get 1/6, 1/3, 1/3 and 1/6, which sum to 1/6, 1/2, 5/6 and 1.
        double s = 1 / (x1 - x0);
        double x0f = x0 - x0_floor;
        double a0 = 0.5 * s * (1 - x0f) * (1 - x0f);
        double x1f = x1 - x1_ceil + 1;
        double am = 0.5 * s * x1f * x1f;
        line[x0i] += d * a0;
        if (x1i == x0i + 2) {
          line[x0i + 1] += d * (1 - a0 - am);
        } else {
          double a1 = s * (1.5 - x0f);
          line[x0i + 1] += d * (a1 - a0);
          for (int xi = x0i + 2; xi < x1i - 1; ++xi) line[xi] += d * s;
          double a2 = a1 + (x1i - x0i - 3) * s;
          line[x1i - 1] += d * (1 - a2 - am);
        }
        line[x1i] += d * am;
      }
      x = x_next;
    }
  }

  // Cuts the edge at x = 0 and x = width so that the parts outside become vertical edges on
  // the border, which cover the same pixels inside as the original did.
  void ClippedEdge(Point p, Point q) {
    // Clamping an uncut edge would change its slope inside. With width 4, the edge from (-2, 0) to
    // (2, 4) is cut at (0, 2): the first half becomes vertical at x = 0 and the second keeps its
    // slope.
    double cuts[2] = {0, double(width_)};
    Point from = p;
    double ts[2];
    int n = 0;
    if (p.x != q.x) {
      for (double c : cuts) {
        double t = (c - p.x) / (q.x - p.x);
        if (t > 0 && t < 1) ts[n++] = t;
      }
    }
    // An edge running right to left meets x = width first, so the cuts are put in order along the
    // edge.
    if (n == 2 && ts[0] > ts[1]) std::swap(ts[0], ts[1]);
    for (int i = 0; i < n; ++i) {
      Point to{p.x + (q.x - p.x) * ts[i], p.y + (q.y - p.y) * ts[i]};
      Clamped(from, to);
      from = to;
    }
    Clamped(from, q);
  }

  // The cells of one row; their running sum is each pixel's coverage.
  const double* cells(int row) const { return &cells_[size_t(row) * stride_]; }

 private:
  void Clamped(Point p, Point q) {
    // Moves outside pieces onto the border and also catches cut points that rounding left just
    // beyond it, which Edge relies on for its cell indexes.
    p.x = std::clamp(p.x, 0.0, double(width_));
    q.x = std::clamp(q.x, 0.0, double(width_));
    Edge(p, q);
  }

  int width_, height_, stride_;
  std::vector<double> cells_;
};

// One sink serves as both the write and the error pointer of libpng.
struct PngSink {
  std::string out;
  std::string error;
};

void PngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out.append(reinterpret_cast<const char*>(data), length);
}

// libpng requires that an error handler does not return, so the message is copied before the jump.
void PngError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = message;
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// The encoding itself, apart so that nothing of the caller's lives across its setjmp.
bool WritePng(PngSink* sink, int width, int height, int color_type, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, PngError, PngWarning);
  if (png == nullptr) {
    sink->error = "cannot start the encoder";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    sink->error = "cannot start the encoder";
    return false;
  }
  // An error in the calls below resumes here with the message already in the sink; only the two
  // libpng structs are left to free.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, PngWrite, nullptr);
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // One filter for every row: the adaptive choice costs more than it saves on flat pictures.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// The pixels start at zero, which is fully transparent. The size_t cast makes the product wide
// before it is multiplied.
Canvas::Canvas(int width, int height)
    : width_(width), height_(height), pixels_(size_t(width) * height * 4) {}

// The coordinates are not checked: x and y must lie on the canvas.
Rgba Canvas::At(int x, int y) const {
  const uint8_t* p = &pixels_[(size_t(y) * width_ + x) * 4];
  return Rgba{p[0], p[1], p[2], p[3]};
}

void Canvas::Fill(Rgba paint) {
  for (size_t i = 0; i < pixels_.size(); i += 4) {
    pixels_[i] = paint.r;
    pixels_[i + 1] = paint.g;
    pixels_[i + 2] = paint.b;
    pixels_[i + 3] = paint.a;
  }
}

// The paint is already premultiplied, so coverage scales all four channels alike. Opaque black at
// coverage 0.5 over 255 gives 127.5, stored as 128.
void Canvas::Blend(uint8_t* px, double coverage, Rgba paint) {
  double keep = 1 - paint.a / 255.0 * coverage;
  const uint8_t src[4] = {paint.r, paint.g, paint.b, paint.a};
  for (int c = 0; c < 4; ++c) {
    double v = src[c] * coverage + px[c] * keep;
    px[c] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
  }
}

void Canvas::Polygon(std::span<const Point> points, Rgba paint) {
  if (points.size() < 3) return;
  double min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
  for (const Point& p : points) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  int left = std::max(0, int(std::floor(min_x)));
  int top = std::max(0, int(std::floor(min_y)));
  int right = std::min(width_, int(std::ceil(max_x)));
  int bottom = std::min(height_, int(std::ceil(max_y)));
  // A polygon wholly off the canvas ends here, so the accumulator has at least one row and column.
  if (left >= right || top >= bottom) return;
  int w = right - left, h = bottom - top;
  Accumulator acc(w, h);
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    // The last point joins the first, which closes the path.
    const Point& q = points[(i + 1) % points.size()];
    acc.ClippedEdge({p.x - left, p.y - top}, {q.x - left, q.y - top});
  }
  for (int row = 0; row < h; ++row) {
    const double* cells = acc.cells(row);
    uint8_t* px = &pixels_[(size_t(top + row) * width_ + left) * 4];
    double sum = 0;
    for (int x = 0; x < w; ++x, px += 4) {
      sum += cells[x];
      // The sum is negative for one drawing direction, hence the absolute value; a square wound
      // twice sums to 2 and is cut to 1.
      double coverage = std::min(1.0, std::fabs(sum));
      // The threshold keeps rounding residue of cancelled edges from touching pixels.
      if (coverage > 1e-9) Blend(px, coverage, paint);
    }
  }
}

void Canvas::Mask(const uint8_t* mask, int mask_width, int mask_height, int pitch, int left,
                  int top, Rgba paint) {
  // Rows are pitch bytes apart, which may differ from the mask's width. Parts that hang over the
  // canvas border are skipped pixel by pixel.
  for (int row = 0; row < mask_height; ++row) {
    int y = top + row;
    if (y < 0 || y >= height_) continue;
    for (int col = 0; col < mask_width; ++col) {
      int x = left + col;
      if (x < 0 || x >= width_) continue;
      uint8_t m = mask[row * pitch + col];
      if (m) Blend(&pixels_[(size_t(y) * width_ + x) * 4], m / 255.0, paint);
    }
  }
}

base::Result<std::string> Canvas::Png() const {
  bool opaque = true;
  for (size_t i = 3; i < pixels_.size() && opaque; i += 4) opaque = pixels_[i] == 255;
  int channels = opaque ? 3 : 4;
  std::vector<uint8_t> rows(size_t(width_) * height_ * channels);
  for (size_t i = 0, o = 0; i < pixels_.size(); i += 4, o += channels) {
    uint8_t a = pixels_[i + 3];
    for (int c = 0; c < 3; ++c) {
      uint8_t v = pixels_[i + c];
      // Undoes the premultiplication with rounding: 64 at alpha 128 becomes (16320 + 64) / 128 =
      // 128. Alpha 0 has no colour to recover and would divide by zero.
      rows[o + c] = opaque || a == 0 ? (opaque ? v : 0) : uint8_t((v * 255 + a / 2) / a);
    }
    if (!opaque) rows[o + 3] = a;
  }
  // These point into rows, which must stay alive and unresized until WritePng returns.
  std::vector<png_bytep> row_pointers(height_);
  for (int y = 0; y < height_; ++y) row_pointers[y] = &rows[size_t(y) * width_ * channels];

  PngSink sink;
  if (!WritePng(&sink, width_, height_, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
                row_pointers.data())) {
    return base::Fail("png: " + sink.error);
  }
  return std::move(sink.out);
}

}  // namespace ostrel::document
