/*
 * Gathers the tools and notes a turn may use from the organization's connectors, and passes single
 * tool calls on to the cloud. The list is read first, page by page; then one thread per connected
 * connector fills its own slot, and the slots are merged in list order once every thread has
 * ended. Tool calls are independent of that read: each resolves the organization anew and copies
 * the answer into plain structs.
 */
#include "cloud/connectors.h"

#include <thread>
#include <utility>

#include "cloud/pages.h"
#include "ostrel/v1/connector_service.connect.h"
#include "ostrel/v2/connector_service.connect.h"

namespace ostrel::cloud {
namespace {

std::string SignInNote(const std::string& name) {
  return name +
         " needs the user to sign in on its connector page; tell the user when the request needs "
         "it.";
}

// One connected connector's slot: its server, or a note.
struct Slot {
  // Stays empty when the tools could not be read; then the note says why.
  std::optional<ConnectorServer> server;
  std::string note;
};

// Turns every failure into a note instead of an error, so one broken connector cannot spoil the
// read of the others. Runs on several threads at once, so it touches only its arguments and its
// own result.
Slot ReadTools(const base::Context& ctx, const Client& client, const std::string& organization_id,
               const v1::Connector& connector) {
  v1::ListConnectorToolsRequest req;
  req.set_organization_id(organization_id);
  req.set_connector_id(connector.id());
  auto resp = client.Connectors().ListConnectorTools(ctx, req);
  if (!resp) {
    // This code is taken to mean that the connector wants a fresh sign-in although the list called
    // it connected, so the note is the same as for an unconnected one.
    if (resp.error().code() == base::Code::kFailedPrecondition) {
      return {.note = SignInNote(connector.name())};
    }
    return {.note = connector.name() + " is unavailable right now."};
  }
  ConnectorServer server{.id = connector.id(), .name = connector.name()};
  for (const v1::ConnectorTool& t : resp->tools()) {
    // The person's own choice wins over the default: allow over a default of off keeps the tool,
    // while off over a default of allow drops it.
    v1::ConnectorToolPermission effective =
        t.permission() != v1::CONNECTOR_TOOL_PERMISSION_UNSPECIFIED ? t.permission()
                                                                    : t.default_permission();
    if (effective == v1::CONNECTOR_TOOL_PERMISSION_OFF) continue;
    server.tools.push_back({.name = t.name(),
                            .title = t.title(),
                            .description = t.description(),
                            .schema = t.input_schema(),
                            .destructive = t.destructive(),
                            .ask = effective == v1::CONNECTOR_TOOL_PERMISSION_ASK,
                            .chosen = t.permission() != v1::CONNECTOR_TOOL_PERMISSION_UNSPECIFIED});
  }
  return {.server = std::move(server)};
}

}  // namespace

base::Result<ConnectorsRead> ConnectorServers(const base::Context& ctx, const Client& client,
                                              const std::string& organization_id) {
  auto connectors = AllPages<v1::Connector>(
      0, [&](const v1::PaginationRequest& page) -> base::Result<Page<v1::Connector>> {
        v1::ListConnectorsRequest req;
        req.set_organization_id(organization_id);
        *req.mutable_pagination() = page;
        auto resp = client.Connectors().ListConnectors(ctx, req);
        if (!resp) return base::Fail(std::move(resp.error()));
        return Page<v1::Connector>::Take(resp->mutable_connectors(), resp->pagination());
      });
  if (!connectors) return base::Fail(std::move(connectors.error()));

  ConnectorsRead read;
  // Points into the connector list, which must stay alive and unchanged until the readers have
  // finished.
  std::vector<const v1::Connector*> kept;
  for (const v1::Connector& c : *connectors) {
    if (c.disabled()) continue;
    if (c.connected()) {
      kept.push_back(&c);
    } else {
      read.notes.push_back(SignInNote(c.name()));
    }
  }
  // Every connected connector at once, each into its own slot, so the order is the list's.
  std::vector<Slot> slots(kept.size());
  {
    // The inner block matters: a jthread joins when destroyed, so leaving it waits for every
    // reader before the slots are looked at. The slots vector already has its final size, so no
    // thread can move another's slot.
    std::vector<std::jthread> readers;
    readers.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      readers.emplace_back(
          [&, i] { slots[i] = ReadTools(ctx, client, organization_id, *kept[i]); });
    }
  }
  for (Slot& slot : slots) {
    // A connector whose tools are all off leaves neither a server nor a note. Notes from slots
    // come after those of unconnected connectors, which were added while walking the list.
    if (slot.server && !slot.server->tools.empty()) read.servers.push_back(std::move(*slot.server));
    if (!slot.note.empty()) read.notes.push_back(std::move(slot.note));
  }
  return read;
}

base::Result<ConnectorResult> ConnectorCaller::Call(const base::Context& ctx,
                                                    const std::string& connector_id,
                                                    const std::string& tool,
                                                    const std::string& arguments,
                                                    const ConnectorResume& resume) const {
  auto organization = organization_(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));

  v2::CallConnectorToolRequest req;
  req.set_organization_id(*organization);
  req.set_connector_id(connector_id);
  req.set_tool(tool);
  req.set_arguments(arguments);
  // An empty resume leaves the field unset, so the cloud can tell a first call from a continued
  // one.
  if (!resume.Empty()) {
    v2::ConnectorCallResume* r = req.mutable_resume();
    r->set_signed_in(resume.signed_in);
    r->set_task_id(resume.task_id);
    r->set_stop(resume.stop);
    // The acceptance and the content travel only within an answer, next to the key and request
    // state of the question they belong to.
    if (resume.input) {
      v2::ConnectorInputAnswer* answer = r->mutable_input();
      answer->set_key(resume.input->key);
      answer->set_request_state(resume.input->request_state);
      answer->set_accepted(resume.accepted);
      answer->set_content(resume.content);
    }
  }
  auto resp = v2::ConnectorServiceClient(client_.Connect()).CallConnectorTool(ctx, req);
  if (!resp) return base::Fail(std::move(resp.error()));

  ConnectorResult result{.content = resp->content(), .failure_code = resp->failure_code()};
  // Without a pending part, the waiting fields of the result keep their defaults.
  if (resp->has_pending()) {
    const v2::ConnectorPendingCall& p = resp->pending();
    result.sign_in = p.sign_in();
    result.scopes.assign(p.scopes().begin(), p.scopes().end());
    result.task_id = p.task_id();
    result.task_message = p.task_message();
    if (p.has_input()) {
      const v2::ConnectorInput& in = p.input();
      result.input = ConnectorPendingInput{.key = in.key(),
                                           .mode = in.mode(),
                                           .message = in.message(),
                                           .schema = in.schema(),
                                           .url = in.url(),
                                           .request_state = in.request_state()};
    }
  }
  return result;
}

}  // namespace ostrel::cloud
