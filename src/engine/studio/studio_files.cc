/*
 * Turns a file id into a real path and a name. Resolve looks the id up in the local index, follows
 * links, and accepts the file only under one of the index's sources; RegularFile makes the last
 * check, and Name keeps just the name.
 */
#include "engine/studio/studio_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

namespace ostrel::engine::studio {

namespace fs = std::filesystem;

base::Result<ResolvedFile> RegularFile(std::string path, std::string name) {
  struct stat st;
  // stat follows links, and folders, pipes and devices are refused.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(kErrUnreadable);
  }
  return ResolvedFile{std::move(path), std::move(name)};
}

base::Result<ResolvedFile> StudioFiles::Resolve(const base::Context& ctx,
                                                const std::string& id) const {
  if (id.starts_with("cloud:")) return base::Fail(kErrCloudFile);
  // Calling an empty std::function would throw, so a missing callback counts as an unknown file.
  auto local = index_ ? index_(ctx)
                      : base::Result<std::shared_ptr<index::Index>>(base::Fail(kErrUnknownFile));
  if (!local || *local == nullptr) return base::Fail(kErrUnknownFile);
  auto file = (*local)->GetFile(ctx, id);
  if (!file) return base::Fail(kErrUnknownFile);
  std::optional<std::string> real = index::RealPath(file->path);
  if (!real) return base::Fail(kErrUnreadable);
  auto sources = (*local)->Sources(ctx);
  if (!sources) return base::Fail(sources.error());
  for (const index::Source& source : *sources) {
    // Both paths are resolved before the comparison, so a source that is itself a link still
    // matches.
    std::optional<std::string> root = index::RealPath(source.path);
    if (!root || !index::Under(*real, *root)) continue;
    // For a link photo.png to data/x1, the path ends in x1 but the name stays photo.png.
    return RegularFile(std::move(*real), fs::path(file->path).filename().string());
  }
  return base::Fail(kErrOutsideSource);
}

base::Result<std::string> StudioFiles::Name(const base::Context& ctx, const std::string& id) {
  auto file = Resolve(ctx, id);
  if (!file) return base::Fail(file.error());
  return std::move(file->name);
}

}  // namespace ostrel::engine::studio
