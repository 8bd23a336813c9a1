// The cloud's side of cloud storage for the engine's tests: storage accounts connected through
// the browser, their folders, the cloud sources made of them and each source's sharing record,
// kept the way the cloud keeps them, on the fake cloud's CloudSourceService and SharingService.
// The fake cloud checks each request's schema rules as the cloud does.
//
//   testing::CloudStorage storage;             // outlives the fake cloud
//   storage.Mount(cloud);                      // before Start
//   storage.AddPlace({"p-1", "Invoices", true, "https://drive.example/p-1"});
//   ... the engine connects an account, the test's browser opens the address ...
//   storage.Sharing(source_id).shares_size();
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "engine/interceptors.h"
#include "fakecloud/fake_cloud.h"
#include "fakecloud/sharing.h"
#include "fakecloud/v2_cloud.h"
#include "validate/validator.h"

namespace ostrel::engine::testing {

// What the cloud's authorization address brings back to the engine: 40 characters, within the
// 32 to 128 that the cloud takes.
inline constexpr char kCompletion[] = "completion-0123456789abcdefghijklmnopqrst";

// Keeps accounts, folders, sources and sharing records in memory and answers the two scripted
// services from them. A source made by create_cloud_source lives in three containers at once,
// joined by its id: its message, its place in the order and its sharing record. Handlers and test
// helpers both take mu_, so a test may read or change the state while the fake cloud is serving.
class CloudStorage {
 public:
  // Installs one handler for each procedure. The handlers capture this, so the object has to stay
  // at its address for as long as the scripts can be called.
  CloudStorage() {
    auto& s = sources_;
    s.list_cloud_accounts.Set(
        [this](const base::Context&, const ostrel::v2::ListCloudAccountsRequest&)
            -> base::Result<ostrel::v2::ListCloudAccountsResponse> {
          std::lock_guard lock(mu_);
          ostrel::v2::ListCloudAccountsResponse resp;
          for (const auto& a : accounts_) *resp.add_accounts() = a;
          for (int p : providers_) resp.add_providers(static_cast<ostrel::v2::CloudProvider>(p));
          return resp;
        });
    // The address the person opens is the engine's own return address with the completion, so
    // that opening it plays the provider's consent and the browser's way back at once.
    s.start_cloud_account_authorization.Set(
        [this](const base::Context&, const ostrel::v2::StartCloudAccountAuthorizationRequest& req)
            -> base::Result<ostrel::v2::StartCloudAccountAuthorizationResponse> {
          std::lock_guard lock(mu_);
          // Only one authorization is remembered. Starting a second before the first is completed
          // replaces the provider, and the account then connected belongs to the later one.
          pending_provider_ = req.provider();
          ostrel::v2::StartCloudAccountAuthorizationResponse resp;
          // The query is appended as it is, so a return address R becomes R?completion= followed
          // by kCompletion. This expects an address that has no query of its own.
          resp.set_authorization_url(req.app_redirect_uri() + "?completion=" + kCompletion);
          return resp;
        });
    s.complete_cloud_account_authorization.Set(
        [this](const base::Context&,
               const ostrel::v2::CompleteCloudAccountAuthorizationRequest& req)
            -> base::Result<ostrel::v2::CompleteCloudAccountAuthorizationResponse> {
          std::lock_guard lock(mu_);
          // Zero means that no authorization is pending. Since a successful completion resets it,
          // sending the same completion twice connects one account and then gets kInvalidArgument.
          if (req.completion() != kCompletion || pending_provider_ == 0) {
            return base::Fail(
                base::Error::Rpc(base::Code::kInvalidArgument, "the authorization is not known"));
          }
          ostrel::v2::CloudAccount a;
          // A new random id on each completion, so connecting the same provider twice gives two
          // separate accounts.
          a.set_id(base::Uuid::NewRandom().String());
          a.set_provider(static_cast<ostrel::v2::CloudProvider>(pending_provider_));
          a.set_email("ada@drive.example");
          a.set_state(ostrel::v2::CLOUD_ACCOUNT_STATE_CONNECTED);
          accounts_.push_back(a);
          pending_provider_ = 0;
          return ostrel::v2::CompleteCloudAccountAuthorizationResponse();
        });
    s.disconnect_cloud_account.Set(
        [this](const base::Context&, const ostrel::v2::DisconnectCloudAccountRequest& req)
            -> base::Result<ostrel::v2::DisconnectCloudAccountResponse> {
          std::lock_guard lock(mu_);
          auto it = std::find_if(accounts_.begin(), accounts_.end(),
                                 [&](const auto& a) { return a.id() == req.account_id(); });
          if (it == accounts_.end()) return base::Fail(NoAccount());
          // Only the account goes; sources already made from it stay listed and keep its
          // account_id.
          accounts_.erase(it);
          return ostrel::v2::DisconnectCloudAccountResponse();
        });
    s.list_cloud_folders.Set(
        [this](const base::Context&, const ostrel::v2::ListCloudFoldersRequest& req)
            -> base::Result<ostrel::v2::ListCloudFoldersResponse> {
          std::lock_guard lock(mu_);
          // The account is checked only for existence. The folders are shared by all accounts, so
          // any connected account sees the same ones.
          if (!Account(req.account_id())) return base::Fail(NoAccount());
          ostrel::v2::ListCloudFoldersResponse resp;
          for (const auto& [parent, place] : places_) {
            // Only direct children match, so a search text does not reach into deeper folders. An
            // empty parent_id lists the top.
            if (parent != req.parent_id()) continue;
            // A case-sensitive substring match: "voi" finds "Invoices" and "inv" does not. An
            // empty text is found at position 0 of any name, so it filters nothing out.
            if (place.name().find(req.text()) == std::string::npos) continue;
            *resp.add_places() = place;
          }
          return resp;
        });
    s.create_cloud_source.Set([this](const base::Context&,
                                     const ostrel::v2::CreateCloudSourceRequest& req)
                                  -> base::Result<ostrel::v2::CreateCloudSourceResponse> {
      std::lock_guard lock(mu_);
      const ostrel::v2::CloudAccount* account = Account(req.account_id());
      if (!account) return base::Fail(NoAccount());
      const ostrel::v2::CloudPlace* place = nullptr;
      for (const auto& [parent, p] : places_) {
        // Looks at every level, whatever the parent. There is no break, so if two places share an
        // id the one added last is used. The pointer stays valid because mu_ is held and places_
        // does not change here.
        if (p.id() == req.place_id()) place = &p;
      }
      // An unknown place and one that is not selectable get the same refusal.
      if (!place || !place->selectable()) {
        return base::Fail(base::Error::Rpc(base::Code::kFailedPrecondition,
                                           "place_not_selectable: the folder cannot be a source"));
      }
      ostrel::v2::CloudSource src;
      src.set_id(base::Uuid::NewRandom().String());
      src.set_name(place->name());
      src.set_provider(account->provider());
      src.set_account_id(account->id());
      src.set_web_url(place->web_url());
      // A new source stays in this state until start_cloud_source_indexing is called on it;
      // nothing here advances by itself.
      src.set_state(ostrel::v2::CLOUD_SOURCE_STATE_ESTIMATED);
      // The figures are fixed, whatever the folder, so tests can compare against them. They agree
      // with each other: the estimate has the 10 counted files, and its 40 pages are the 30
      // covered plus the 10 past capacity.
      src.set_files(12);
      src.set_counted_files(10);
      src.set_pages(40);
      auto* e = src.mutable_estimate();
      e->set_files(10);
      e->set_pages(40);
      e->set_indexed_pages(4);
      e->set_covered_pages(30);
      e->set_pages_past_capacity(10);
      e->set_credit_pages(6);
      e->set_credit_units(60);
      e->set_ocr_pages(3);
      e->set_audio_minutes(2);
      e->set_repeated_pages(5);
      src.set_mine(true);
      src.set_owner_name("Ada");
      // The map sorts by random id, so order_ is what keeps the order of creation. Both must be
      // written together, because the listing looks up each id of order_ in the map.
      sources_by_id_[src.id()] = src;
      order_.push_back(src.id());
      // Every source starts with a sharing record: owned by Ada, no organization access and no
      // shares. Without it get_sharing would answer that the source was not found.
      ostrel::v1::Sharing& sharing = sharing_[src.id()];
      sharing.mutable_owner()->set_user_id("u-1");
      sharing.mutable_owner()->set_name("Ada");
      sharing.set_organization_access(ostrel::v1::ORGANIZATION_ACCESS_NONE);
      ostrel::v2::CreateCloudSourceResponse resp;
      *resp.mutable_source() = src;
      return resp;
    });
    s.delete_cloud_source.Set(
        [this](const base::Context&, const ostrel::v2::DeleteCloudSourceRequest& req)
            -> base::Result<ostrel::v2::DeleteCloudSourceResponse> {
          std::lock_guard lock(mu_);
          // erase returns how many entries it removed, so 0 means an unknown id and the handler
          // stops before touching the rest. The two lines below keep the order and the sharing
          // record in step; an id left in order_ would make the next listing throw at .at().
          if (!sources_by_id_.erase(req.source_id())) return base::Fail(NoSource());
          std::erase(order_, req.source_id());
          sharing_.erase(req.source_id());
          return ostrel::v2::DeleteCloudSourceResponse();
        });
    s.get_cloud_source.Set(
        [this](const base::Context&, const ostrel::v2::GetCloudSourceRequest& req)
            -> base::Result<ostrel::v2::GetCloudSourceResponse> {
          std::lock_guard lock(mu_);
          auto it = sources_by_id_.find(req.source_id());
          if (it == sources_by_id_.end()) return base::Fail(NoSource());
          ostrel::v2::GetCloudSourceResponse resp;
          *resp.mutable_source() = it->second;
          return resp;
        });
    s.list_cloud_sources.Set(
        [this](const base::Context&, const ostrel::v2::ListCloudSourcesRequest&)
            -> base::Result<ostrel::v2::ListCloudSourcesResponse> {
          std::lock_guard lock(mu_);
          ostrel::v2::ListCloudSourcesResponse resp;
          for (const auto& id : order_) *resp.add_sources() = sources_by_id_.at(id);
          return resp;
        });
    s.start_cloud_source_indexing.Set(
        [this](const base::Context&, const ostrel::v2::StartCloudSourceIndexingRequest& req)
            -> base::Result<ostrel::v2::StartCloudSourceIndexingResponse> {
          std::lock_guard lock(mu_);
          auto it = sources_by_id_.find(req.source_id());
          if (it == sources_by_id_.end()) return base::Fail(NoSource());
          // The source goes straight to indexing from whatever state it is in, and its counts do
          // not change afterwards.
          it->second.set_state(ostrel::v2::CLOUD_SOURCE_STATE_INDEXING);
          ostrel::v2::StartCloudSourceIndexingResponse resp;
          *resp.mutable_source() = it->second;
          return resp;
        });
    s.set_cloud_source_paused.Set(
        [this](const base::Context&, const ostrel::v2::SetCloudSourcePausedRequest& req)
            -> base::Result<ostrel::v2::SetCloudSourcePausedResponse> {
          std::lock_guard lock(mu_);
          auto it = sources_by_id_.find(req.source_id());
          if (it == sources_by_id_.end()) return base::Fail(NoSource());
          // Pausing is a flag beside the state, so a source that is indexing stays in that state
          // while paused.
          it->second.set_paused(req.paused());
          ostrel::v2::SetCloudSourcePausedResponse resp;
          *resp.mutable_source() = it->second;
          return resp;
        });

    sharing_service_.get_sharing.Set(
        [this](const base::Context&, const ostrel::v1::GetSharingRequest& req)
            -> base::Result<ostrel::v1::GetSharingResponse> {
          std::lock_guard lock(mu_);
          auto it = sharing_.find(req.item().cloud_source_id());
          // Sharing records are looked up by source id, so an unknown item is reported as a
          // missing source.
          if (it == sharing_.end()) return base::Fail(NoSource());
          ostrel::v1::GetSharingResponse resp;
          *resp.mutable_sharing() = it->second;
          return resp;
        });
    sharing_service_.update_sharing.Set(
        [this](const base::Context&, const ostrel::v1::UpdateSharingRequest& req)
            -> base::Result<ostrel::v1::UpdateSharingResponse> {
          std::lock_guard lock(mu_);
          auto it = sharing_.find(req.item().cloud_source_id());
          if (it == sharing_.end()) return base::Fail(NoSource());
          // An update replaces the record's access and its whole list of shares, and merges
          // nothing. If two shares are stored and the request carries none, none remain, so a
          // caller has to send back every grant it wants to keep.
          it->second.set_organization_access(req.organization_access());
          *it->second.mutable_shares() = req.shares();
          // The source's shared flag follows the organization's access alone: VIEW sets it and any
          // other value clears it. Shares with members or groups do not affect it.
          sources_by_id_.at(it->first).set_shared(req.organization_access() ==
                                                  ostrel::v1::ORGANIZATION_ACCESS_VIEW);
          ostrel::v1::UpdateSharingResponse resp;
          *resp.mutable_sharing() = it->second;
          return resp;
        });
  }

