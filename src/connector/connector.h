// The tools of the organization's connected apps (remote tool servers reached through the
// cloud) as agent tools of one turn: each gets a unique name for the model, calls wait for the
// person's approval when the app or the turn asks for it, and a call that waited goes on after
// the person's decision.
//
//   auto toolset = connector::Toolset({.servers = read.servers, .caller = caller,
//                                      .decision = decision, .prompt = notes,
//                                      .listings = listings});  // see listing.h
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "toolcatalog/schema.h"

namespace ostrel::connector {

inline constexpr size_t kMaxOfferedTools = 20;
inline constexpr size_t kMaxToolNameRunes = 64;

struct Tool {
  std::string name;  // the app's own name
  std::string title;
  std::string description;
  std::string schema;  // JSON Schema text of the arguments
  bool destructive = false;
  bool ask = false;     // always ask the person
  bool chosen = false;  // allowed without asking
  bool operator==(const Tool&) const = default;
};

struct Server {
  std::string id;
  std::string name;
  std::vector<Tool> tools;
  bool operator==(const Server&) const = default;
};

// How a call that waited goes on.
struct Resume {
  bool signed_in = false;
  std::optional<agent::PendingInput> input;
  bool accepted = false;
  std::string content;
  std::string task_id;
  bool stop = false;
};

struct Result {
  std::string content;
  std::string failure_code;
  bool sign_in = false;
  std::vector<std::string> scopes;
  std::optional<agent::PendingInput> input;
  std::string task_id;
  std::string task_message;
  // Still waiting for the person: a sign-in, an answer or a task.
  bool Waits() const { return sign_in || input.has_value() || !task_id.empty(); }
};

// Runs one tool call of a server.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual base::Result<Result> Call(const base::Context& ctx, const std::string& server_id,
                                    const std::string& tool, std::string_view arguments,
                                    const Resume& resume) const = 0;
};

class ListingCache;

struct ToolsetOptions {
  std::vector<Server> servers;
  std::shared_ptr<const Caller> caller;
  std::optional<agent::Decision> decision;
  std::string prompt;  // note lines about apps that cannot be used now
  // Keeps what the servers give from one turn to the next; none works it out every turn.
  std::shared_ptr<ListingCache> listings;
};

agent::Toolset Toolset(const ToolsetOptions& opts);

// The model's name of a tool: the server's name cut to 20 characters, then the tool's, at most
// 64 characters, made unique in `taken` with "_2", "_3", ... and marked taken.
std::string UniqueName(std::unordered_set<std::string>& taken, std::string_view server_name,
                       std::string_view tool_name);

// A tool's arguments schema from the app's JSON Schema text; an empty or unreadable one, or
// one the catalog cannot hold, gives {"type": "object"}.
toolcatalog::Schema ArgumentsSchema(std::string_view schema);

// The "# Connected apps" section; empty without servers and notes.
std::string ToolsetPrompt(const std::vector<Server>& servers, std::string_view notes);

}  // namespace ostrel::connector
