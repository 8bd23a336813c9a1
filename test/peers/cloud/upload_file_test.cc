// The checked upload of a local file against a gateway read by busboy: what goes (the part, the
// name, the type, every byte and the key), what is skipped before any request, and keys that
// equal python's name-based UUIDs over the file's own status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "cloud/client.h"
#include "ingest/python_test.h"
#include "standin.h"
#include "studio/upload.h"

namespace ostrel::studio {
namespace {

namespace fs = std::filesystem;

constexpr char kDatasetID[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// The length is given because the text holds NUL bytes: without it the string would end after the
// first 8 bytes, before the chunk length and IHDR.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJpeg = "\xff\xd8\xff\xe0";

class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
};

v1::Dataset Dataset(v1::DatasetType type) {
  v1::Dataset d;
  d.set_id(kDatasetID);
  d.set_type(type);
  return d;
}

// The key python computes from the file's status as it reads it.
std::string PythonKey(const std::string& path) {
  // The path goes in through standard input, so quotes or non-ASCII letters in it never meet
  // python's string syntax. The hashed name is dataset id, path, size and modification time in
  // nanoseconds, joined by NUL bytes; for a 16-byte file the third part is the text 16.
  std::string key = ingest::testing::RunPython(
      "import os, sys, uuid\n"
      "path = sys.stdin.read()\n"
      "st = os.stat(path)\n"
      "name = '\\0'.join(['" +
          std::string(kDatasetID) +
          "', path, str(st.st_size), str(st.st_mtime_ns)])\n"
          "print(uuid.uuid5(uuid.UUID('" +
          std::string(kUploadNamespace) + "'), name), end='')\n",
      path);
  // A UUID in text form has 36 characters, so a python run that failed or printed something else
  // shows up here and not merely as a key mismatch. EXPECT is used since ASSERT cannot return from
  // a function with a value.
  EXPECT_EQ(key.size(), 36u) << key;
  return key;
}

class UploadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory carries the running test's name, so tests of this fixture do not see each
    // other's files. Whatever an earlier run left there is removed first.
    dir_ = fs::path(::testing::TempDir()) /
           ("upload_file_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto client = cloud::New(
        cloud::Options{.api = gateway_.base_url(), .credentials = std::make_shared<FixedToken>()});
    ASSERT_TRUE(client) << client.error().Message();
    // The client can only be built once the gateway's URL is known and New has succeeded, hence
    // the optional that is filled here. A failed ASSERT above keeps the test body from running
    // with it empty.
    client_.emplace(std::move(*client));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. An existing file of that name is truncated, which the key
    // test uses to change one.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  base::Result<v1::Asset> Upload(const std::string& path,
                                 v1::DatasetType type = v1::DATASET_TYPE_IMAGE) {
    return UploadFile(base::Context::Background(), *client_, Dataset(type), path);
  }

  // Declared before client_, so it is destroyed after it: the client never outlives the gateway it
  // talks to.
  peers::StandIn gateway_{"upload_peer.mjs"};
  std::optional<cloud::Client> client_;
  fs::path dir_;
};

