/*
 * Turns an organization's connectors into the options of the agent's connector toolset and carries
 * the tool calls to the cloud. ConnectorOptions reads the servers, copies them into the toolset's
 * own types and hands over a CloudConnectorCaller, held by shared pointer so it outlives the
 * function. Later calls go through Call, which converts the resume state on the way out and the
 * result on the way back.
 */
#include "engine/chat/connected_apps.h"

#include "base/log.h"

namespace ostrel::engine::chat {

namespace {

// An absent input stays absent instead of becoming one with empty fields. This mirrors AgentInput:
// a question that came in there goes back here with its key and request_state unchanged, so a
// field added to one function is lost on the round trip unless the other has it too.
std::optional<cloud::ConnectorPendingInput> CloudInput(
    const std::optional<agent::PendingInput>& in) {
  if (!in) return std::nullopt;
  return cloud::ConnectorPendingInput{.key = in->key,
                                      .mode = in->mode,
                                      .message = in->message,
                                      .schema = in->schema,
                                      .url = in->url,
                                      .request_state = in->request_state};
}

std::optional<agent::PendingInput> AgentInput(
    const std::optional<cloud::ConnectorPendingInput>& in) {
  if (!in) return std::nullopt;
  return agent::PendingInput{.key = in->key,
                             .mode = in->mode,
                             .message = in->message,
                             .schema = in->schema,
                             .url = in->url,
                             .request_state = in->request_state};
}

}  // namespace

base::Result<connector::Result> CloudConnectorCaller::Call(const base::Context& ctx,
                                                           const std::string& server_id,
                                                           const std::string& tool,
                                                           std::string_view arguments,
                                                           const connector::Resume& resume) const {
  cloud::ConnectorResume r{.signed_in = resume.signed_in,
                           .input = CloudInput(resume.input),
                           .accepted = resume.accepted,
                           .content = resume.content,
                           .task_id = resume.task_id,
                           .stop = resume.stop};
  // An error here means the cloud call itself failed. A failure reported by the app arrives as a
  // success with failure_code set and is passed on as a result.
  auto called = caller_.Call(ctx, server_id, tool, std::string(arguments), r);
  if (!called) return base::Fail(std::move(called.error()));
  return connector::Result{.content = std::move(called->content),
                           .failure_code = std::move(called->failure_code),
                           .sign_in = called->sign_in,
                           .scopes = std::move(called->scopes),
                           .input = AgentInput(called->input),
                           .task_id = std::move(called->task_id),
                           .task_message = std::move(called->task_message)};
}

std::vector<connector::Server> ConnectorToolServers(
    const std::vector<cloud::ConnectorServer>& read) {
  std::vector<connector::Server> servers;
  servers.reserve(read.size());
  for (const auto& s : read) {
    connector::Server& server = servers.emplace_back();
    server.id = s.id;
    server.name = s.name;
    server.tools.reserve(s.tools.size());
    for (const auto& t : s.tools) {
      server.tools.push_back({.name = t.name,
                              .title = t.title,
                              .description = t.description,
                              .schema = t.schema,
                              .destructive = t.destructive,
                              .ask = t.ask,
                              .chosen = t.chosen});
    }
  }
  return servers;
}

std::optional<connector::ToolsetOptions> ConnectorOptions(
    const base::Context& ctx, std::shared_ptr<account::AccountService> accounts,
    connectors::ConnectorsService* connectors, const KeptKey& key,
    std::optional<agent::Decision> decision) {
  if (key.organization.empty()) return std::nullopt;
  // Both sources end in one shared, read-only form, so the code below needn't know whether the
  // service or the cloud supplied the servers.
  base::Result<std::shared_ptr<const cloud::ConnectorsRead>> read;
  if (connectors != nullptr) {
    read = connectors->Servers(ctx, key);
  } else if (auto got = cloud::ConnectorServers(ctx, accounts->cloud(), key.organization)) {
    read = std::make_shared<const cloud::ConnectorsRead>(std::move(*got));
  } else {
    // `got` was declared in the condition above and is still in scope here, holding the error.
    read = base::Fail(std::move(got.error()));
  }
  if (!read) {
    base::LogWarn("connectors not read", {{"error", read.error().Message()}});
    return std::nullopt;
  }
  const cloud::ConnectorsRead& servers = **read;
  connector::ToolsetOptions options;
  options.servers = ConnectorToolServers(servers.servers);
  // The lambda looks the organization up when it is run, not now, and its copy of the shared
  // pointer keeps the account service alive for as long as the caller exists.
  cloud::Organization pays = [accounts](const base::Context& c) {
    return accounts->CurrentOrganization(c);
  };
  options.caller = std::make_shared<CloudConnectorCaller>(accounts->cloud(), std::move(pays));
  options.decision = std::move(decision);
  // Newlines go only between notes: "a" and "b" give "a\nb", and no notes leave the prompt
  // untouched.
  for (size_t i = 0; i < servers.notes.size(); ++i) {
    if (i > 0) options.prompt += "\n";
    options.prompt += servers.notes[i];
  }
  return options;
}

}  // namespace ostrel::engine::chat
