// The skill tools of one answer: the catalog of offered skills within its budget, load_skill
// and read_skill_file over a FileReader, and a prefetch that loads the skills the person
// picked for the message.
//
//   agent::Toolset ts = skill::Toolset(available, {"weekly-report"}, reader);
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"

namespace ostrel::skill {

inline constexpr size_t kMaxCatalogLength = 8000;
inline constexpr size_t kShortDescriptionLength = 200;

// "skill is no longer available": the version of a skill is gone.
inline constexpr base::ErrorKind kErrUnavailable{"skill is no longer available"};

// One skill offered to one answer.
struct Available {
  std::string skill_id;
  std::string version_id;  // the id under which the reader finds the files
  std::string name;
  std::string description;
  int32_t version = 0;
  std::chrono::system_clock::time_point saved_at;  // the zero time for built-in skills
  std::vector<std::string> paths;                  // files other than SKILL.md
  // Written by someone other than the person (another member): its text is marked as coming
  // from outside, as a web page's is.
  bool third_party = false;
  bool operator==(const Available&) const = default;
};

// Reads one file of a skill version; kErrUnavailable when the version is gone.
using FileReader = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& version_id, const std::string& path)>;

// The skills kept in the catalog: all when within the budget, else with shortened descriptions
// and the oldest not-picked skills removed until it fits.
std::vector<Available> WithinBudget(std::vector<Available> skills,
                                    std::span<const std::string> invoked);

// The first of `paths` that `path` names, as it is or relative to the folder of `from`.
std::optional<std::string> ResolvePath(std::span<const std::string> paths, std::string_view path,
                                       std::string_view from);

// The catalog section of the prompt for the kept skills.
std::string Catalog(std::span<const Available> skills);

agent::Toolset Toolset(std::vector<Available> skills, std::vector<std::string> invoked,
                       FileReader read);

// The skill toolsets of every answer over one reader. The tools of each list of skills (what
// the catalog keeps of them) are built once and shared by the answers that offer that list; the
// latest few lists are kept. The picked skills' prefetch is each answer's own.
//
//   skill::Tools tools(reader);
//   agent::Toolset ts = tools.Toolset(available, {"weekly-report"});
class Tools {
 public:
  explicit Tools(FileReader read);
  ~Tools();
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

  // As Toolset with this reader.
  agent::Toolset Toolset(std::vector<Available> skills, const std::vector<std::string>& invoked);

  struct Kept;

 private:
  static constexpr size_t kKeptLists = 4;

  FileReader read_;
  std::mutex mu_;
  std::deque<std::shared_ptr<const Kept>> kept_;  // the latest used first
};

}  // namespace ostrel::skill
