// The Studio tools as the agent runs them, against the stand-in cloud: the requests they send
// under the organization, the JSON the model reads, and refusals for records of another
// organization.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cloud/client.h"
#include "standin.h"
#include "studio/toolset.h"

namespace ostrel::studio {
namespace {

using json = nlohmann::json;

constexpr char kOrg[] = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kDataset[] = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr char kNoRunDataset[] = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a12";
constexpr char kForeignDataset[] = "4d5e6f70-8192-43a4-b5c6-d7e8f90a1b23";
constexpr char kEndlessLabelsDataset[] = "5e6f7081-92a3-44b5-86d7-e8f90a1b2c34";

class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return "studio-token"; }
};

class StudioToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = new peers::StandIn(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  agent::Toolset Tools() {
    auto client = cloud::New({.api = cloud_->base_url(),
                              .credentials = std::make_shared<FixedToken>(),
                              .desktop_version = "1.2.3"});
    EXPECT_TRUE(client.has_value());
    return Toolset({.cloud = *client, .organization = kOrg});
  }

  // Runs the tool as the agent does; the call's error fails the test.
  agent::ToolResult Call(std::string_view name, const std::string& arguments) {
    agent::Toolset set = Tools();
    for (const auto& tool : set.deferred) {
      if (tool.definition.name != name) continue;
      auto result = tool.execute(base::Context::Background(), arguments);
      EXPECT_TRUE(result.has_value()) << name << ": " << result.error().Message();
      return result.value_or(agent::ToolResult{});
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }

  // The procedures and requests the stand-in answered since the last look.
  std::vector<json> Seen(size_t n) {
    std::vector<json> seen;
    for (size_t i = 0; i < n; ++i) {
      json r = cloud_->NextRequest();
      EXPECT_EQ(r["headers"].value("ostrel-organization", ""), kOrg) << r["procedure"];
      EXPECT_EQ(r["status"], 200) << r.dump();
      seen.push_back(r);
    }
    return seen;
  }

  static peers::StandIn* cloud_;
};

peers::StandIn* StudioToolsTest::cloud_ = nullptr;

TEST_F(StudioToolsTest, ListDatasetsShowsEachDatasetView) {
  auto r = Call("list_datasets", R"({"cursor": "c1"})");
  EXPECT_EQ(r.content,
            R"({"datasets":[{"id":"00000000-0000-4000-8000-000000000001","name":"No counts",)"
            R"("type":"image"},{"id":"00000000-0000-4000-8000-000000000002","name":"Empty",)"
            R"("type":"document","files":0,"pending_review":0}]})");
  EXPECT_EQ(r.failure_code, "");
  auto seen = Seen(1);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.DatasetService/ListDatasets");
  EXPECT_EQ(seen[0]["request"], json::parse(std::string(R"({"organizationId":")") + kOrg +
                                            R"(","pagination":{"cursor":"c1","limit":50}})"));
}

TEST_F(StudioToolsTest, GetDatasetReadsWhatIsIncludedOnceInItsOwnOrder) {
  auto r = Call("get_dataset", std::string(R"({"dataset_id":")") + kDataset +
                                   R"(","include":["exports","labels","labels","other"]})");
  EXPECT_EQ(r.content,
            std::string(R"({"dataset":{"id":")") + kDataset +
                R"(","name":"Cars <&>","type":"image","files":12,"pending_review":3},)"
                R"("labels":[{"id":"00000000-0000-4000-8000-000000000007","name":"car",)"
                R"("color":"#e6194b","annotations":40}],)"
                R"("exports":[{"id":"00000000-0000-4000-8000-000000000009","format":"coco",)"
                R"("status":"succeeded","expires_at":"2025-12-31T00:00:00Z"}]})");
  auto seen = Seen(3);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.DatasetService/GetDataset");
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.DatasetService/ListLabels");
  EXPECT_EQ(seen[1]["request"]["pagination"]["limit"], 100);
  EXPECT_EQ(seen[2]["procedure"], "/ostrel.v1.ExportService/ListExports");
  EXPECT_EQ(seen[2]["request"]["pagination"]["limit"], 50);
}

