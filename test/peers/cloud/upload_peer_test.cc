// The dataset upload's form as busboy reads it: the field name, the file name with non-ASCII
// characters in the RFC 2231 form, the media type, the boundary and every byte of the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "cloud/client.h"
#include "cloud/transfer.h"
#include "standin.h"

namespace ostrel::cloud {
namespace {

class FixedToken : public Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
};

TEST(UploadPeerTest, BusboyReadsTheForm) {
  peers::StandIn gateway("upload_peer.mjs");
  auto client =
      New(Options{.api = gateway.base_url(), .credentials = std::make_shared<FixedToken>()});
  ASSERT_TRUE(client) << client.error().Message();

  // The first content holds a line break followed by two dashes, which is how a multipart
  // delimiter starts, and then 300,000 bytes that are not UTF-8. The quotes in a name would end
  // the quoted filename early if they went out unescaped.
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {
      {"Grüße an Zoë – 1.pdf", std::string("%PDF\r\n--\r\n") + std::string(300'000, '\xff')},
      {"plain.txt", "hello"},
      {"with \"quotes\" and spaces.csv", "a,b\n1,2\n"},
      {"empty.bin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index names the file on disk, upload_peer_0 for the first, so the name the gateway
    // reads can only come from the argument c.name.
    std::string path = ::testing::TempDir() + "/upload_peer_" + std::to_string(&c - cases);
    {
      // The inner scope closes the stream, so all bytes are in the file before it is opened for
      // the upload.
      std::ofstream out(path, std::ios::binary);
      out << c.content;
    }
    auto file = OpenFileAt(path);
    ASSERT_TRUE(file) << file.error().Message();
    auto asset = UploadDatasetFile(base::Context::Background(), *client,
                                   "6ba7b810-9dad-11d1-80b4-00c04fd430c8", c.name,
                                   "application/pdf", **file, c.content.size(), "key-1");
    ASSERT_TRUE(asset) << asset.error().Message();
    EXPECT_EQ(asset->name(), c.name);

    nlohmann::json read = gateway.NextRequest();
    EXPECT_FALSE(read.contains("error")) << read.dump();
    EXPECT_EQ(read["url"], "/v1/datasets/6ba7b810-9dad-11d1-80b4-00c04fd430c8/files");
    EXPECT_EQ(read["headers"]["idempotency-key"], "key-1");
    EXPECT_EQ(read["headers"]["authorization"], "Bearer tok");
    EXPECT_TRUE(read["fields"].empty());
    // The row without content must still arrive as one file part, with size 0.
    ASSERT_EQ(read["files"].size(), 1u) << read.dump();
    const auto& f = read["files"][0];
    EXPECT_EQ(f["name"], "file");
    EXPECT_EQ(f["filename"], c.name);
    // The same type holds for plain.txt as well, so it is taken from the argument and not from the
    // extension.
    EXPECT_EQ(f["mimeType"], "application/pdf");
    EXPECT_EQ(f["size"], c.content.size());
    EXPECT_EQ(f["sha256"], base::Sha256Hex(c.content));
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace ostrel::cloud
