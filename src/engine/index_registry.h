// The per-organization local indexes: each opened on first need as "index-<organization
// id>.sqlite" in the data folder, kept until sign-out or stop, and the context under which
// source scans run.
//
//   Indexes indexes(run_ctx, data_dir, opener, [&](auto& ctx) { return
//   hub.CurrentOrganization(ctx); }); indexes.SetOpened([](const std::shared_ptr<Index>& index) {
//   ... });  // at start-up auto index = indexes.Current(ctx);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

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
};

// Opens (creating and migrating) the index file at `path` of one organization, wired to that
// organization's cloud embedder, converter, object store and card describer, all paid by it.
using IndexOpener = std::function<base::Result<std::shared_ptr<Index>>(
    const std::string& path, const std::string& organization_id)>;

// The id of the organization the engine works for.
using OrganizationFunc = std::function<base::Result<std::string>(const base::Context& ctx)>;

// The engine was built without a local index: there is nothing to open.
inline constexpr base::ErrorKind kErrNoLocalIndex{"this engine has no local index"};
inline constexpr base::ErrorKind kErrOrganizationNotUuid{"the organization id is not a UUID"};

class Indexes {
 public:
  // `open` may be empty (kErrNoLocalIndex on every open).
  Indexes(base::Context run, std::string dir, IndexOpener open, OrganizationFunc organization);
  Indexes(const Indexes&) = delete;
  Indexes& operator=(const Indexes&) = delete;

  // Called with each newly opened index, under the lock of the open indexes: it must not call
  // Current, Of or All. Set once at start-up.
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
  const IndexOpener open_;
  const OrganizationFunc organization_;
  std::function<void(const std::shared_ptr<Index>&)> opened_;

  // Lock order: mu_ may be held while scans_mu_ is taken, never the other way.
  std::mutex mu_;  // guards open_indexes_, and runs each open with its hook
  std::map<std::string, std::shared_ptr<Index>> open_indexes_;
  std::mutex scans_mu_;  // guards scans_: the scan context and its cancel
  std::pair<base::Context, base::CancelFunc> scans_;
};

}  // namespace ostrel::engine
