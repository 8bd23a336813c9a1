// The skills group: list, save (create or change), turn on or off, and delete the person's
// skills through the skills service.
#include "manage/manage.h"
#include "ostrel/engine/v1/skills_service.connect.h"

namespace ostrel::manage {

namespace v1 = engine::v1;

namespace {

// The three texts are optional so that save_skill can tell a field left out from one given.
// enabled and proposal are plain flags that read false when their key is absent; the schema of
// set_skill_enabled lists enabled as required.
struct SkillArguments {
  std::string skill_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> instructions;
  bool enabled = false;
  bool proposal = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("skill_id", &SkillArguments::skill_id),
                        json::Field("name", &SkillArguments::name),
                        json::Field("description", &SkillArguments::description),
                        json::Field("instructions", &SkillArguments::instructions),
                        json::Field("enabled", &SkillArguments::enabled),
                        json::Field("proposal", &SkillArguments::proposal));
  }
};

// list_skills fills this by position, and the last four members are all bool. Reordering them
// would still compile but put the values under the wrong keys, so change the order here and there
// together.
struct SkillView {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  bool built_in = false;
  bool mine = false;
  bool shared = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("skill_id", &SkillView::id),
                        json::Field("name", &SkillView::name),
                        json::Field("description", &SkillView::description),
                        json::Field("enabled", &SkillView::enabled),
                        json::Field("built_in", &SkillView::built_in, json::kOmitEmpty),
                        json::Field("mine", &SkillView::mine),
                        json::Field("shared", &SkillView::shared, json::kOmitEmpty));
  }
};

struct Listing {
  std::vector<SkillView> skills;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("skills", &Listing::skills));
  }
};

// Carries the ID from the service's reply, which is how the model learns the ID of a skill it has
// just created and can name it in a later call.
struct Saved {
  std::string status;
  std::string skill_id;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("status", &Saved::status),
                        json::Field("skill_id", &Saved::skill_id));
  }
};

// Repeats the value that was asked for once the service has accepted it; the skill is not read
// back.
struct Enabled {
  bool enabled = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("enabled", &Enabled::enabled));
  }
};

// Listing, Status and Decode also exist in schedule_tools.cc with other contents. The unnamed
// namespace keeps the two sets apart at link time.
struct Status {
  std::string status;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("status", &Status::status));
  }
};

// An empty skill_id passes unless needs_id is set. save_skill relies on that, since there an empty
// ID means a new skill; turning on or off and deleting both need one.
base::Result<SkillArguments> Decode(std::string_view raw, bool needs_id) {
  SkillArguments args;
  if (auto s = llm::DecodeArguments(raw, &args); !s) return base::Fail(s.error());
  if (needs_id && args.skill_id.empty()) return base::Fail(llm::kErrInvalidToolArguments);
  return args;
}

// Only builds the request; the caller still sends it through the service's GetSkill and handles
// the error.
v1::GetSkillRequest Get(const std::string& id) {
  v1::GetSkillRequest req;
  req.set_id(id);
  return req;
}

}  // namespace

