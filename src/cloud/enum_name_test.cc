/*
 * Checks that declared enum values read as their names and undeclared ones as decimal numbers,
 * also after a trip through serialization.
 */
#include "cloud/enum_name.h"

#include <gtest/gtest.h>

#include <string>

#include "ostrel/v1/annotation.pb.h"
#include "ostrel/v1/asset.pb.h"
#include "ostrel/v1/export.pb.h"
#include "ostrel/v1/training.pb.h"

namespace ostrel::cloud {
namespace {

// Both overloads are tried: the template finds the descriptor from the value's type, while the
// last two rows pass a descriptor and a bare number. The largest int and a negative number show
// that the sign and all digits are kept.
TEST(EnumNameTest, DeclaredValuesByNameOthersByNumber) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {EnumName(v1::EXPORT_STATUS_EXPIRED), "EXPORT_STATUS_EXPIRED"},
      {EnumName(v1::ASSET_REVIEW_STATUS_UNSPECIFIED), "ASSET_REVIEW_STATUS_UNSPECIFIED"},
      {EnumName(v1::TRAINING_STATUS_CANCELING), "TRAINING_STATUS_CANCELING"},
      {EnumName(v1::ANNOTATION_SOURCE_AI), "ANNOTATION_SOURCE_AI"},
      {EnumName(static_cast<v1::ExportStatus>(6)), "6"},
      {EnumName(static_cast<v1::TrainingPhase>(2147483647)), "2147483647"},
      {EnumName(static_cast<v1::AnnotationSource>(-3)), "-3"},
      {EnumName(v1::OcrJobStatus_descriptor(), 5), "OCR_JOB_STATUS_PARTIAL"},
      {EnumName(v1::OcrJobStatus_descriptor(), 7), "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EnumNameTest, AnUndeclaredValueSurvivesTheWire) {
  // A value of a newer cloud keeps its number through parsing, and the generated name function
  // has nothing for it.
  v1::Asset newer;
  // An open enum keeps an undeclared number, so 9 is stored and written as it is.
  newer.set_review_status(static_cast<v1::AssetReviewStatus>(9));
  v1::Asset read;
  ASSERT_TRUE(read.ParseFromString(newer.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(read.review_status()), 9);
  EXPECT_EQ(v1::AssetReviewStatus_Name(read.review_status()), "");
  EXPECT_EQ(EnumName(read.review_status()), "9");
}

}  // namespace
}  // namespace ostrel::cloud
