// What every Studio tool shares: the form in which a tool is handed to the toolset, the
// refusals with their failure codes, the turning of failures into tool results, pending calls
// that wait for the user, request ids of creating calls, the target text of an approval card,
// and strict argument decoding.
//
//   base::Result<agent::ToolResult> Run(const base::Context& ctx, const ToolsetRecord& t,
//                                       std::string_view raw, bool allowed) {
//     Arguments args;
//     if (auto s = Decode(raw, &args); !s) return base::Fail(s.error());
//     if (bad) return base::Fail(Refusal(kNotReady, "The export is running: ..."));
//     if (!allowed) return Pending("cancel_training", "Cancel a training", raw, name, true, {});
//     ...
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "llm/content.h"
#include "toolcatalog/definition.h"

namespace ostrel::studio {

struct ToolsetRecord;

// A tool's body: `toolset` is the state of the turn that calls it (the tools are built once and
// shared by every turn); `allowed` is true only when the toolset repeats a call the user approved.
using ToolBody = std::function<base::Result<agent::ToolResult>(
    const base::Context& ctx, const ToolsetRecord* toolset, std::string_view arguments,
    bool allowed)>;

// A tool as its maker hands it to the toolset.
struct StudioTool {
  toolcatalog::Definition definition;  // name, title, description, argument schema
  ToolBody run;
};

// The failure codes of the tools' own refusals; each is the kind of its refusal.
inline constexpr base::ErrorKind kInvalidArguments{"invalid_arguments"};
inline constexpr base::ErrorKind kOutsideScope{"outside_scope"};
inline constexpr base::ErrorKind kNotFound{"not_found"};
inline constexpr base::ErrorKind kNotReady{"not_ready"};
inline constexpr base::ErrorKind kNotTrainable{"not_trainable"};
inline constexpr base::ErrorKind kNotImageDataset{"not_image_dataset"};
inline constexpr base::ErrorKind kUnknownFiles{"unknown_files"};
inline constexpr base::ErrorKind kStudioUnavailable{"studio_unavailable"};

// An expected failure of a tool: the code (one of the kinds above) and a sentence for the model.
base::Error Refusal(const base::ErrorKind& code, std::string message);
// The refusal for a record of another organization, dataset or model than the one named.
base::Error ErrOutside();

// A failure as the model reads it.
struct Explained {
  std::string code;
  std::string message;
};

// The failure code and sentence of an error: a refusal as it is, else by the cloud's code.
Explained Explain(const base::Error& err);
// A Connect error's own message, or the whole text of any other error.
std::string ConnectMessage(const base::Error& err);
// Invalid arguments and an ended context stay errors of the call; every other failure becomes
// the result {"error": message} with its code.
base::Result<agent::ToolResult> Failed(const base::Context& ctx, const base::Error& err);

// The result whose content is the tool-result JSON of `value`.
template <typename T>
base::Result<agent::ToolResult> Result(const T& value) {
  auto content = llm::ContentJSON(value);
  if (!content) return base::Fail(content.error());
  agent::ToolResult r;
  r.content = std::move(*content);
  return r;
}

// The result of a call that waits for the user's approval.
agent::ToolResult Pending(std::string_view tool, std::string_view title, std::string_view arguments,
                          std::string target, bool destructive, std::optional<agent::Cost> cost);

// The text of an approval card: up to 3 names, ", +N" for the others, after "container: ".
std::string Target(std::string_view container, const std::vector<std::string>& names);

// The name-based SHA-1 UUID of the parts joined by NUL bytes, in the namespace `seed`.
std::string RequestID(const base::Uuid& seed, const std::vector<std::string_view>& parts);

// Strict decoding of a call's arguments; any failure is llm::kErrInvalidToolArguments.
template <typename T>
base::Status Decode(std::string_view arguments, T* target) {
  return llm::DecodeArguments(arguments, target);
}

}  // namespace ostrel::studio
