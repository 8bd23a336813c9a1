// The Studio service's upload stream in process, against the stand-in cloud's busboy gateway,
// with an app that stops reading: after the first failed send nothing more is sent, the files
// still go, and the stream ends with that send's error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/context.h"
#include "cloud/client.h"
#include "engine/studio/studio_service.h"
#include "standin.h"

namespace ostrel::engine::studio {
namespace {

namespace fs = std::filesystem;
namespace ev1 = ostrel::engine::v1;

constexpr char kOrg[] = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kDataset[] = "11111111-2222-4333-8444-555555555555";

class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
};

// An app that reads `reads` events, then is gone: every later send fails.
class StopsReading : public rpc::MessageSink {
 public:
  explicit StopsReading(int reads) : reads_(reads) {}
  base::Status Send(const rpc::Message& message) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (calls_ > reads_) return base::Fail("the app stopped reading");
    ev1::AddDatasetFilesResponse event;
    event.CopyFrom(message);
    events_.push_back(event);
    return {};
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<ev1::AddDatasetFilesResponse> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  const int reads_;
  int calls_ = 0;
  std::vector<ev1::AddDatasetFilesResponse> events_;
};

TEST(StudioUploadsTest, AfterAFailedSendNothingMoreIsSentAndTheFilesStillGo) {
  peers::StandIn cloud;
  auto client = cloud::New(
      cloud::Options{.api = cloud.base_url(), .credentials = std::make_shared<FixedToken>()});
  ASSERT_TRUE(client) << client.error().Message();
  StudioService service(
      [&](const base::Context&) -> base::Result<account::OrgStudio> {
        return account::OrgStudio{client->Datasets(),
                                  client->Training(),
                                  client->Automation(),
                                  client->Billing(),
                                  client->Exports(),
                                  client->Sharing(),
                                  kOrg,
                                  *client};
      },
      "");
  fs::path dir = fs::path(::testing::TempDir()) / "studio_uploads_test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";
  for (int i = 1; i <= 6; ++i) {
    std::ofstream(dir / ("scan-" + std::to_string(i) + ".png"), std::ios::binary) << png;
  }

  // Six queued events, then the uploads' own: the eighth send fails.
  StopsReading app(7);
  rpc::ServerStream<ev1::AddDatasetFilesResponse> stream(app);
  ev1::AddDatasetFilesRequest req;
  req.set_dataset_id(kDataset);
  req.add_paths(dir.string());
  base::Status done = service.AddDatasetFiles(base::Context::Background(), req, stream);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "the app stopped reading");
  EXPECT_EQ(app.calls(), 8);
  ASSERT_EQ(app.events().size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(app.events()[i].state(), ev1::UPLOAD_STATE_QUEUED);
  EXPECT_EQ(app.events()[6].state(), ev1::UPLOAD_STATE_UPLOADING);

  // Every file reached the gateway all the same.
  std::set<std::string> uploaded;
  while (uploaded.size() < 6) {
    nlohmann::json r = cloud.NextRequest();
    if (r.contains("upload") && r.value("status", 0) == 201) uploaded.insert(r["upload"]);
  }
  EXPECT_EQ(uploaded, (std::set<std::string>{"scan-1.png", "scan-2.png", "scan-3.png", "scan-4.png",
                                             "scan-5.png", "scan-6.png"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::engine::studio
