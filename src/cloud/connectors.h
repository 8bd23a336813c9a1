// The organization's connectors ("connected apps") as a turn may use them: the servers with the
// tools the person has not switched off, notes for the model about connectors it cannot use
// now, and one tool call through the cloud.
//
//   auto read = cloud::ConnectorServers(ctx, client, organization_id);
//   cloud::ConnectorCaller caller(client, organization);
//   auto result = caller.Call(ctx, connector_id, "create_issue", R"({"title":"x"})", {});
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "cloud/inference.h"

namespace ostrel::cloud {

struct ConnectorTool {
  std::string name;
  std::string title;
  std::string description;
  std::string schema;  // JSON Schema text of the arguments
  bool destructive = false;
  // The permission in force asks the person before each call.
  bool ask = false;
  // The person chose the permission rather than taking the default.
  bool chosen = false;
  bool operator==(const ConnectorTool&) const = default;
};

struct ConnectorServer {
  std::string id;
  std::string name;
  std::vector<ConnectorTool> tools;
  bool operator==(const ConnectorServer&) const = default;
};

struct ConnectorsRead {
  std::vector<ConnectorServer> servers;
  // For the model, about connectors it cannot use now.
  std::vector<std::string> notes;
};

// Lists every connector of the organization (all pages), leaves out disabled ones, notes those
// that need a sign-in, and reads the tools of each connected one at once. Fails only when the
// connector list cannot be read; a tool list that fails becomes a note.
base::Result<ConnectorsRead> ConnectorServers(const base::Context& ctx, const Client& client,
                                              const std::string& organization_id);

// A question of a connector that waits for the person.
struct ConnectorPendingInput {
  std::string key;
  std::string mode;
  std::string message;
  std::string schema;
  std::string url;
  std::string request_state;
  bool operator==(const ConnectorPendingInput&) const = default;
};

// How a call that waited for the person goes on.
struct ConnectorResume {
  bool signed_in = false;
  // The pending question answered, with the answer.
  std::optional<ConnectorPendingInput> input;
  bool accepted = false;
  std::string content;
  std::string task_id;
  bool stop = false;
  bool Empty() const {
    return !signed_in && !input && !accepted && content.empty() && task_id.empty() && !stop;
  }
};

struct ConnectorResult {
  std::string content;
  std::string failure_code;
  // Set when the call waits for the person.
  bool sign_in = false;
  std::vector<std::string> scopes;
  std::optional<ConnectorPendingInput> input;
  std::string task_id;
  std::string task_message;
  bool operator==(const ConnectorResult&) const = default;
};

class ConnectorCaller {
 public:
  ConnectorCaller(Client client, Organization organization)
      : client_(std::move(client)), organization_(std::move(organization)) {}

  // One tool call; the cloud's errors come back unchanged.
  base::Result<ConnectorResult> Call(const base::Context& ctx, const std::string& connector_id,
                                     const std::string& tool, const std::string& arguments,
                                     const ConnectorResume& resume) const;

 private:
  Client client_;
  Organization organization_;
};

}  // namespace ostrel::cloud
