// The per-organization local indexes: each opened on first need as "index-<organization
// id>.sqlite" in the data folder, kept until sign-out or stop, and the context under which
// source scans run.
//
//   Indexes indexes(run_ctx, data_dir, opener, [&](auto& ctx) { return
//   hub.CurrentOrganization(ctx); }); indexes.SetOpened([](const std::shared_ptr<Index>& index) {
//   ... });  // at start-up auto index = indexes.Current(ctx);
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "llm/model.h"

namespace ostrel::engine {

// What the host needs of one organization's open local index.
class Index {
 public:
  virtual ~Index() = default;
  // Closes the database; later calls fail.
  virtual base::Status Close() = 0;
  // Deletes the attachment files whose ids are not in `keep`.
  virtual base::Status ForgetAttachments(const base::Context& ctx,
                                         const std::vector<std::string>& keep) = 0;
  // Brings one folder source up to date. Run under the registry's ScanContext, so that
  // sign-out and stop cancel it.
  virtual base::Status Scan(const base::Context& ctx, std::string_view source_id) = 0;
};

// The model of the card describer of every index.
inline constexpr char kDescriberModel[] = "deepseek-v4.1-flash-1017";

// What an index of one organization is opened with: the cloud's embedder and the card describer
// (no reasoning), both paid by that organization whatever becomes current later.
struct IndexCloud {
  std::string organization_id;
  cloud::Client client;
  std::shared_ptr<llm::Embedder> embedder;
  std::shared_ptr<llm::Completer> describer;
};

// Opens (creating and migrating) the index file at `path` with the organization's embedder and
// cloud converter, then gives it that organization's object store and the describer
// (OpenLocalIndex).
using IndexOpener = std::function<base::Result<std::shared_ptr<Index>>(const std::string& path,
                                                                       const IndexCloud& cloud)>;

// The id of the organization the engine works for.
using OrganizationFunc = std::function<base::Result<std::string>(const base::Context& ctx)>;

// The engine was built without a local index: there is nothing to open.
inline constexpr base::ErrorKind kErrNoLocalIndex{"this engine has no local index"};
inline constexpr base::ErrorKind kErrOrganizationNotUuid{"the organization id is not a UUID"};
// The opened hook asked the registry for an index: refused rather than waiting on itself.
inline constexpr base::ErrorKind kErrHookReentered{
    "the index opened hook called back into the registry"};

class Indexes {
 public:
  // `open` may be empty (kErrNoLocalIndex on every open): an engine without a local index.
  Indexes(base::Context run, std::string dir, cloud::Client cloud, IndexOpener open,
          OrganizationFunc organization);
  Indexes(const Indexes&) = delete;
  Indexes& operator=(const Indexes&) = delete;

  // Called with each newly opened index, under the lock of the open indexes, so a concurrent
  // first request waits for it. Its own calls of Current or Of fail with kErrHookReentered, and
  // All gives the indexes without waiting. Set once at start-up.
  void SetOpened(std::function<void(const std::shared_ptr<Index>&)> opened) {
    opened_ = std::move(opened);
  }

  // The index of the current organization (its error as it is, e.g. not signed in).
  base::Result<std::shared_ptr<Index>> Current(const base::Context& ctx);
  // The index of one organization, opened once on first need.
  base::Result<std::shared_ptr<Index>> Of(const std::string& organization_id);
  // The context of source scans; a child of the run context, renewed at sign-out.
  base::Context ScanContext();
  // Cancels every scan, then closes and forgets every open index.
  void SignOut();
  // The open indexes, in no fixed order.
  std::vector<std::shared_ptr<Index>> All();
  // Closes every open index (at stop); they stay listed.
  void Close();

 private:
  const base::Context run_;
  const std::string dir_;
  const cloud::Client cloud_;
  const IndexOpener open_;
  const OrganizationFunc organization_;
  std::function<void(const std::shared_ptr<Index>&)> opened_;

  // Lock order: mu_ may be held while scans_mu_ is taken, never the other way.
  std::mutex mu_;  // guards open_indexes_, and runs each open with its hook
  std::map<std::string, std::shared_ptr<Index>> open_indexes_;
  // The thread running the opened hook (which holds mu_), or none.
  std::atomic<std::thread::id> hook_thread_{};
  std::mutex scans_mu_;  // guards scans_: the scan context and its cancel
  std::pair<base::Context, base::CancelFunc> scans_;
};

}  // namespace ostrel::engine
