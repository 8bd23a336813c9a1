// The management toolset of a turn: tools with which the assistant changes how the app works
// for the person (schedules, sources, skills, connectors) through the engine's own services in
// this process. The tools are deferred (found through the agent's tool search); destructive,
// costly or proposed changes wait for the person as a pending call, and the call the person
// then allows runs once, before the first model round of the next turn.
//
//   manage::ManageOptions o{.skills = skills, .time_zone = req.time_zone(), ...};
//   if (auto ts = manage::ManageToolset(o)) toolsets.push_back(std::move(*ts));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/content.h"
#include "ostrel/engine/v1/connectors_service.connect.h"
#include "ostrel/engine/v1/sources_service.connect.h"
#include "toolcatalog/definition.h"
#include "toolcatalog/schema.h"

namespace ostrel::engine::v1 {
class ScheduleServiceHandler;
class SkillsServiceHandler;
}  // namespace ostrel::engine::v1

namespace ostrel::manage {

// The sources service as the source tools use it: its procedures, and the two steps that come
// before a folder is added (the folder check and the estimate of its work).
struct Sources {
  std::shared_ptr<engine::v1::SourcesServiceHandler> service;
  std::function<base::Status(const base::Context& ctx, const std::string& path)> check_new_source;
  std::function<base::Result<engine::v1::EstimateFolderResponse>(const base::Context& ctx,
                                                                 const std::string& path)>
      estimate_folder;
};

// The inputs of one build. A group of tools is built only when its service is present.
struct ManageOptions {
  std::shared_ptr<engine::v1::ScheduleServiceHandler> schedules;
  std::shared_ptr<Sources> sources;
  std::shared_ptr<engine::v1::SkillsServiceHandler> skills;
  std::shared_ptr<engine::v1::ConnectorsServiceHandler> connectors;
  std::string time_zone;                    // IANA; empty becomes "UTC"
  std::optional<agent::Decision> decision;  // on the call the previous answer left pending
  std::vector<std::string> too_long;        // files of this question past the attachment limits
};

// One management tool. `approved` is true only for the call the person allowed.
struct ManageTool {
  std::string name;
  std::string title;
  std::string description;
  toolcatalog::SharedSchema arguments;
  std::function<base::Result<agent::ToolResult>(const base::Context& ctx, std::string_view raw,
                                                bool approved)>
      run;
};

// The kinds of wait a tool asks ManagePending for.
enum Wait : int {
  kApproval = 0,  // neither destructive nor a proposal
  kRemoval = 1,   // destructive
  kProposal = 2,  // the model suggested the change on its own
};

inline constexpr std::string_view kStageManaging = "managing";

// The tools of each group, in their order, made from the options their run operations keep.
// A group whose service is absent has no tools.
std::vector<ManageTool> ScheduleTools(const ManageOptions& options);
std::vector<ManageTool> SourceTools(const ManageOptions& options);
std::vector<ManageTool> SkillTools(const ManageOptions& options);
std::vector<ManageTool> ConnectorTools(const ManageOptions& options);

// The toolset of a turn; nullopt when no group is built.
std::optional<agent::Toolset> ManageToolset(ManageOptions options);

// The management toolsets of every turn. Each list of tools is built once for the inputs that
// decide it (whether the connectors' tools are in, the time zone schedules are read in) and
// shared by the turns that have them; a turn's own decision and files stay its own.
//
//   manage::ManageTools tools(services);
//   auto ts = tools.Toolset(signed_in, req.time_zone(), decision, too_long);
class ManageTools {
 public:
  // The services the tools call; the options' turn fields are ignored.
  explicit ManageTools(ManageOptions services);
  ~ManageTools();
  ManageTools(const ManageTools&) = delete;
  ManageTools& operator=(const ManageTools&) = delete;

  // As ManageToolset with the services, leaving out the connectors' tools unless `connectors`.
  std::optional<agent::Toolset> Toolset(bool connectors, std::string time_zone,
                                        std::optional<agent::Decision> decision,
                                        std::vector<std::string> too_long);

 private:
  struct List;
  static constexpr size_t kKeptLists = 16;

  ManageOptions services_;
  std::mutex mu_;
  std::map<std::pair<bool, std::string>, std::shared_ptr<const List>> lists_;
};

agent::Tool ManageAgentTool(const ManageTool& tool, bool approved);

// The value as the result's JSON content.
template <typename T>
base::Result<agent::ToolResult> ManageResult(const T& value) {
  auto content = llm::ContentJSON(value);
  if (!content) return base::Fail(std::move(content.error()));
  agent::ToolResult r;
  r.content = std::move(*content);
  return r;
}

// {"status":"waiting for the user's approval"} with the pending call of the raw arguments.
agent::ToolResult ManagePending(std::string_view raw, std::string_view target, Wait kind);

// A refusal as the model reads it: a Connect error's own message and failure tag ("not_done"
// without one); any other error as "Ostrel could not make the change. Say so to the user.".
agent::ToolResult ManageFailure(const base::Error& error);

// The context line about the question's files that were too long to read.
std::string TooLongNote(const std::vector<std::string>& paths);

// The "proposal" property of create_schedule, add_source and save_skill.
toolcatalog::Schema ProposalProperty();

// The wait of a lasting change that does not always wait: none once approved; a proposal when
// the model proposes it; an approval when text from outside the person's own (a web page, a
// connector's result, another member's skill) was read earlier in the answer, since that text
// may have asked for the change; none for a change asked for in a clean answer.
std::optional<Wait> ChangeWait(const base::Context& ctx, bool proposal, bool approved);

// An object schema of the given properties that refuses any other key.
toolcatalog::Schema Arguments(std::map<std::string, toolcatalog::Schema> properties = {},
                              std::vector<std::string> required = {});

// A schema property of a type with an optional description.
toolcatalog::Schema Property(std::string type, std::string description = "");
// The schema `make` builds, built once for its call site (each lambda is a type of its own)
// and shared by every turn's tools.
template <typename Make>
const toolcatalog::SharedSchema& Once(Make make) {
  static const toolcatalog::SharedSchema schema = make();
  return schema;
}

// An engine API refusal with the given code and message, for the tools' own checks.
base::Error Refusal(base::Code code, std::string message);

}  // namespace ostrel::manage
