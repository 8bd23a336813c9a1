/*
 * Checks the shared pieces of the Studio service without a cloud: the enum tables, the fixed
 * errors and how a call ends when no organization is available. The tables and errors are compared
 * row by row with literal expectations. The last test drives a real handler through a provider
 * that refuses, so control never gets as far as a cloud client.
 */
#include "engine/studio/studio_service.h"

#include <gtest/gtest.h>

#include "engine/errors.h"

namespace ostrel::engine::studio {
namespace {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;

// Compares enum names on both sides, so a plain cast in place of the table would fail. The last
// row uses 9, a value the table has no key for, to cover the fallback.
TEST(StudioTablesTest, ExistingPoliciesSwapSkipAndReplace) {
  struct Case {
    ev1::AutoAnnotateExisting engine;
    cv1::AutoAnnotateConflictPolicy cloud;
  };
  for (const Case& c : {
           Case{ev1::AUTO_ANNOTATE_EXISTING_SKIP, cv1::AUTO_ANNOTATE_CONFLICT_POLICY_SKIP},
           Case{ev1::AUTO_ANNOTATE_EXISTING_REPLACE, cv1::AUTO_ANNOTATE_CONFLICT_POLICY_OVERWRITE},
           Case{ev1::AUTO_ANNOTATE_EXISTING_ADD, cv1::AUTO_ANNOTATE_CONFLICT_POLICY_DUPLICATE},
           Case{ev1::AUTO_ANNOTATE_EXISTING_UNSPECIFIED,
                cv1::AUTO_ANNOTATE_CONFLICT_POLICY_UNSPECIFIED},
           Case{static_cast<ev1::AutoAnnotateExisting>(9),
                cv1::AUTO_ANNOTATE_CONFLICT_POLICY_UNSPECIFIED},
       }) {
    EXPECT_EQ(ExistingPolicy(c.engine), c.cloud) << c.engine;
  }
  // The lookup gives UNSPECIFIED for a missing key too, so only this line shows that the key is
  // absent rather than mapped.
  EXPECT_FALSE(ExistingPolicies().contains(ev1::AUTO_ANNOTATE_EXISTING_UNSPECIFIED));
}

TEST(StudioTablesTest, DatasetTypesHaveNoEntryForAnUnspecifiedKind) {
  EXPECT_EQ(DatasetTypes().at(ev1::DATASET_KIND_IMAGE), cv1::DATASET_TYPE_IMAGE);
  EXPECT_EQ(DatasetTypes().at(ev1::DATASET_KIND_DOCUMENT), cv1::DATASET_TYPE_DOCUMENT);
  EXPECT_FALSE(DatasetTypes().contains(ev1::DATASET_KIND_UNSPECIFIED));
  // Catches an entry added to the table without an expectation here.
  EXPECT_EQ(DatasetTypes().size(), 2u);
}

TEST(StudioErrorsTest, EachFixedErrorIsOneValueWithItsCodeAndText) {
  struct Case {
    // A function and not its result, so that the loop can call it twice and compare the addresses.
    const base::Error& (*error)();
    base::Code code;
    std::string message;
  };
  for (const Case& c : {
           Case{ErrDatasetKind, base::Code::kInvalidArgument, "a new dataset needs its kind"},
           Case{ErrLabelNotFound, base::Code::kNotFound, "the label is not in the dataset"},
           Case{ErrNotImageDataset, base::Code::kFailedPrecondition,
                "not_image_dataset: only image datasets can be reviewed"},
           Case{ErrFileNotFound, base::Code::kNotFound, "the file is not in the dataset"},
       }) {
    // Equal addresses prove that both calls return the same object, not two equal ones.
    EXPECT_EQ(&c.error(), &c.error()) << c.message;
    EXPECT_EQ(c.error().code(), c.code) << c.message;
    EXPECT_EQ(c.error().rpc_message(), c.message);
  }
}

TEST(StudioFrameTest, TheHubsRefusalIsTheCallsResultUnchanged) {
  int asked = 0;
  StudioService studio(
      [&asked](const base::Context&) -> base::Result<account::OrgStudio> {
        ++asked;
        return base::Fail(ErrSignedOut());
      },
      "/tmp/files");
  auto listed = studio.ListDatasets(base::Context::Background(), ev1::ListDatasetsRequest());
  ASSERT_FALSE(listed);
  // The handler asks for the organization once and does not try again after a refusal.
  EXPECT_EQ(asked, 1);
  // Code and text must be those of ErrSignedOut, with nothing wrapped around them on the way
  // through WithOrganization and ListDatasets.
  EXPECT_EQ(listed.error().code(), base::Code::kUnauthenticated);
  EXPECT_EQ(listed.error().rpc_message(), "sign in with your Ostrel AI account");
  EXPECT_EQ(studio.opened(), "/tmp/files");
}

}  // namespace
}  // namespace ostrel::engine::studio