  // Serves both services on `cloud`, each request checked against its schema's rules first.
  void Mount(fakecloud::FakeCloud& cloud) {
    cloud.rpc().Use(Validation(std::make_shared<validate::Validator>()));
    ostrel::v2::Register(cloud.rpc(), sources_);
    ostrel::v1::Register(cloud.rpc(), sharing_service_);
  }

  // A folder of every account, under `parent` ("" for the top).
  void AddPlace(ostrel::v2::CloudPlace place, const std::string& parent = "") {
    // Places form a flat list of parent and folder, and depth comes from naming another place's id
    // as the parent. A folder added under "p-1" is listed only when a request has "p-1" as its
    // parent_id. The parent is not checked for existence.
    std::lock_guard lock(mu_);
    places_.emplace_back(parent, std::move(place));
  }
  // The providers that can be connected, as cloud numbers (Google and Microsoft by default).
  void SetProviders(std::vector<int> providers) {
    std::lock_guard lock(mu_);
    providers_ = std::move(providers);
  }
  void SetAccountState(const std::string& account_id, ostrel::v2::CloudAccountState state) {
    std::lock_guard lock(mu_);
    // An id that matches no account changes nothing and reports nothing.
    for (auto& a : accounts_) {
      if (a.id() == account_id) a.set_state(state);
    }
  }
  // Grants to members and groups, as someone made them in the console.
  void AddShare(const std::string& source_id, ostrel::v1::Share share) {
    // Writes to the record directly and not through update_sharing, so the organization's access
    // and the source's shared flag stay as they were.
    std::lock_guard lock(mu_);
    *sharing_[source_id].add_shares() = std::move(share);
  }
  // Returns a copy made under the lock, so the caller can go through it while the cloud keeps
  // serving.
  std::vector<ostrel::v2::CloudAccount> accounts() {
    std::lock_guard lock(mu_);
    return accounts_;
  }
  ostrel::v1::Sharing Sharing(const std::string& source_id) {
    std::lock_guard lock(mu_);
    return sharing_[source_id];
  }
  // Copies of the sources in order of creation, the same order that list_cloud_sources answers
  // with.
  std::vector<ostrel::v2::CloudSource> sources() {
    std::lock_guard lock(mu_);
    std::vector<ostrel::v2::CloudSource> out;
    for (const auto& id : order_) out.push_back(sources_by_id_.at(id));
    return out;
  }

