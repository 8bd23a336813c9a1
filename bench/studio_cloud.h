// The Studio service in process, signed in to the stand-in cloud (node, a child process) whose
// log is read as it comes, so that the stand-in never waits on a full pipe.
//
//   bench::StudioCloud cloud;
//   cloud.QueueAnswers(R"({"procedure": "DatasetService/ListAssets", "answers": [...]})");
//   auto page = cloud.service().ListDatasetFiles(ctx, req);
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/context.h"
#include "cloud/client.h"
#include "engine/studio/studio_service.h"
#include "http/client.h"
#include "standin.h"

namespace ostrel::bench {

inline constexpr char kStudioOrg[] = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
// An image dataset of the stand-in.
inline constexpr char kStudioDataset[] = "11111111-2222-4333-8444-555555555555";

class StudioCloud {
 public:
  StudioCloud()
      : client_(*cloud::New(cloud::Options{.api = standin_.base_url(),
                                           .credentials = std::make_shared<FixedToken>()})),
        service_(
            [this](const base::Context&) -> base::Result<engine::account::OrgStudio> {
              return engine::account::OrgStudio{
                  client_.Datasets(), client_.Training(), client_.Automation(), client_.Billing(),
                  client_.Exports(),  client_.Sharing(),  kStudioOrg,           client_};
            },
            ""),
        drain_([this] {
          while (!stop_) {
            try {
              standin_.NextRequest();
            } catch (const std::runtime_error&) {
              // A quiet spell in the log; read on until stopped.
            }
          }
        }) {}

  ~StudioCloud() {
    stop_ = true;
    // Any answered request is logged, and the line wakes the reader.
    (void)client_.Http()->Do(base::Context::Background(),
                             {.method = "GET", .url = standin_.base_url() + "/wake"});
    drain_.join();
  }

  engine::studio::StudioService& service() { return service_; }
  std::string base_url() const { return standin_.base_url(); }
  std::string UploadUrl() const {
    return standin_.base_url() + "/v1/datasets/" + kStudioDataset + "/files";
  }

  // Queues the stand-in's next answers of one procedure ({"procedure", "answers"}).
  void QueueAnswers(const std::string& json) {
    auto done = client_.Http()->Do(
        base::Context::Background(),
        {.method = "POST", .url = standin_.base_url() + "/test/answers", .body = json});
    if (!done || done->status != 204) throw std::runtime_error("the answers were not queued");
  }

 private:
  class FixedToken : public cloud::Credentials {
   public:
    base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
  };

  peers::StandIn standin_;
  cloud::Client client_;
  engine::studio::StudioService service_;
  std::atomic<bool> stop_ = false;
  std::thread drain_;
};

}  // namespace ostrel::bench
