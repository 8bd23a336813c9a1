// The Studio toolset of one turn: the agent's tools that read and change the organization's
// Studio, the Studio section of the system prompt, and the user's decision on the previous
// answer's pending Studio call (run before the first model call, or noted as declined). The
// tools are built once for each list (read-only or not, with local source files or without) and
// shared by every turn; the turn's record (organization, model, request ids...) reaches them
// through the context its `bind` makes.
//
//   agent::Toolset studio = studio::Toolset({.cloud = client, .organization = org_id,
//                                            .model = model_id, .sources = files,
//                                            .decision = decision});
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "cloud/client.h"
#include "studio/tool.h"

namespace ostrel::studio {

// Names the local source files that an upload card proposes, by their index ids.
class SourceFiles {
 public:
  virtual ~SourceFiles() = default;
  // The file's display name, or an error whose text is a sentence for the user.
  virtual base::Result<std::string> Name(const base::Context& ctx, const std::string& id) = 0;
};

struct ToolsetOptions {
  cloud::Client cloud;
  std::string organization;  // every call runs under it; every record read is checked against it
  bool read_only = false;    // only the read tools, no write paragraph, decisions ignored
  std::string model;         // the turn's model id
  std::shared_ptr<SourceFiles> sources;     // may be null
  std::optional<agent::Decision> decision;  // the answer to the previous answer's pending call
};

// What the tools of one turn share; it does not change once made. The tools themselves are built
// once and read it from the context their turn binds (agent::Toolset::bind).
struct ToolsetRecord {
  ToolsetOptions options;
  base::Uuid seed;  // random, per turn: the namespace of request ids

  // The request id of a creating call: the same parts give the same id within the turn.
  std::string RequestID(const std::vector<std::string_view>& parts) const {
    return studio::RequestID(seed, parts);
  }
};

// A maker of one tool; its body takes the calling turn's record.
using ToolMaker = StudioTool (*)();

// A Studio tool called with no turn's record in its context.
inline constexpr base::ErrorKind kErrNoTurn{"studio tool called outside a turn"};

// The stage of every Studio tool's progress step.
inline constexpr std::string_view kStageUsingStudio = "using_studio";

// The Studio section of the system prompt and its two paragraphs that follow it.
extern const std::string_view kStudioSection;
extern const std::string_view kWriteParagraph;
extern const std::string_view kUploadParagraph;

agent::Toolset Toolset(ToolsetOptions options);

}  // namespace ostrel::studio