TEST_F(UploadFileTest, SendsThePartNameTypeBytesAndKey) {
  // The rows vary the extension's case, non-ASCII names and the dataset type; type is the media
  // type the gateway must see. The first row is 16 + 84 = 100 bytes long, the JPEG of zeros 4 +
  // 2000 = 2004, so NUL bytes in the content must survive too.
  struct Case {
    std::string name;
    std::string content;
    v1::DatasetType dataset;
    std::string type;
  } cases[] = {
      {"scan.png", kPng + std::string(84, 'x'), v1::DATASET_TYPE_IMAGE, "image/png"},
      {"Grüße aus Köln.PNG", kPng, v1::DATASET_TYPE_IMAGE, "image/png"},
      {"PHOTO.JPG", kJpeg + std::string(2000, '\0'), v1::DATASET_TYPE_IMAGE, "image/jpeg"},
      {"anim.gif", "GIF89a" + std::string(10, '\1'), v1::DATASET_TYPE_IMAGE, "image/gif"},
      {"page.jpeg", kJpeg + "rest", v1::DATASET_TYPE_DOCUMENT, "image/jpeg"},
      // Not an image: its bytes are not looked at.
      {"report.pdf", "not really a PDF", v1::DATASET_TYPE_DOCUMENT, "application/pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.name, c.content);
    auto asset = Upload(path, c.dataset);
    ASSERT_TRUE(asset) << asset.error().Message();
    EXPECT_EQ(asset->name(), c.name);

    nlohmann::json read = gateway_.NextRequest();
    EXPECT_FALSE(read.contains("error")) << read.dump();
    EXPECT_EQ(read["url"], std::string("/v1/datasets/") + kDatasetID + "/files");
    // The file has not been touched since the upload, so python reads the same size and time that
    // went into the key sent.
    EXPECT_EQ(read["headers"]["idempotency-key"], PythonKey(path));
    ASSERT_EQ(read["files"].size(), 1u) << read.dump();
    const auto& f = read["files"][0];
    EXPECT_EQ(f["name"], "file");
    EXPECT_EQ(f["filename"], c.name);
    EXPECT_EQ(f["mimeType"], c.type);
    EXPECT_EQ(f["size"], c.content.size());
    EXPECT_EQ(f["sha256"], base::Sha256Hex(c.content));
  }
}

TEST_F(UploadFileTest, TheSameFileKeepsItsKeyUntilItChanges) {
  std::string path = Write("same.png", kPng);
  ASSERT_TRUE(Upload(path));
  std::string first = gateway_.NextRequest()["headers"]["idempotency-key"];
  ASSERT_TRUE(Upload(path));
  // Equal keys for an unchanged file let a repeated upload be recognized as the same one.
  EXPECT_EQ(gateway_.NextRequest()["headers"]["idempotency-key"], first);

  // A fixed time with a fraction of a second moves the modification time but not the 16 bytes of
  // content. The fraction also shows that the key does not stop at whole seconds.
  ASSERT_EQ(std::system(("touch -d '2001-02-03 04:05:06.789' '" + path + "'").c_str()), 0);
  ASSERT_TRUE(Upload(path));
  std::string touched = gateway_.NextRequest()["headers"]["idempotency-key"];
  EXPECT_NE(touched, first);
  EXPECT_EQ(touched, PythonKey(path));

  // The same time with one byte more: the size alone moves the key.
  std::string grown = Write("same.png", kPng + "x");
  // Rewriting the file gave it a new time, so the old one is set again. Between the two keys only
  // the size differs, 16 against 17.
  ASSERT_EQ(std::system(("touch -d '2001-02-03 04:05:06.789' '" + grown + "'").c_str()), 0);
  ASSERT_TRUE(Upload(grown));
  std::string bigger = gateway_.NextRequest()["headers"]["idempotency-key"];
  EXPECT_NE(bigger, touched);
  EXPECT_EQ(bigger, PythonKey(grown));

  // Another dataset is another upload.
  v1::Dataset other = Dataset(v1::DATASET_TYPE_IMAGE);
  // The id differs from kDatasetID in one digit, while path, size and time stay as they were for
  // the key before.
  other.set_id("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(UploadFile(base::Context::Background(), *client_, other, grown));
  EXPECT_NE(gateway_.NextRequest()["headers"]["idempotency-key"], bigger);
}

TEST_F(UploadFileTest, SixtyFourMiBGoesWhole) {
  // The signature and the filling add up to exactly kMaxUploadBytes, the largest size that is
  // still accepted; SkipsBeforeAnyRequest has the file one byte larger.
  std::string content = kPng + std::string(kMaxUploadBytes - kPng.size(), '\7');
  std::string path = Write("large.png", content);
  auto asset = Upload(path);
  ASSERT_TRUE(asset) << asset.error().Message();
  nlohmann::json read = gateway_.NextRequest();
  const auto& f = read["files"][0];
  EXPECT_EQ(f["size"], kMaxUploadBytes);
  EXPECT_EQ(f["sha256"], base::Sha256Hex(content));
}

TEST_F(UploadFileTest, SkipsBeforeAnyRequest) {
  std::string good = Write("good.png", kPng);
  std::string fifo = dir_ / "x.png";
  // A FIFO with an accepted extension: a plain blocking open for reading would wait for a writer
  // that never comes, and the test would hang instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.png");
  // The link's target is a valid image, so the refusal is due to the link itself.
  fs::create_symlink(good, dir_ / "link.png");
  {
    std::ofstream big(dir_ / "big.png", std::ios::binary);
    big << kPng;
  }
  // Growing the file fills it with zero bytes without writing them out from here. It still begins
  // as a PNG, which leaves the size as the one thing wrong with it.
  fs::resize_file(dir_ / "big.png", kMaxUploadBytes + 1);

  // Each row names the single reason expected. For example, png.jpg has PNG bytes under a JPEG
  // extension, and short.png holds 7 of the 8 signature bytes, so both are a content_mismatch.
  struct Case {
    std::string name;
    std::string content;  // written unless the file was made above
    v1::DatasetType dataset;
    std::string reason;
  } cases[] = {
      {"big.png", "", v1::DATASET_TYPE_IMAGE, "too_large"},
      {"empty.png", "", v1::DATASET_TYPE_IMAGE, "empty"},
      {"folder.png", "", v1::DATASET_TYPE_IMAGE, "unreadable"},
      {"x.png", "", v1::DATASET_TYPE_IMAGE, "unreadable"},
      {"link.png", "", v1::DATASET_TYPE_IMAGE, "unreadable"},
      {"missing.png", "", v1::DATASET_TYPE_IMAGE, "unreadable"},
      {"png.jpg", kPng, v1::DATASET_TYPE_IMAGE, "content_mismatch"},
      {"jpeg.png", kJpeg + "more", v1::DATASET_TYPE_IMAGE, "content_mismatch"},
      {"short.png", kPng.substr(0, 7), v1::DATASET_TYPE_IMAGE, "content_mismatch"},
      {"letter.pdf.p7m", "%PDF-1.7", v1::DATASET_TYPE_DOCUMENT, "unsupported_type"},
      {"mail.eml", "From: a", v1::DATASET_TYPE_DOCUMENT, "unsupported_type"},
      {"clip.webp", "RIFF\0\0\0\0WEBPVP", v1::DATASET_TYPE_DOCUMENT, "unsupported_type"},
      {"notes.pdf", "%PDF-1.7", v1::DATASET_TYPE_IMAGE, "unsupported_type"},
      {"no extension", kPng, v1::DATASET_TYPE_IMAGE, "unsupported_type"},
      {"scan.png", kPng, v1::DATASET_TYPE_UNSPECIFIED, "unsupported_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / c.name;
    // Rows with empty content use what was made above and must not be written: opening x.png would
    // block on the FIFO, and link.png would truncate good.png. empty.png is the exception, as it
    // has to exist with no bytes, while missing.png must stay absent.
    if (!c.content.empty() || c.reason == "empty") Write(c.name, c.content);
    auto asset = Upload(path, c.dataset);
    ASSERT_FALSE(asset);
    EXPECT_TRUE(asset.error().Is(kSkippedFile));
    EXPECT_EQ(SkipReason(asset.error()), c.reason);
    EXPECT_EQ(asset.error().Message(), "the file is not uploaded: " + c.reason);
  }
  // The gateway's next record is this upload's: none of the skips sent anything.
  ASSERT_TRUE(Upload(good));
  // Had a skipped file been sent, its record would come first and show another file name.
  EXPECT_EQ(gateway_.NextRequest()["files"][0]["filename"], "good.png");
}

TEST_F(UploadFileTest, TheUploadsOwnErrorComesBackUnchanged) {
  std::string path = Write("late.png", kPng);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Canceled before the call, with a file that is itself acceptable, so no skip reason applies and
  // the context's error is the one to come back.
  cancel();
  auto asset = UploadFile(ctx, *client_, Dataset(v1::DATASET_TYPE_IMAGE), path);
  ASSERT_FALSE(asset);
  EXPECT_TRUE(asset.error().Is(base::kCanceled)) << asset.error().Message();
  EXPECT_FALSE(asset.error().Is(kSkippedFile));
  // An error that is not a skip has the empty reason, so a caller can tell the two apart by it.
  EXPECT_EQ(SkipReason(asset.error()), "");
}

}  // namespace
}  // namespace ostrel::studio
