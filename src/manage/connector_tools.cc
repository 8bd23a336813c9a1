// The connectors group: list the organization's connected apps and turn one on or off for the
// person's answers.
#include "manage/manage.h"

namespace ostrel::manage {

namespace v1 = engine::v1;

namespace {

// What the model sends to switch a connector. Both fields have defaults, so an empty
// `connector_id` is how the tool recognizes a missing one.
struct ConnectorArguments {
  std::string connector_id;
  bool enabled = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connector_id", &ConnectorArguments::connector_id),
                        json::Field("enabled", &ConnectorArguments::enabled));
  }
};

struct ConnectorView {
  std::string id;
  std::string name;
  bool enabled = false;
  // Kept optional so that "not signed in" and "no sign-in needed" differ: a held false is written
  // out, while an empty value drops the key.
  std::optional<bool> signed_in;  // only for a connector that needs a sign-in
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connector_id", &ConnectorView::id),
                        json::Field("name", &ConnectorView::name),
                        json::Field("used_in_answers", &ConnectorView::enabled),
                        json::Field("signed_in", &ConnectorView::signed_in, json::kOmitEmpty));
  }
};

struct Listing {
  std::vector<ConnectorView> connectors;
  bool user_adds_connectors = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connectors", &Listing::connectors),
                        json::Field("user_adds_connectors", &Listing::user_adds_connectors));
  }
};

struct Used {
  bool used_in_answers = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("used_in_answers", &Used::used_in_answers));
  }
};

}  // namespace

std::vector<ManageTool> ConnectorTools(const ManageOptions& options) {
  // Without the service the group is empty, and the run operations below can use the pointer
  // unchecked.
  if (!options.connectors) return {};
  // The lambdas capture this shared pointer by value, so the tools keep the service alive after
  // `options` is gone.
  std::shared_ptr<v1::ConnectorsServiceHandler> connectors = options.connectors;
  std::vector<ManageTool> tools;

  // `Once` keeps the first schema built at this call site for the life of the process, so the
  // lambda must not depend on `options`.
  tools.push_back({.name = "list_connectors",
                   .title = "List connectors",
                   .description =
                       "List the apps the organization connected, with whether the user's "
                       "answers use each and whether they signed in to it. Owners and admins add "
                       "connectors in Console; members ask them there.",
                   .arguments = Once([&] { return Arguments(); }),
                   .run = [connectors](const base::Context& ctx, std::string_view,
                                       bool) -> base::Result<agent::ToolResult> {
                     auto listed = connectors->ListConnectors(ctx, v1::ListConnectorsRequest());
                     if (!listed) return ManageFailure(listed.error());
                     Listing out;
                     out.user_adds_connectors = listed->can_add();
                     for (const v1::Connector& c : listed->connectors()) {
                       // The service reports `disabled` and the model reads `used_in_answers`,
                       // hence the negation.
                       ConnectorView v{c.id(), c.name(), !c.disabled(), std::nullopt};
                       if (c.needs_sign_in()) v.signed_in = c.signed_in();
                       out.connectors.push_back(std::move(v));
                     }
                     return ManageResult(out);
                   }});

  tools.push_back(
      {.name = "set_connector_enabled",
       .title = "Turn connector on or off",
       .description = "Turn a connected app on or off for the user's answers. Changes start "
                      "with the next answer.",
       .arguments = Once([&] {
         return Arguments({{"connector_id", Property("string")}, {"enabled", Property("boolean")}},
                          {"connector_id", "enabled"});
       }),
       .run = [connectors](const base::Context& ctx, std::string_view raw,
                           bool approved) -> base::Result<agent::ToolResult> {
         ConnectorArguments args;
         // Arguments that cannot be used fail the call itself, whereas refusals and service errors
         // further down come back as results the model can read.
         if (auto s = llm::DecodeArguments(raw, &args); !s) return base::Fail(s.error());
         if (args.connector_id.empty()) return base::Fail(llm::kErrInvalidToolArguments);
         // The list is fetched before anything changes, both to refuse an unknown ID and to get
         // the name shown to the person.
         auto listed = connectors->ListConnectors(ctx, v1::ListConnectorsRequest());
         if (!listed) return ManageFailure(listed.error());
         // Points into `listed`, which must stay alive and unchanged until the name has been read.
         const v1::Connector* found = nullptr;
         for (const v1::Connector& c : listed->connectors()) {
           if (c.id() == args.connector_id) found = &c;
           if (found) break;
         }
         if (!found) {
           return ManageFailure(Refusal(
               base::Code::kNotFound, "no connector has this ID; list the connectors for theirs"));
         }
         // This must stand before the switch, so that a waiting change has no effect yet. The
         // condition tests whether a wait is present and not its value, since `kApproval` is 0.
         if (auto wait = ChangeWait(ctx, /*proposal=*/false, approved)) {
           // The raw text is passed on as received, because the approved call later runs with
           // these same arguments.
           return ManagePending(raw, found->name(), *wait);
         }
         v1::SetConnectorEnabledRequest req;
         req.set_connector_id(args.connector_id);
         req.set_enabled(args.enabled);
         if (auto s = connectors->SetConnectorEnabled(ctx, req); !s)
           return ManageFailure(s.error());
         // Echoes the requested state, as the service's response is not read.
         return ManageResult(Used{args.enabled});
       }});
  return tools;
}

}  // namespace ostrel::manage
