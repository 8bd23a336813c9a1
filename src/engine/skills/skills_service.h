// The engine API's SkillsService: built-in skills carried inside the engine (switched on and
// off per person through a synced setting) and the organization's skills kept by Ostrel Cloud
// (versioned packages of files, switched per person by the cloud's preference, shared through
// the sharing service). Each turn asks it for the skills toolset, whose list of organization
// skills is kept a few seconds and dropped by every change made here.
//
//   auto skills = SkillsService::New({.store = store, .owner = ..., .organization = ...});
//   if (!skills) return base::Fail(skills.error().Wrap("open skills"));
//   v1::Register(server, **skills);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/account/account_service.h"
#include "engine/kept_reads.h"
#include "engine/owner.h"
#include "engine/store.h"
#include "ostrel/engine/v1/skills_service.connect.h"
#include "skill/skill.h"
#include "skill/tools.h"

namespace ostrel::engine::skills {

// The largest file ImportSkills reads.
inline constexpr size_t kMaxImportBytes = 4194304;
// The bytes of organization skill files kept in memory between turns; the least recently used
// versions go first.
inline constexpr size_t kMaxCachedBytes = 32 << 20;

struct SkillsOptions {
  std::shared_ptr<Store> store;
  // The account hub's current owner: whose built-in switches apply.
  std::function<base::Result<Owner>(const base::Context&)> owner;
  // The signed-in organization's skill and sharing clients.
  std::function<base::Result<account::OrgSkills>(const base::Context&)> organization;
  // The skill and sharing clients for an organization the caller has read.
  std::function<account::OrgSkills(std::string organization)> clients;
  const base::Clock* clock = nullptr;  // null: the real clock
  size_t max_cached_bytes = kMaxCachedBytes;
};

// A ZIP archive of the files, each entry named name + "/" + path, Deflate, no time.
base::Result<std::string> SkillArchive(const std::string& name,
                                       const std::vector<skill::File>& files);

class SkillsService : public v1::SkillsServiceHandler {
 public:
  // Reads and validates the built-in skills; their first failure is the error.
  static base::Result<std::shared_ptr<SkillsService>> New(SkillsOptions options);

  base::Result<v1::ListSkillsResponse> ListSkills(const base::Context& ctx,
                                                  const v1::ListSkillsRequest& req) override;
  base::Result<v1::GetSkillResponse> GetSkill(const base::Context& ctx,
                                              const v1::GetSkillRequest& req) override;
  base::Result<v1::SaveSkillResponse> SaveSkill(const base::Context& ctx,
                                                const v1::SaveSkillRequest& req) override;
  base::Result<v1::SetSkillEnabledResponse> SetSkillEnabled(
      const base::Context& ctx, const v1::SetSkillEnabledRequest& req) override;
  base::Result<v1::SetSkillSharedResponse> SetSkillShared(
      const base::Context& ctx, const v1::SetSkillSharedRequest& req) override;
  base::Result<v1::DeleteSkillResponse> DeleteSkill(const base::Context& ctx,
                                                    const v1::DeleteSkillRequest& req) override;
  base::Result<v1::ImportSkillsResponse> ImportSkills(const base::Context& ctx,
                                                      const v1::ImportSkillsRequest& req) override;

  // The skills toolset of one turn with the names picked for the message: none when no skill
  // is offered. The turn's owner chooses the built-in switches; its signed-in organization
  // (account.organization, empty when signed out) the organization's skills. An error fails
  // the turn's set-up.
  base::Result<std::vector<agent::Toolset>> Toolset(const base::Context& ctx, const Owner& owner,
                                                    const KeptKey& account,
                                                    const std::vector<std::string>& invoked);
  // A file of a built-in skill or of a cached organization skill version; the skill package's
  // kErrUnavailable when there is none.
  base::Result<std::string> ReadFile(const base::Context& ctx, const std::string& id,
                                     const std::string& path);

  const std::vector<skill::Skill>& built_in() const { return built_in_; }

 private:
  explicit SkillsService(SkillsOptions options);

  const skill::Skill* FindBuiltIn(std::string_view id) const;
  Owner SwitchesOwner(const base::Context& ctx) const;
  base::Result<std::vector<v1::Skill>> BuiltInListed(const base::Context& ctx, const Owner& owner);
  base::Result<std::vector<skill::File>> VersionFiles(const base::Context& ctx,
                                                      const account::OrgSkills& org,
                                                      const ostrel::v1::Skill& listed);
  void Remember(const std::string& id, int32_t version, std::vector<skill::File> files);
  std::chrono::system_clock::time_point Now() const;

  SkillsOptions options_;
  std::vector<skill::Skill> built_in_;
  // The organization's skills as turns list them.
  KeptReads<std::vector<ostrel::v1::Skill>> listed_;
  // The skill tools of the lists turns offer, built once each, reading through ReadFile.
  skill::Tools tools_;

  // One switch of the built-in skills at a time: the read, change and store of the list.
  std::mutex switching_;

  struct Version {
    int32_t version = 0;
    std::vector<skill::File> files;
    size_t bytes = 0;
    std::list<std::string>::iterator used;  // its place in used_
  };
  std::mutex mu_;  // guards files_, used_ and cached_bytes_
  std::map<std::string, Version> files_;
  std::list<std::string> used_;  // skill ids, most recently used first
  size_t cached_bytes_ = 0;
};

}  // namespace ostrel::engine::skills