std::vector<ManageTool> SkillTools(const ManageOptions& options) {
  // No skills service means no skill tools, so the lambdas use their copied shared_ptr without a
  // null test.
  if (!options.skills) return {};
  std::shared_ptr<v1::SkillsServiceHandler> skills = options.skills;
  std::vector<ManageTool> tools;

  tools.push_back({.name = "list_skills",
                   .title = "List skills",
                   .description =
                       "List the skills the user sees: those included with Ostrel and the "
                       "organization's, with whether each is on for the user and whether it is "
                       "theirs.",
                   .arguments = Once([&] { return Arguments(); }),
                   .run = [skills](const base::Context& ctx, std::string_view,
                                   bool) -> base::Result<agent::ToolResult> {
                     auto listed = skills->ListSkills(ctx, v1::ListSkillsRequest());
                     if (!listed) return ManageFailure(listed.error());
                     Listing out;
                     for (const v1::Skill& s : listed->skills()) {
                       // The order must follow the members of SkillView. Instructions are not part
                       // of the listing.
                       out.skills.push_back({s.id(), s.name(), s.description(), s.enabled(),
                                             s.built_in(), s.mine(), s.shared()});
                     }
                     return ManageResult(out);
                   }});

  toolcatalog::Schema name =
      Property("string", "Lowercase words joined by hyphens, such as weekly-report.");
  name.max_length = 64;
  // Accepts "weekly-report" and "q3"; refuses "Weekly", "-report" and "weekly--report", because a
  // hyphen must stand between two runs of lowercase letters or digits.
  name.pattern = "^[a-z0-9]+(-[a-z0-9]+)*$";
  toolcatalog::Schema description = Property(
      "string", "What the skill does and when Ostrel should use it, in a sentence or two.");
  description.min_length = 1;
  description.max_length = 1024;
  toolcatalog::Schema instructions = Property(
      "string", "The instructions in Markdown, written for Ostrel, in the user's language.");
  instructions.min_length = 1;
  tools.push_back(
      {.name = "save_skill",
       .title = "Save skill",
       .description = "Create a skill, instructions Ostrel follows whenever a request matches "
                      "its description, or change one of the user's own. A new skill is the "
                      "user's and private until they share it. Fields left out of a change stay "
                      "as they are.",
       .arguments = Once([&] {
         // No key is marked as required, because the need depends on the case: creating takes all
         // three texts, while a change can give skill_id and a single text. The run function
         // checks this after merging.
         return Arguments(
             {{"skill_id", Property("string", "The skill to change; leave it out to create one.")},
              {"name", name},
              {"description", description},
              {"instructions", instructions},
              {"proposal", ProposalProperty()}});
       }),
       .run = [skills](const base::Context& ctx, std::string_view raw,
                       bool approved) -> base::Result<agent::ToolResult> {
         auto args = Decode(raw, /*needs_id=*/false);
         if (!args) return base::Fail(args.error());
         v1::SaveSkillRequest req;
         req.set_id(args->skill_id);
         // A change starts from the stored skill and then lays the given fields over it, so this
         // read must come before the three overrides. With skill_id and only a new description,
         // the request keeps the stored name and instructions. A failed read ends the call before
         // anything is saved.
         if (!args->skill_id.empty()) {
           auto current = skills->GetSkill(ctx, Get(args->skill_id));
           if (!current) return ManageFailure(current.error());
           req.set_name(current->skill().name());
           req.set_description(current->skill().description());
           // The instructions come from the reply itself, beside the skill and not inside it.
           req.set_instructions(current->instructions());
         }
         if (args->name) req.set_name(*args->name);
         if (args->description) req.set_description(*args->description);
         if (args->instructions) req.set_instructions(*args->instructions);
         // Checks the merged request and so covers both cases: a new skill with only a name fails
         // for its missing texts, and a change that sets a text to "" fails too, though the stored
         // one was filled.
         if (req.name().empty() || req.description().empty() || req.instructions().empty()) {
           return base::Fail(llm::kErrInvalidToolArguments);
         }
         // Waiting comes after the merge, so the line shown has the final name and description
         // even when the arguments gave only one of them, as in "weekly-report: Drafts the weekly
         // report".
         if (auto wait = ChangeWait(ctx, args->proposal, approved)) {
           return ManagePending(raw, req.name() + ": " + req.description(), *wait);
         }
         auto saved = skills->SaveSkill(ctx, req);
         if (!saved) return ManageFailure(saved.error());
         return ManageResult(Saved{"saved", saved->skill().id()});
       }});

  tools.push_back({.name = "set_skill_enabled",
                   .title = "Turn skill on or off",
                   .description = "Turn a skill on or off for the user's answers.",
                   .arguments = Once([&] {
                     return Arguments(
                         {{"skill_id", Property("string")}, {"enabled", Property("boolean")}},
                         {"skill_id", "enabled"});
                   }),
                   .run = [skills](const base::Context& ctx, std::string_view raw,
                                   bool approved) -> base::Result<agent::ToolResult> {
                     auto args = Decode(raw, /*needs_id=*/true);
                     if (!args) return base::Fail(args.error());
                     // The skill is read only when the change has to wait, to show its name
                     // instead of its ID. Otherwise the request goes straight to the service, and
                     // an unknown ID is left for SetSkillEnabled to answer.
                     if (auto wait = ChangeWait(ctx, args->proposal, approved)) {
                       auto current = skills->GetSkill(ctx, Get(args->skill_id));
                       if (!current) return ManageFailure(current.error());
                       return ManagePending(raw, current->skill().name(), *wait);
                     }
                     v1::SetSkillEnabledRequest req;
                     req.set_id(args->skill_id);
                     req.set_enabled(args->enabled);
                     if (auto s = skills->SetSkillEnabled(ctx, req); !s)
                       return ManageFailure(s.error());
                     return ManageResult(Enabled{args->enabled});
                   }});

  tools.push_back(
      {.name = "delete_skill",
       .title = "Delete skill",
       .description = "Delete one of the user's own skills, for everyone it is shared with.",
       .arguments = Once([&] {
         return Arguments({{"skill_id", Property("string")}}, {"skill_id"});
       }),
       .run = [skills](const base::Context& ctx, std::string_view raw,
                       bool approved) -> base::Result<agent::ToolResult> {
         auto args = Decode(raw, /*needs_id=*/true);
         if (!args) return base::Fail(args.error());
         // Read on both the first and the approved run, so an ID the service can't find ends here
         // and no delete is sent.
         auto current = skills->GetSkill(ctx, Get(args->skill_id));
         if (!current) return ManageFailure(current.error());
         // Asks for approval on every unapproved call, without ChangeWait and its conditions, and
         // returns before the delete request is built.
         if (!approved) return ManagePending(raw, current->skill().name(), kRemoval);
         v1::DeleteSkillRequest req;
         req.set_id(args->skill_id);
         if (auto s = skills->DeleteSkill(ctx, req); !s) return ManageFailure(s.error());
         return ManageResult(Status{"deleted"});
       }});
  return tools;
}

}  // namespace ostrel::manage
