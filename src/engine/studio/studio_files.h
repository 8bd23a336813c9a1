// The Studio file resolver: turns the id of a file in the current organization's local index
// into its real path and name, refusing anything that is not a regular file inside one of the
// organization's sources on this computer. The Studio tools ask it for the names of the files
// an upload card proposes; the chat service asks it for their paths.
//
//   StudioFiles files([&](const base::Context& c) { return CurrentIndex(c); });
//   auto file = files.Resolve(ctx, id);  // kErrOutsideSource for a link out of the sources
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "index/index.h"
#include "studio/toolset.h"

namespace ostrel::engine::studio {

// The refusals, each a sentence for the person.
inline constexpr base::ErrorKind kErrCloudFile{
    "This file is in cloud storage, not on this computer: it cannot be uploaded."};
inline constexpr base::ErrorKind kErrUnknownFile{
    "This is not a file of the organization's sources on this computer."};
inline constexpr base::ErrorKind kErrUnreadable{"This is not a file Ostrel can read."};
inline constexpr base::ErrorKind kErrOutsideSource{
    "This file is outside the organization's sources on this computer."};

// The current organization's local index, or why there is none.
using IndexOf =
    std::function<base::Result<std::shared_ptr<index::Index>>(const base::Context& ctx)>;

// A local file as an upload takes it.
struct ResolvedFile {
  std::string path;  // real: every link followed
  std::string name;  // the last element of the path the index holds
};

class StudioFiles : public ::ostrel::studio::SourceFiles {
 public:
  explicit StudioFiles(IndexOf index) : index_(std::move(index)) {}

  // The file's real path and name, or one of the refusals above, or the failure to read the
  // index's sources.
  base::Result<ResolvedFile> Resolve(const base::Context& ctx, const std::string& id) const;
  base::Result<std::string> Name(const base::Context& ctx, const std::string& id) override;

 private:
  const IndexOf index_;
};

// The path and name when the path, links followed, is a regular file; else kErrUnreadable.
base::Result<ResolvedFile> RegularFile(std::string path, std::string name);

}  // namespace ostrel::engine::studio
