// ask_review's reads of the files against a scripted cloud that holds each read until as many
// run at once as the card allows: the reads overlap up to that many and never more.
#include "studio/cards.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.h"
#include "ostrel/v1/dataset_service.connect.h"
#include "studio/toolset.h"

namespace ostrel::studio {
namespace {

constexpr char kOrg[] = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kDataset[] = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr int kFiles = 20;
constexpr int kLimit = static_cast<int>(kReviewReads);

// Every file is an image of the dataset. Reads wait until the test releases them, noting the
// most that ran at once.
class HeldReads : public v1::DatasetServiceHandler {
 public:
  base::Result<v1::GetDatasetResponse> GetDataset(const base::Context&,
                                                  const v1::GetDatasetRequest& req) override {
    v1::GetDatasetResponse r;
    r.mutable_dataset()->set_id(req.dataset_id());
    r.mutable_dataset()->set_organization_id(kOrg);
    r.mutable_dataset()->set_type(v1::DATASET_TYPE_IMAGE);
    return r;
  }
  base::Result<v1::GetAssetResponse> GetAsset(const base::Context&,
                                              const v1::GetAssetRequest& req) override {
    std::unique_lock lock(mu_);
    ++running_;
    most_ = std::max(most_, running_);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
    --running_;
    v1::GetAssetResponse r;
    r.mutable_asset()->set_id(req.asset_id());
    r.mutable_asset()->set_dataset_id(kDataset);
    r.mutable_asset()->set_url("https://files.example.com/" + req.asset_id());
    return r;
  }
  // Waits until at least n reads run at once, at most `bound`; the most that ran at once.
  int WaitForRunning(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return most_ >= n; });
    return most_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards the counts and released_
  std::condition_variable cv_;
  int running_ = 0;
  int most_ = 0;
  bool released_ = false;
};

class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return "token"; }
};

TEST(AskReview, ReadsTheFilesEightAtATime) {
  fakecloud::FakeCloud cloud;
  HeldReads reads;
  v1::Register(cloud.rpc(), reads);
  ASSERT_TRUE(cloud.Start());
  auto client = cloud::New(
      {.api = cloud.url(), .credentials = std::make_shared<FixedToken>(), .desktop_version = "1"});
  ASSERT_TRUE(client.has_value());
  agent::Toolset set = Toolset({.cloud = *client, .organization = kOrg});

  std::string args = std::string(R"({"dataset_id":")") + kDataset + R"(","file_ids":[)";
  std::vector<std::string> ids;
  for (int i = 0; i < kFiles; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    ids.push_back(id);
    args += (i > 0 ? ",\"" : "\"") + ids.back() + "\"";
  }
  args += "]}";
  const agent::Tool* review = nullptr;
  for (const agent::Tool& tool : set.deferred) {
    if (tool.definition.name == "ask_review") review = &tool;
  }
  ASSERT_NE(review, nullptr);
  auto call = std::async(std::launch::async, [&] {
    return review->execute(set.bind(base::Context::Background()), args);
  });
  EXPECT_EQ(reads.WaitForRunning(kLimit, std::chrono::seconds(20)), kLimit);
  // Held reads leave room for more; none may start beyond the card's limit.
  EXPECT_EQ(reads.WaitForRunning(kLimit + 1, std::chrono::milliseconds(300)), kLimit);
  reads.Release();
  auto r = call.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->review.has_value()) << r->content;
  EXPECT_EQ(r->review->file_ids, ids);
  EXPECT_EQ(cloud.CountOn("/ostrel.v1.DatasetService/GetAsset"), static_cast<size_t>(kFiles));
}

}  // namespace
}  // namespace ostrel::studio
