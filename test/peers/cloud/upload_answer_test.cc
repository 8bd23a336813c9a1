// The upload answer as a newer cloud writes it: the JSON of a GetAssetResponse with fields that
// our schema lacks, written by the protobuf runtime of python3, is read with the engine's lenient
// JSON codec, the unknown fields ignored and every known one kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cloud/enum_name.h"
#include "ostrel/v1/asset.pb.h"
#include "rpc/protocol.h"

namespace ostrel::cloud {
namespace {

std::string NewerAnswer() {
  std::string command = std::string(PYTHON3_EXECUTABLE) +
                        " " OSTREL_SOURCE_DIR
                        "/test/peers/cloud/newer_asset_answer.py " OSTREL_BINARY_DIR
                        "/gen/ostrel_proto.binpb";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  std::string out;
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, n);
  return out;
}

TEST(UploadAnswerTest, FieldsThisSchemaLacksAreIgnored) {
  const std::string json = NewerAnswer();
  ASSERT_NE(json.find("\"checksum\""), std::string::npos) << json;
  ASSERT_NE(json.find("\"uploadSession\""), std::string::npos) << json;

  // The strict codec proves that the answer does carry fields unknown to us.
  v1::GetAssetResponse strict;
  EXPECT_FALSE(rpc::JsonCodec(false)->Unmarshal(json, &strict).has_value());

  v1::GetAssetResponse answer;
  auto read = rpc::JsonCodec(true)->Unmarshal(json, &answer);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  const v1::Asset& asset = answer.asset();
  EXPECT_EQ(asset.id(), "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a");
  EXPECT_EQ(asset.dataset_id(), "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f");
  EXPECT_EQ(asset.name(), "scan 1.pdf");
  EXPECT_EQ(asset.mime_type(), "application/pdf");
  EXPECT_EQ(asset.url(), "https://files.example.com/d/scan-1.pdf?sig=a%2Bb");
  EXPECT_EQ(asset.uploaded_at().seconds(), 1741064767);
  EXPECT_EQ(asset.uploaded_at().nanos(), 250000000);
  EXPECT_EQ(asset.size_bytes(), 5000000000);
  EXPECT_EQ(asset.page_count(), 12);
  EXPECT_EQ(asset.width(), 640);
  // A number that no schema declares is kept; a name that only the newer schema declares reads
  // as the zero value.
  EXPECT_EQ(EnumName(asset.review_status()), "9");
  EXPECT_EQ(asset.text_extraction_status(), v1::OCR_JOB_STATUS_UNSPECIFIED);
  // Nothing unknown is kept to be sent on.
  EXPECT_TRUE(answer.GetReflection()->GetUnknownFields(answer).empty());
  EXPECT_TRUE(asset.GetReflection()->GetUnknownFields(asset).empty());
}

}  // namespace
}  // namespace ostrel::cloud
