// Skills: a SKILL.md (YAML front matter, then Markdown instructions) with up to 31 further text
// files. New validates a package, ParseFrontmatter reads and checks the front matter, Compose
// writes a SKILL.md and Body gives the instructions without the front matter.
//
//   auto skill = skill::New(text, {{"refs/a.md", "..."}});
//   if (!skill && skill::IsInvalid(skill.error())) ... skill.error().Message() ...
//   std::string md = skill::Compose("weekly-report", "Weekly summary", "Steps...");
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::skill {

inline constexpr size_t kMaxNameLength = 64;           // bytes
inline constexpr size_t kMaxDescriptionLength = 1024;  // code points
inline constexpr size_t kMaxCompatibilityLength = 500;
inline constexpr size_t kMaxFiles = 32;  // SKILL.md included
inline constexpr size_t kMaxFileBytes = 65536;
inline constexpr size_t kMaxSkillBytes = 262144;
inline constexpr size_t kMaxPathDepth = 4;
inline constexpr size_t kMaxPathBytes = 200;
inline constexpr size_t kSniffBytes = 8192;
inline constexpr size_t kMaxArchiveBytes = 4194304;
inline constexpr size_t kMaxArchiveEntries = 500;
// Limits kept by the cloud side, published here for the other sides of the system.
inline constexpr int kMaxSkillsPerMember = 100;
inline constexpr int kMaxSharedSkills = 50;
inline constexpr int kKeptVersions = 50;
inline constexpr int kMaxInvokedSkills = 5;

inline constexpr std::string_view kSkillFile = "SKILL.md";
inline constexpr std::string_view kNamePattern = "^[a-z0-9]+(-[a-z0-9]+)*$";

// The validation codes; the message of each error is the code, ": " and the path, or the code
// alone when there is no path.
inline constexpr base::ErrorKind kInvalidFrontmatter{"skill_invalid_frontmatter"};
inline constexpr base::ErrorKind kInvalidName{"skill_invalid_name"};
inline constexpr base::ErrorKind kInvalidDescription{"skill_invalid_description"};
inline constexpr base::ErrorKind kTooManyFiles{"skill_too_many_files"};
inline constexpr base::ErrorKind kInvalidPath{"skill_invalid_path"};
inline constexpr base::ErrorKind kFileTooLarge{"skill_file_too_large"};
inline constexpr base::ErrorKind kInvalidText{"skill_invalid_text"};
inline constexpr base::ErrorKind kTooLarge{"skill_too_large"};

// Whether the error is one of the validation codes above.
bool IsInvalid(const base::Error& error);

struct File {
  std::string path;  // relative, "/" between segments
  std::string content;
  bool operator==(const File&) const = default;
};

struct Skill {
  std::string name;
  std::string description;
  std::vector<File> files;  // SKILL.md first
  bool operator==(const Skill&) const = default;
};

struct Frontmatter {
  std::string name;
  std::string description;
  std::string license;
  std::string compatibility;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> allowed_tools;
  bool operator==(const Frontmatter&) const = default;
};

// The front matter block between the two "---" lines and the text after it; nullopt when
// there is no block.
struct Split {
  std::string block;
  std::string rest;
};
std::optional<Split> SplitFrontmatter(std::string_view text);

// Rewrites top-level "key: value" lines with a plain value as "key: <JSON string>".
std::string QuoteValues(std::string_view block);

// Whether a name keeps the name rule.
bool ValidName(std::string_view name);

base::Result<Frontmatter> ParseFrontmatter(std::string_view instructions);

// Validates a package: the SKILL.md text and the further files (without SKILL.md). The files
// of the result are SKILL.md, then the others sorted by path.
base::Result<Skill> New(std::string_view instructions, std::vector<File> files);

// The instructions after the front matter, trimmed; empty without a front matter.
std::string Body(std::string_view instructions);

// A SKILL.md with the name and description as front matter and the trimmed body after it.
std::string Compose(std::string_view name, std::string_view description, std::string_view body);

}  // namespace ostrel::skill