TEST_F(StudioToolsTest, GetDatasetWithVersionsAndNoRun) {
  auto r = Call("get_dataset", std::string(R"({"dataset_id":")") + kNoRunDataset +
                                   R"(","include":["auto_annotate","versions"]})");
  EXPECT_EQ(r.content,
            std::string(R"({"dataset":{"id":")") + kNoRunDataset +
                R"(","name":"Cars <&>","type":"image","files":12,"pending_review":3},)"
                R"("versions":[{"id":"00000000-0000-4000-8000-000000000008","version":1,)"
                R"("status":"succeeded","captured_at":"2025-12-30","files":12,"labels":0,)"
                R"("annotations":0,"approved_files":0,"approved_labels":0}]})");
  auto seen = Seen(3);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.DatasetService/ListDatasetSnapshots");
  EXPECT_EQ(seen[2]["procedure"], "/ostrel.v1.AutomationService/GetAutoAnnotateRunForDataset");
}

TEST_F(StudioToolsTest, GetDatasetWithoutIncludeMakesOneCall) {
  auto r = Call("get_dataset", std::string(R"({"dataset_id":")") + kDataset + R"("})");
  EXPECT_TRUE(json::parse(r.content).contains("dataset"));
  EXPECT_EQ(Seen(1)[0]["procedure"], "/ostrel.v1.DatasetService/GetDataset");
  // The next request seen is the marker's own, so nothing else was sent.
  Call("list_datasets", "{}");
  EXPECT_EQ(Seen(1)[0]["procedure"], "/ostrel.v1.DatasetService/ListDatasets");
}

TEST_F(StudioToolsTest, LabelsStopAfterTheLimit) {
  auto r = Call("get_dataset", std::string(R"({"dataset_id":")") + kEndlessLabelsDataset +
                                   R"(","include":["labels"]})");
  EXPECT_EQ(json::parse(r.content)["labels"].size(), 1000u);
  auto seen = Seen(11);
  EXPECT_EQ(seen[10]["request"]["pagination"]["cursor"], "9");
  Call("list_datasets", "{}");
  EXPECT_EQ(Seen(1)[0]["procedure"], "/ostrel.v1.DatasetService/ListDatasets");
}

TEST_F(StudioToolsTest, ADatasetOfAnotherOrganizationIsOutsideScope) {
  auto r = Call("get_dataset",
                std::string(R"({"dataset_id":")") + kForeignDataset + R"(","include":["labels"]})");
  EXPECT_EQ(r.failure_code, "outside_scope");
  EXPECT_EQ(r.content,
            R"({"error":"This item does not belong to the dataset or organization named. Look )"
            R"(it up again in the dataset."})");
  EXPECT_EQ(Seen(1)[0]["procedure"], "/ostrel.v1.DatasetService/GetDataset");
}

TEST_F(StudioToolsTest, TheCloudsRefusalBecomesAFailureCode) {
  // The stand-in judges requests by the schema: a dataset id that is no UUID breaks it.
  auto r = Call("get_dataset", R"({"dataset_id":"nope"})");
  EXPECT_EQ(r.failure_code, "rejected");
  EXPECT_EQ(r.content,
            R"({"error":"Ostrel Cloud refused the call: invalid_request: the request breaks )"
            R"(the schema's rules"})");
  EXPECT_EQ(cloud_->NextRequest()["status"], 400);
}

TEST_F(StudioToolsTest, InvalidArgumentsStayTheCallsError) {
  agent::Toolset set = Tools();
  for (const auto& tool : set.deferred) {
    auto r = tool.execute(base::Context::Background(), R"({"unknown_key": 1})");
    ASSERT_FALSE(r.has_value()) << tool.definition.name;
    EXPECT_TRUE(r.error().Is(llm::kErrInvalidToolArguments));
  }
  Call("list_datasets", "{}");
  EXPECT_EQ(Seen(1)[0]["procedure"], "/ostrel.v1.DatasetService/ListDatasets");
}

}  // namespace
}  // namespace ostrel::studio
