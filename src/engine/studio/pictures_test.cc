/*
 * Tests picture downloads against a local file server that stands in for the cloud's gateway.
 * SetUp builds a real cloud client on the server's origin; each test puts files on the server,
 * reads them by URL and compares the bytes, types, order or errors that come back.
 */
#include "engine/studio/pictures.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/log.h"
#include "cloud/transfer.h"
#include "cloud/v2_fixture_test.h"
#include "engine/studio/file_server_test.h"

namespace ostrel::engine::studio {
namespace {

class PicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gateway is the API's own origin, as the cloud serves it.
    auto c = cloud::New(cloud::Options{
        .api = files_.origin(), .credentials = std::make_shared<cloud::testing::FixedToken>()});
    ASSERT_TRUE(c) << c.error().Message();
    // The client is held in an optional because it can be built only here, once the server's
    // origin is known.
    cloud_.emplace(std::move(*c));
  }

  testing::FileServer files_;
  std::optional<cloud::Client> cloud_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(PicturesTest, EachFormatIsTypedAsFileSeesIt) {
  std::vector<std::string> names = {"a.png", "b.jpg", "c.gif", "d.webp"};
  std::vector<ThumbnailSource> sources;
  for (const auto& name : names) {
    files_.Draw(name);
    // The name doubles as the file id.
    sources.push_back({.file_id = name, .address = files_.url(name)});
  }
  auto thumbs = ReadThumbnails(ctx_, *cloud_, sources);
  ASSERT_EQ(thumbs.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(thumbs[i]);
    EXPECT_EQ(thumbs[i]->type, files_.FileType(names[i]));
    EXPECT_EQ(thumbs[i]->bytes, testing::ReadAll(files_.path(names[i])));
  }
}

TEST_F(PicturesTest, TheLimitPassesAndOneByteMoreFailsAlone) {
  // The limit is inclusive: 10,000,000 bytes pass and 10,000,001 fail. The small file after the
  // failing one shows that the others are still read.
  files_.Padded("exact", kMaxThumbnailBytes);
  files_.Padded("over", kMaxThumbnailBytes + 1);
  files_.Draw("small.png");
  // The capture must exist before the read, or the warning would be missed.
  base::LogCapture log;
  auto thumbs = ReadThumbnails(ctx_, *cloud_,
                               {{"f-exact", files_.url("exact")},
                                {"f-over", files_.url("over")},
                                {"f-small", files_.url("small.png")}});
  ASSERT_EQ(thumbs.size(), 3u);
  ASSERT_TRUE(thumbs[0]);
  EXPECT_EQ(thumbs[0]->bytes.size(), kMaxThumbnailBytes);
  EXPECT_EQ(thumbs[0]->type, "image/png");
  EXPECT_FALSE(thumbs[1]);
  EXPECT_TRUE(thumbs[2]);
  std::vector<base::LogRecord> warned;
  // Other log lines may be captured too, so only the thumbnail warning is counted.
  for (auto& r : log.records()) {
    if (r.msg == "dataset file thumbnail not read") warned.push_back(r);
  }
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_TRUE(warned[0].Field("file"));
  EXPECT_EQ(*warned[0].Field("file"), "f-over");
  ASSERT_TRUE(warned[0].Field("error"));
  EXPECT_EQ(*warned[0].Field("error"), base::Error(cloud::kErrFileTooLarge).Message());
}

TEST_F(PicturesTest, ARedirectIsNotFollowed) {
  // The server answers a folder named without its slash with a redirect to the slashed name.
  files_.Folder("moved");
  files_.Draw("moved/index.html");
  // The slashed address is read first, to show that the content can be reached and that the
  // failure below comes from the redirect alone.
  auto direct = ReadPicture(ctx_, *cloud_, files_.url("moved/"), kMaxThumbnailBytes);
  ASSERT_TRUE(direct) << direct.error().Message();
  auto moved = ReadPicture(ctx_, *cloud_, files_.url("moved"), kMaxThumbnailBytes);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), "the file gateway answered with HTTP status 301");
}

TEST_F(PicturesTest, ManyFilesKeepTheirPlacesAndAMissingOneIsLeftOut) {
  std::vector<ThumbnailSource> sources;
  // Twenty files are more than the 8 read at once, so tasks have to wait for a free place. Sizes
  // from 1000 to 1019 bytes differ for each file, so a picture in the wrong entry would show.
  for (int i = 0; i < 20; ++i) {
    std::string name = std::to_string(i) + ".png";
    files_.Padded(name, 1000 + i);
    sources.push_back({.file_id = name, .address = files_.url(name)});
  }
  // The missing file comes last, at index 20, and must still have an entry, an empty one.
  sources.push_back({.file_id = "gone", .address = files_.url("gone.png")});
  auto thumbs = ReadThumbnails(ctx_, *cloud_, sources);
  ASSERT_EQ(thumbs.size(), 21u);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(thumbs[i]) << i;
    EXPECT_EQ(thumbs[i]->bytes.size(), 1000u + i);
  }
  EXPECT_FALSE(thumbs[20]);
}

}  // namespace
}  // namespace ostrel::engine::studio