  // The scripts themselves, for requests received and for refusals a test sets.
  fakecloud::CloudSourceService& service() { return sources_; }
  // The reference is handed out without taking mu_, which guards the stored records and not the
  // scripts.
  fakecloud::SharingService& sharing() { return sharing_service_; }

 private:
  static base::Error NoAccount() {
    return base::Error::Rpc(base::Code::kNotFound, "cloud account not found");
  }
  static base::Error NoSource() {
    return base::Error::Rpc(base::Code::kNotFound, "cloud source not found");
  }
  // The caller must already hold mu_: the mutex is not recursive, so locking here would deadlock
  // the handlers. The pointer is into accounts_ and is good only until an account is added or
  // removed, so it must not be kept past the lock.
  const ostrel::v2::CloudAccount* Account(const std::string& id) const {
    for (const auto& a : accounts_) {
      if (a.id() == id) return &a;
    }
    return nullptr;
  }

  fakecloud::CloudSourceService sources_;
  fakecloud::SharingService sharing_service_;

  std::mutex mu_;  // guards everything below
  std::vector<ostrel::v2::CloudAccount> accounts_;
  std::vector<int> providers_ = {ostrel::v2::CLOUD_PROVIDER_GOOGLE,
                                 ostrel::v2::CLOUD_PROVIDER_MICROSOFT};
  // Set when an authorization starts and back to 0 once it is completed.
  int pending_provider_ = 0;
  // Each entry is the parent's id, empty for the top, and the folder itself.
  std::vector<std::pair<std::string, ostrel::v2::CloudPlace>> places_;
  std::map<std::string, ostrel::v2::CloudSource> sources_by_id_;
  std::vector<std::string> order_;
  std::map<std::string, ostrel::v1::Sharing> sharing_;
};

}  // namespace ostrel::engine::testing
