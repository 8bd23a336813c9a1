// The fake cloud's ostrel.v1 SkillService, each procedure a Script that tests set and read.
//
//   fakecloud::SkillService skills;             // outlives the cloud that serves it
//   v1::Register(cloud.rpc(), skills);          // before Start
//   skills.list_skills.Answer(response);
#pragma once

#include "fakecloud/script.h"
#include "ostrel/v1/skill_service.connect.h"

namespace ostrel::fakecloud {

// Forwards the SkillService procedures to public scripts, so a test decides the replies and the
// handlers hold no logic of their own. A request arrives through an override, goes with its
// context into the script for that procedure, and the script's result returns unchanged, whether
// it is a response or an error. The scripts are the whole state of the class.
class SkillService : public v1::SkillServiceHandler {
 public:
  base::Result<v1::ListSkillsResponse> ListSkills(const base::Context& ctx,
                                                  const v1::ListSkillsRequest& request) override {
    return list_skills(ctx, request);
  }
  base::Result<v1::GetSkillResponse> GetSkill(const base::Context& ctx,
                                              const v1::GetSkillRequest& request) override {
    return get_skill(ctx, request);
  }
  base::Result<v1::CreateSkillResponse> CreateSkill(
      const base::Context& ctx, const v1::CreateSkillRequest& request) override {
    return create_skill(ctx, request);
  }
  base::Result<v1::ImportSkillsResponse> ImportSkills(
      const base::Context& ctx, const v1::ImportSkillsRequest& request) override {
    return import_skills(ctx, request);
  }
  base::Result<v1::DeleteSkillResponse> DeleteSkill(
      const base::Context& ctx, const v1::DeleteSkillRequest& request) override {
    return delete_skill(ctx, request);
  }
  base::Result<v1::SetSkillPreferenceResponse> SetSkillPreference(
      const base::Context& ctx, const v1::SetSkillPreferenceRequest& request) override {
    return set_skill_preference(ctx, request);
  }

  // No script here knows of another: an answer given through create_skill does not make the skill
  // appear in list_skills or get_skill. A test that needs them to agree sets each one, or gives
  // them callbacks that share its own state.
  Script<v1::ListSkillsRequest, v1::ListSkillsResponse> list_skills;
  Script<v1::GetSkillRequest, v1::GetSkillResponse> get_skill;
  Script<v1::CreateSkillRequest, v1::CreateSkillResponse> create_skill;
  Script<v1::ImportSkillsRequest, v1::ImportSkillsResponse> import_skills;
  Script<v1::DeleteSkillRequest, v1::DeleteSkillResponse> delete_skill;
  Script<v1::SetSkillPreferenceRequest, v1::SetSkillPreferenceResponse> set_skill_preference;
};

}  // namespace ostrel::fakecloud
