// What the tests of the ostrel.v2 adapters share: the fake cloud serving every scripted v2
// service, a client with a fixed token, and an organization function that counts its calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "cloud/client.h"
#include "cloud/inference.h"
#include "fakecloud/fake_cloud.h"
#include "fakecloud/v2_cloud.h"

namespace ostrel::cloud::testing {

inline constexpr char kOrg[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

class FixedToken : public Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
};

inline base::Error Cloud(base::Code code, std::string message) {
  return base::Error::Rpc(code, std::move(message));
}

class V2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterMore();
    v2_.Register(cloud_.rpc());
    ASSERT_TRUE(cloud_.Start());
    auto c = New(Options{.api = cloud_.url(), .credentials = std::make_shared<FixedToken>()});
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }
  // Services of a test beyond the v2 ones, registered before the cloud starts.
  virtual void RegisterMore() {}

  Organization Org() {
    return [this](const base::Context&) -> base::Result<std::string> {
      ++organization_asked_;
      return std::string(kOrg);
    };
  }
  Organization Refuse() {
    return [this](const base::Context&) -> base::Result<std::string> {
      ++organization_asked_;
      return base::Fail("no organization chosen");
    };
  }

  fakecloud::V2Cloud v2_;  // outlives the cloud that serves it
  fakecloud::FakeCloud cloud_;
  std::optional<Client> client_;
  std::atomic<int> organization_asked_ = 0;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace ostrel::cloud::testing
