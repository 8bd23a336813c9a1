/*
 * Runs StorePicture and DecodePicture on files that Pillow writes and has Pillow read stored
 * results back, so a separate implementation judges them. The suite's setup fills one shared
 * temporary folder with fixtures and scripts, which the tests then read. They check the size, mode
 * and compression of the output, the exact refusals for damaged or oversized input, and that
 * parallel calls give equal bytes. Python at /usr/bin/python3 with Pillow must be present.
 */
#include "document/pictures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "document/fixtures_test.h"
#include "document/refusal.h"
#include "index/test_util_test.h"

namespace ostrel::document {
namespace {

namespace sh = index::testing;

// Pictures made by Pillow; each fixture's name says its format, size and mode.
constexpr std::string_view kMake = R"(import sys, struct, zlib
from PIL import Image
d = sys.argv[1]
def grad(mode, w, h):
    im = Image.new('RGB', (w, h))
    im.putdata([((x * 7) % 256, (y * 3) % 256, (x + y) % 256) for y in range(h) for x in range(w)])
    return im.convert(mode)
grad('RGB', 3200, 800).save(d + '/wide.png')
grad('RGB', 1000, 1).save(d + '/line.png')
grad('P', 300, 200).save(d + '/palette.png')
grad('L', 300, 200).save(d + '/gray.jpg', quality=95)
grad('RGB', 4000, 3000).save(d + '/big.jpg', quality=95)
grad('RGB', 640, 480).save(d + '/small.jpg', quality=95)
Image.new('RGBA', (3000, 500), (255, 0, 0, 128)).save(d + '/alpha.png')
Image.new('LA', (40, 20), (200, 100)).save(d + '/gray-alpha.png')
Image.new('I;16', (40, 20), 40000).save(d + '/sixteen.png')
Image.new('RGB', (2000, 10), (9, 8, 7)).save(d + '/progressive.jpg', progressive=True)
grad('RGB', 16, 16).save(d + '/q85.jpg', quality=85)
)";

// Pillow's reading of a stored picture: format, size, mode, the first pixel, and for JPEG
// whether its quantization tables are those of quality 85, for PNG the zlib level bits.
constexpr std::string_view kRead = R"(import sys, io, zlib
from PIL import Image
im = Image.open(sys.argv[1])
extra = ''
if im.format == 'JPEG':
    extra = str(im.quantization == Image.open(sys.argv[2]).quantization)
else:
    data = open(sys.argv[1], 'rb').read()
    extra = 'level %d' % (data[data.index(b'IDAT') + 5] >> 6)
im.load()
print(im.format, im.size[0], im.size[1], im.mode, im.getpixel((0, 0)), extra)
)";

