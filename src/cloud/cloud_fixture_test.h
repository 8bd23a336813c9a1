// What the cloud client's tests share: a token store in memory, a scripted AccountService and a
// fake cloud serving it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "cloud/client.h"
#include "cloud/session.h"
#include "fakecloud/fake_cloud.h"
#include "ostrel/v1/account_service.connect.h"
#include "ostrel/v1/organization_service.connect.h"

namespace ostrel::cloud::testing {

// Keeps the refresh token in memory behind a mutex, since a client may reach it from other threads
// than the test's. Setting one of the error fields makes the matching operation fail.
class MemoryStore : public TokenStore {
 public:
  // The default empty token stands for a store in which no sign-in was saved.
  explicit MemoryStore(std::string token = "") : token_(std::move(token)) {}

  base::Result<std::string> Load() override {
    std::lock_guard lock(mu_);
    if (load_error) return base::Fail(*load_error);
    return token_;
  }
  base::Status Save(const std::string& token) override {
    std::lock_guard lock(mu_);
    // A failed save returns before the assignment, so the earlier token stays in place.
    if (save_error) return base::Fail(*save_error);
    token_ = token;
    return {};
  }
  base::Status Delete() override {
    std::lock_guard lock(mu_);
    // Counted before the error check, so deletes() gives the attempts, failed ones included, while
    // the token is cleared only on success.
    ++deletes_;
    if (delete_error) return base::Fail(*delete_error);
    token_.clear();
    return {};
  }

  std::string token() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  int deletes() const {
    std::lock_guard lock(mu_);
    return deletes_;
  }

  // Set before use.
  std::optional<base::Error> load_error, save_error, delete_error;

 private:
  mutable std::mutex mu_;
  std::string token_;
  int deletes_ = 0;
};

// GetMe answers as `get_me` says (by default a user "Ada"); ListOrganizations answers empty.
class Accounts : public v1::AccountServiceHandler, public v1::OrganizationServiceHandler {
 public:
  // Copies the scripted function under the lock and calls it after releasing it. A function that
  // blocks, for example at a Gate, then holds up neither SetGetMe nor other GetMe calls.
  base::Result<v1::GetMeResponse> GetMe(const base::Context&, const v1::GetMeRequest&) override {
    std::function<base::Result<v1::GetMeResponse>()> fn;
    {
      std::lock_guard lock(mu_);
      fn = get_me_;
    }
    if (fn) return fn();
    v1::GetMeResponse resp;
    resp.mutable_user()->set_name("Ada");
    return resp;
  }
  base::Result<v1::ListOrganizationsResponse> ListOrganizations(
      const base::Context&, const v1::ListOrganizationsRequest&) override {
    return v1::ListOrganizationsResponse();
  }
  // Applies from the next GetMe on; a call already running keeps the function it copied. An empty
  // function brings back the default answer.
  void SetGetMe(std::function<base::Result<v1::GetMeResponse>()> fn) {
    std::lock_guard lock(mu_);
    get_me_ = std::move(fn);
  }

 private:
  std::mutex mu_;
  std::function<base::Result<v1::GetMeResponse>()> get_me_;
};

// A gate that scripted endpoints wait at until the test opens it (or their request ends).
class Gate {
 public:
  // open_ is set under the mutex so that a waiter cannot miss the change between testing it and
  // going to sleep. Nothing closes the gate again, so later arrivals pass too.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Pass(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    return ctx.Wait(lock, cv_, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Short bounded polling, for what happens on real sockets.
inline bool Eventually(const std::function<bool()>& pred) {
  // Up to 10,000 tries with a pause of at least 1 ms each, so a condition that never holds fails
  // after ten seconds or more. `pred` may run many times and must bear repetition.
  for (int i = 0; i < 10'000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, for a change that came during the final pause.
  return pred();
}

// Request paths as the fake cloud records them, used to look up and count requests. Service paths
// have the form "/package.Service/Method".
inline constexpr char kGetMe[] = "/ostrel.v1.AccountService/GetMe";
inline constexpr char kListOrganizations[] = "/ostrel.v1.OrganizationService/ListOrganizations";
inline constexpr char kToken[] = "/issuer/token";
inline constexpr char kRevoke[] = "/issuer/revoke";
inline constexpr char kDiscovery[] = "/issuer/.well-known/openid-configuration";

class CloudTest : public ::testing::Test {
 protected:
  // Registers the scripted services and starts the cloud.
  void SetUp() override {
    // accounts_ implements both handler interfaces, so the cast picks which service is registered.
    v1::Register(cloud_.rpc(), static_cast<v1::AccountServiceHandler&>(accounts_));
    v1::Register(cloud_.rpc(), static_cast<v1::OrganizationServiceHandler&>(accounts_));
    // Comes after the registrations, and before any test asks for url() to build its options.
    ASSERT_TRUE(cloud_.Start());
  }

  // Leaves `credentials` unset, so the client signs in through the fake issuer. Each call replaces
  // store_, which then belongs to the latest options; pass "" to start signed out.
  Options SignedInOptions(std::string refresh_token = "refresh-0") {
    store_ = std::make_shared<MemoryStore>(std::move(refresh_token));
    return Options{.api = cloud_.url(),
                   .issuer = cloud_.issuer(),
                   .client_id = "ostrel-desktop",
                   .store = store_,
                   .desktop_version = "1.2.3",
                   .clock = clock_};
  }

  Client MustNew(Options options) {
    auto c = New(std::move(options));
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a Client.
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }

  Accounts accounts_;  // outlives the cloud that serves it
  fakecloud::FakeCloud cloud_;
  std::shared_ptr<MemoryStore> store_;
  // Held as a FakeClock so that tests can call Advance: moving it by two hours takes a client past
  // its token's expiry without waiting.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  base::Context ctx_ = base::Context::Background();
};

}  // namespace ostrel::cloud::testing
