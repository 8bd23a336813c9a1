// The ground of the tests of a service that stands on the account hub: the scripted cloud on
// the fake one, a state store in a folder of the test's own, and the cloud client and hub of one
// signed in with a refresh token.
//
//   class MyServiceTest : public testing::ServiceTest {
//     void SetUp() override {
//       ServiceTest::SetUp();
//       if (HasFatalFailure()) return;
//       auto account = SignIn("refresh-0");
//       ASSERT_TRUE(account.has_value()) << account.error().Message();
//       service_ = std::make_unique<MyService>(account->hub);
//     }
//   };
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "cloud/client.h"
#include "cloud/cloud_fixture_test.h"
#include "engine/account/account_service.h"
#include "engine/scripted_cloud_test.h"
#include "engine/store.h"
#include "fakecloud/fake_cloud.h"

namespace ostrel::engine::testing {

class ServiceTest : public ::testing::Test {
 protected:
  struct Account {
    cloud::Client client;
    std::shared_ptr<account::AccountService> hub;
  };

  // Starts the cloud with the scripted services and those of MountMore, and opens the state
  // store in a new empty folder named for the test.
  void SetUp() override {
    scripted_.Mount(cloud_);
    MountMore();
    ASSERT_TRUE(cloud_.Start());
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ =
        std::filesystem::temp_directory_path() / (std::string(test->test_suite_name()) + "-" +
                                                  std::to_string(::getpid()) + "-" + test->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto store = OpenStore((dir_ / "state.sqlite").string());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
  }
  // Stops the cloud first: the services a test mounts are its own members, gone before ours.
  void TearDown() override {
    cloud_.Stop();
    if (store_) (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Services of a test beyond the scripted ones, mounted before the cloud starts.
  virtual void MountMore() {}

  // The cloud client of one whose refresh token is `token` (nobody signed in when empty), and
  // the account hub over it and the state store.
  base::Result<Account> SignIn(const std::string& token) {
    auto client = cloud::New({.api = cloud_.url(),
                              .issuer = cloud_.issuer(),
                              .client_id = "ostrel-desktop",
                              .store = std::make_shared<cloud::testing::MemoryStore>(token)});
    if (!client) return base::Fail(client.error());
    auto hub = account::AccountService::New(ctx_, store_, *client, "");
    if (!hub) return base::Fail(hub.error());
    return Account{std::move(*client), std::move(*hub)};
  }

  base::Context ctx_ = base::Context::Background();
  fakecloud::FakeCloud cloud_;
  ScriptedCloud scripted_;
  std::filesystem::path dir_;
  std::shared_ptr<Store> store_;
};

}  // namespace ostrel::engine::testing