class PicturesTest : public testing::Test {
 protected:
  // Runs once for the suite, as the tests leave the fixtures unchanged. Python's error text is
  // sent to the output so that a failed assertion shows it.
  static void SetUpTestSuite() {
    dir_ = new sh::TempDir();
    sh::WriteFile(*dir_ / "make.py", std::string(kMake));
    sh::WriteFile(*dir_ / "read.py", std::string(kRead));
    auto r = sh::Run("/usr/bin/python3 " + *dir_ / "make.py" + " " + dir_->path() + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string File(const std::string& name) { return fixtures::ReadFile(*dir_ / name); }

  // Pillow's line for stored bytes.
  static std::string Pillow(const std::string& bytes) {
    // Each call overwrites the same file. q85.jpg is the reference whose quantization tables
    // read.py compares with those of a JPEG.
    sh::WriteFile(*dir_ / "stored", bytes);
    auto r = sh::Run("/usr/bin/python3 " + *dir_ / "read.py" + " " + *dir_ / "stored" + " " +
                     *dir_ / "q85.jpg" + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }

  static sh::TempDir* dir_;
};

sh::TempDir* PicturesTest::dir_ = nullptr;

TEST_F(PicturesTest, StoresScaledAndReencoded) {
  struct Case {
    std::string file, pillow;
  };
  // Each text is the start of Pillow's line. 3200 x 800 halves to 1600 x 400, 3000 x 500 gives
  // height 266 from 266.67, and 2000 x 10 gives 1600 x 8; pictures within 1600 keep their size.
  // The level is the top two bits of the second zlib byte, where 3 marks the strongest
  // compression.
  const std::vector<Case> cases = {
      {"wide.png", "PNG 1600 400 RGB (4, 2, 1) level 3\n"},
      {"line.png", "PNG 1000 1 RGB (0, 0, 0) level 3\n"},
      {"palette.png", "PNG 300 200 RGB"},
      {"alpha.png", "PNG 1600 266 RGBA (255, 0, 0, 128) level 3\n"},
      {"gray-alpha.png", "PNG 40 20 RGBA (200, 200, 200, 100) level 3\n"},
      {"sixteen.png", "PNG 40 20 RGB"},
      {"progressive.jpg", "JPEG 1600 8 RGB"},
      {"big.jpg", "JPEG 1600 1200 RGB"},
      {"small.jpg", "JPEG 640 480 RGB"},
      {"gray.jpg", "JPEG 300 200 RGB"},
  };
  for (const Case& c : cases) {
    auto stored = StorePicture(base::Context::Background(), File(c.file));
    ASSERT_TRUE(stored.has_value()) << c.file << ": " << stored.error().Message();
    std::string seen = Pillow(*stored);
    EXPECT_THAT(seen, testing::StartsWith(c.pillow)) << c.file;
    // True at the end of the line means the tables equal those of q85.jpg, even for sources saved
    // at quality 95.
    if (c.file.ends_with(".jpg")) {
      EXPECT_THAT(seen, testing::EndsWith(" True\n")) << c.file;
    }

    auto picture = DecodePicture(*stored);
    ASSERT_TRUE(picture.has_value());
    // Stored bytes must be readable by DecodePicture in turn, in the format that came in and with
    // the data unchanged.
    EXPECT_EQ(picture->jpeg, c.file.ends_with(".jpg"));
    EXPECT_EQ(picture->data, *stored);
  }
  auto wide = DecodePicture(*StorePicture(base::Context::Background(), File("wide.png")));
  EXPECT_EQ(wide->width, 1600);
  EXPECT_EQ(wide->height, 400);

  // Pillow's bicubic filter is the same Catmull-Rom kernel: the pictures differ by rounding.
  sh::WriteFile(*dir_ / "stored", wide->data);
  // Prints the largest grey-level difference, then the mean over the 1600 * 400 = 640000 pixels.
  sh::WriteFile(*dir_ / "compare.py", R"(import sys
from PIL import Image, ImageChops
d = sys.argv[1]
ours = Image.open(d + '/stored').convert('RGB')
theirs = Image.open(d + '/wide.png').resize((1600, 400), Image.BICUBIC)
diff = ImageChops.difference(ours, theirs)
hist = diff.convert('L').histogram()
print(max(i for i, n in enumerate(hist) if n), sum(i * n for i, n in enumerate(hist)) / 640000)
)");
  auto r = sh::Run("/usr/bin/python3 " + *dir_ / "compare.py" + " " + dir_->path() + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream in(r.out);
  double max_diff = 0, mean_diff = 0;
  in >> max_diff >> mean_diff;
  EXPECT_LE(max_diff, 3) << r.out;
  EXPECT_LT(mean_diff, 0.5) << r.out;
}

// A PNG with its header's size replaced (and the header's checksum made right again).
std::string WithPngSize(std::string png, uint32_t w, uint32_t h) {
  // The width is at bytes 16 to 19 and the height at 20 to 23, after the 8-byte signature and the
  // chunk's 4-byte length and 4-byte type. Both are big-endian: 8000 becomes 00 00 1F 40.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  // The CRC covers the chunk type and data: bytes 12 to 29.
  uint32_t crc = 0xFFFFFFFF;
  // Stops before byte 29, where the checksum itself starts. libpng verifies it, so a stale one
  // would fail the header read and the size limit would never be reached.
  for (int i = 12; i < 29; ++i) {
    crc ^= static_cast<uint8_t>(png[i]);
    // The mask is all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  crc ^= 0xFFFFFFFF;
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return png;
}

// A JPEG with the size of its frame header replaced.
std::string WithJpegSize(std::string jpeg, uint16_t w, uint16_t h) {
  // FF C0 marks a baseline frame header. Two length bytes and a precision byte follow, then the
  // height before the width, hence offsets 5 to 8.
  size_t sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) return jpeg;
  jpeg[sof + 5] = static_cast<char>(h >> 8);
  jpeg[sof + 6] = static_cast<char>(h);
  jpeg[sof + 7] = static_cast<char>(w >> 8);
  jpeg[sof + 8] = static_cast<char>(w);
  return jpeg;
}

TEST_F(PicturesTest, RefusesWhatIsNoGoodPicture) {
  std::string png = File("palette.png");
  std::string jpeg = File("small.jpg");
  // Spelled out here, so a change of wording in pictures.cc fails the test.
  const std::string kNot = "a picture must be a PNG or JPEG file";
  const std::string kPixels = "a picture can have at most 40 million pixels";
  struct Case {
    std::string name, bytes, message;
  };
  // The message shows how far each input gets. Wrong signatures and cut headers fail in Header,
  // intact headers claiming 48 million pixels fail the limit, and the last three pass both and
  // fail while decoding. The one claiming 400 rows has data for 200.
  const std::vector<Case> cases = {
      {"gif", "GIF89a\x01\x00\x01\x00", kNot},
      {"empty", "", kNot},
      {"png signature only", png.substr(0, 8), kNot},
      {"png header cut", png.substr(0, 20), kNot},
      {"png of 8000x6000", WithPngSize(png, 8000, 6000), kPixels},
      {"png of 0x10", WithPngSize(png, 0, 10), kNot},
      {"jpeg of 8000x6000", WithJpegSize(jpeg, 8000, 6000), kPixels},
      {"jpeg start of image only", jpeg.substr(0, 2), kNot},
      {"jpeg cut before its frame header", jpeg.substr(0, jpeg.find("\xFF\xC0")), kNot},
      {"png cut in its pixels", png.substr(0, png.size() / 2),
       "a picture could not be read: unexpected end of file"},
      {"png claiming more rows", WithPngSize(png, 300, 400),
       "a picture could not be read: Not enough image data"},
      {"jpeg cut in its pixels", jpeg.substr(0, jpeg.size() / 2),
       "a picture could not be read: Premature end of JPEG file"},
  };
  for (const Case& c : cases) {
    auto stored = StorePicture(base::Context::Background(), c.bytes);
    ASSERT_FALSE(stored.has_value()) << c.name;
    EXPECT_EQ(RefusalCode(stored.error()), "bad_image") << c.name;
    EXPECT_EQ(stored.error().Message(), c.message) << c.name;
  }
  EXPECT_EQ(DecodePicture("GIF89a").error().Message(), kNot);
  // Twenty bytes hold the signature and the width but not the height, so the format test passes
  // and libpng's header read fails.
  EXPECT_EQ(RefusalCode(DecodePicture(png.substr(0, 20)).error()), "bad_image");
}

TEST_F(PicturesTest, ParallelStoresMatchOneAlone) {
  std::string big = File("big.jpg");
  std::string alone = *StorePicture(base::Context::Background(), big);
  std::vector<std::future<base::Result<std::string>>> runs;
  // Each call needs 55,680,000 bytes of the 320,000,000 budget, so at most five fit at once and
  // the rest have to wait; the results must not depend on that.
  for (int i = 0; i < 8; ++i) {
    // The lambda refers to `big`, which is declared before `runs`. Destroying a future from
    // std::async waits for its thread, so a failed assertion that returns early leaves no thread
    // reading a destroyed string.
    runs.push_back(std::async(std::launch::async,
                              [&] { return StorePicture(base::Context::Background(), big); }));
  }
  for (auto& r : runs) {
    auto stored = r.get();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, alone);
  }
}

}  // namespace
}  // namespace ostrel::document
