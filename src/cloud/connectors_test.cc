/*
 * Checks the connector read and the tool call against a cloud served by the test fixture. The
 * handler below plays the listing service from data each test sets beforehand and records what it
 * was asked; the tool call goes to the fixture's own fake, which the tests load with answers or
 * errors. The first two tests cover the merged read and its failure, the last two what a call
 * sends and what it makes of the reply.
 */
#include "cloud/connectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/v2_fixture_test.h"
#include "ostrel/v1/connector_service.connect.h"

namespace ostrel::cloud {
namespace {

using testing::Cloud;
using ::testing::ElementsAre;
using testing::kOrg;

// The organization's connectors, listed two a page, and each connector's tools or refusal.
class Connectors : public v1::ConnectorServiceHandler {
 public:
  base::Result<v1::ListConnectorsResponse> ListConnectors(
      const base::Context&, const v1::ListConnectorsRequest& request) override {
    // Tool lists are requested from several threads at once, so both methods take the lock before
    // touching the shared records.
    std::lock_guard lock(mu);
    if (list_error) return base::Fail(*list_error);
    // The cursor is simply the index of the next connector as text, and an empty one starts at 0.
    size_t from =
        request.pagination().cursor().empty() ? 0 : std::stoul(request.pagination().cursor());
    v1::ListConnectorsResponse resp;
    for (size_t i = from; i < connectors.size() && i < from + 2; ++i) {
      *resp.add_connectors() = connectors[i];
    }
    // A cursor is set only while connectors remain. With eight of them the pages start at 0, 2, 4
    // and 6, and the last has no cursor because 6 + 2 is not less than 8.
    if (from + 2 < connectors.size())
      resp.mutable_pagination()->set_next_cursor(std::to_string(from + 2));
    ++list_calls;
    return resp;
  }
  base::Result<v1::ListConnectorToolsResponse> ListConnectorTools(
      const base::Context&, const v1::ListConnectorToolsRequest& request) override {
    std::lock_guard lock(mu);
    tool_requests.push_back(request);
    auto it = tools.find(request.connector_id());
    // A connector the test did not set up has an empty tool list rather than an error.
    if (it == tools.end()) return v1::ListConnectorToolsResponse();
    return it->second;
  }

  std::mutex mu;
  std::vector<v1::Connector> connectors;
  std::optional<base::Error> list_error;
  // Keyed by connector id; a value may be an error, which the handler returns as the refusal.
  std::map<std::string, base::Result<v1::ListConnectorToolsResponse>> tools;
  // Filled in arrival order, which differs from run to run because the readers are parallel.
  std::vector<v1::ListConnectorToolsRequest> tool_requests;
  int list_calls = 0;
};

v1::Connector Connector(std::string id, std::string name, bool connected, bool disabled = false) {
  v1::Connector c;
  c.set_id(std::move(id));
  c.set_name(std::move(name));
  c.set_connected(connected);
  c.set_disabled(disabled);
  return c;
}

// Derives the title and description from the name, so the expected values can be written out by
// hand. Only the name "delete" makes a tool destructive.
v1::ConnectorTool Tool(std::string name, v1::ConnectorToolPermission permission,
                       v1::ConnectorToolPermission default_permission) {
  v1::ConnectorTool t;
  t.set_name(name);
  t.set_title("Title of " + name);
  t.set_description("Does " + name);
  t.set_input_schema(R"({"type":"object"})");
  t.set_destructive(name == "delete");
  t.set_permission(permission);
  t.set_default_permission(default_permission);
  return t;
}

v1::ListConnectorToolsResponse Tools(std::vector<v1::ConnectorTool> tools) {
  v1::ListConnectorToolsResponse r;
  for (auto& t : tools) *r.add_tools() = std::move(t);
  return r;
}

// Adds the fake connector service to the fixture's cloud, next to the services it already has.
class ConnectorsTest : public testing::V2Test {
 protected:
  void RegisterMore() override { v1::Register(cloud_.rpc(), connectors_); }
  Connectors connectors_;  // outlives the cloud that serves it
};

constexpr auto kUnset = v1::CONNECTOR_TOOL_PERMISSION_UNSPECIFIED;
constexpr auto kAllow = v1::CONNECTOR_TOOL_PERMISSION_ALLOW;
constexpr auto kAsk = v1::CONNECTOR_TOOL_PERMISSION_ASK;
constexpr auto kOff = v1::CONNECTOR_TOOL_PERMISSION_OFF;

// One list covers every branch: connected, not connected, disabled either way, refused, down, and
// connected with nothing usable.
TEST_F(ConnectorsTest, ServersAndNotesInListOrder) {
  connectors_.connectors = {
      Connector("c1", "Mail", true),        Connector("c2", "Drive", false),
      Connector("c3", "Off", false, true),  Connector("c4", "Tracker", true),
      Connector("c5", "Wiki", true),        Connector("c6", "Quiet", true),
      Connector("c7", "Muted", true, true), Connector("c8", "Chat", false),
  };
  // Four mixes of choice and default: "send" takes the default and asks, "hidden" is off by
  // default, "delete" is allowed against a default of off, and "list" is switched off against a
  // default of allow. Only "send" and "delete" may remain.
  connectors_.tools["c1"] = Tools({Tool("send", kUnset, kAsk), Tool("hidden", kUnset, kOff),
                                   Tool("delete", kAllow, kOff), Tool("list", kOff, kAllow)});
  connectors_.tools["c4"] =
      base::Fail(Cloud(base::Code::kFailedPrecondition, "sign in to the connector"));
  connectors_.tools["c5"] = base::Fail(Cloud(base::Code::kUnavailable, "down"));
  // Its only tool is off, so this connector must vanish without a server or a note.
  connectors_.tools["c6"] = Tools({Tool("all_off", kOff, kAllow)});

  auto read = ConnectorServers(ctx_, *client_, kOrg);
  ASSERT_TRUE(read) << read.error().Message();
  // Eight connectors at two a page make four calls; fewer would mean that the cursor was not
  // followed to the end.
  EXPECT_EQ(connectors_.list_calls, 4);  // two a page, every page
  ASSERT_EQ(read->servers.size(), 1u);
  EXPECT_EQ(read->servers[0].id, "c1");
  EXPECT_EQ(read->servers[0].name, "Mail");
  // Compares whole structs, so the fields left out here must hold their defaults: "send" is not
  // chosen, and "delete" does not ask.
  EXPECT_THAT(read->servers[0].tools, ElementsAre(ConnectorTool{.name = "send",
                                                                .title = "Title of send",
                                                                .description = "Does send",
                                                                .schema = R"({"type":"object"})",
                                                                .ask = true},
                                                  ConnectorTool{.name = "delete",
                                                                .title = "Title of delete",
                                                                .description = "Does delete",
                                                                .schema = R"({"type":"object"})",
                                                                .destructive = true,
                                                                .chosen = true}));
  const std::string sign_in =
      " needs the user to sign in on its connector page; tell the user when the request needs it.";
  // Drive and Chat come first because their notes are written during the walk over the list;
  // Tracker and Wiki follow from the slots, in list order whichever thread ended first.
  EXPECT_THAT(read->notes, ElementsAre("Drive" + sign_in, "Chat" + sign_in, "Tracker" + sign_in,
                                       "Wiki is unavailable right now."));
  // Disabled connectors are never read.
  std::vector<std::string> read_ids;
  for (const auto& r : connectors_.tool_requests) {
    EXPECT_EQ(r.organization_id(), kOrg);
    read_ids.push_back(r.connector_id());
  }
  // Sorted because the order of arrival is not fixed; the test cares only about which connectors
  // were read, and that each was read once.
  std::sort(read_ids.begin(), read_ids.end());
  EXPECT_THAT(read_ids, ElementsAre("c1", "c4", "c5", "c6"));
}

TEST_F(ConnectorsTest, AListThatCannotBeReadFailsTheWhole) {
  connectors_.list_error = Cloud(base::Code::kPermissionDenied, "no access");
  auto read = ConnectorServers(ctx_, *client_, kOrg);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), base::Code::kPermissionDenied);
  // The failure comes before any reader starts, so no tool list may have been asked for.
  EXPECT_TRUE(connectors_.tool_requests.empty());
}

// Each case sets different fields of the resume, since any one of them is enough to make it count
// as present.
TEST_F(ConnectorsTest, CallSendsTheResumeOnlyWhenThereIsOne) {
  ConnectorPendingInput asked{.key = "k1",
                              .mode = "form",
                              .message = "Which board?",
                              .schema = "{}",
                              .url = "https://x.example",
                              .request_state = "state-7"};
  struct Case {
    const char* name;
    ConnectorResume resume;
    bool has_resume;
    bool has_input;
  } cases[] = {
      {"empty", {}, false, false},
      {"stop only", {.stop = true}, true, false},
      {"signed in", {.signed_in = true, .task_id = "t1"}, true, false},
      {"answered", {.input = asked, .accepted = true, .content = "Board A"}, true, true},
  };
  ConnectorCaller caller(*client_, Org());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = caller.Call(ctx_, "c1", "create", R"({"a":1})", c.resume);
    ASSERT_TRUE(result) << result.error().Message();
    // The newest request belongs to this case, because the calls run one after another.
    auto sent = v2_.connectors.call_connector_tool.requests().back();
    EXPECT_EQ(sent.organization_id(), kOrg);
    EXPECT_EQ(sent.connector_id(), "c1");
    EXPECT_EQ(sent.tool(), "create");
    EXPECT_EQ(sent.arguments(), R"({"a":1})");
    ASSERT_EQ(sent.has_resume(), c.has_resume);
    // Reading an absent protobuf message gives its defaults, so these lines hold for the empty
    // case as well, where the expected values are false and empty.
    EXPECT_EQ(sent.resume().stop(), c.resume.stop);
    EXPECT_EQ(sent.resume().signed_in(), c.resume.signed_in);
    EXPECT_EQ(sent.resume().task_id(), c.resume.task_id);
    ASSERT_EQ(sent.resume().has_input(), c.has_input);
    if (c.has_input) {
      EXPECT_EQ(sent.resume().input().key(), "k1");
      EXPECT_EQ(sent.resume().input().request_state(), "state-7");
      EXPECT_TRUE(sent.resume().input().accepted());
      EXPECT_EQ(sent.resume().input().content(), "Board A");
    }
  }
}

// The queries run in sequence against one fake: a finished call, a waiting one, a cloud error, and
// an organization that cannot be resolved.
TEST_F(ConnectorsTest, CallReadsTheResultAndWhatWaits) {
  v2::CallConnectorToolResponse done;
  done.set_content("created");
  v2_.connectors.call_connector_tool.Answer(done);
  ConnectorCaller caller(*client_, Org());
  auto plain = caller.Call(ctx_, "c1", "create", "{}", {});
  ASSERT_TRUE(plain) << plain.error().Message();
  // Equality over the whole struct also proves that nothing is reported as waiting.
  EXPECT_EQ(*plain, ConnectorResult{.content = "created"});

  v2::CallConnectorToolResponse waiting;
  waiting.set_failure_code("needs_input");
  v2::ConnectorPendingCall* p = waiting.mutable_pending();
  p->set_sign_in(true);
  p->add_scopes("read");
  p->add_scopes("write");
  p->set_task_id("t9");
  p->set_task_message("working");
  v2::ConnectorInput* in = p->mutable_input();
  in->set_key("k");
  // Every text differs from the others, so a swapped field in the copying code would show up in
  // the comparison.
  in->set_mode("url");
  in->set_message("m");
  in->set_schema("s");
  in->set_url("u");
  in->set_request_state("r");
  v2_.connectors.call_connector_tool.Answer(waiting);
  auto pending = caller.Call(ctx_, "c1", "create", "{}", {});
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_EQ(*pending,
            (ConnectorResult{.failure_code = "needs_input",
                             .sign_in = true,
                             .scopes = {"read", "write"},
                             .input = ConnectorPendingInput{"k", "url", "m", "s", "u", "r"},
                             .task_id = "t9",
                             .task_message = "working"}));

  v2_.connectors.call_connector_tool.Fail(Cloud(base::Code::kUnauthenticated, "expired"));
  auto failed = caller.Call(ctx_, "c1", "create", "{}", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "unauthenticated: expired");  // unchanged

  // The error comes from resolving the organization, before a request is built.
  auto refused = ConnectorCaller(*client_, Refuse()).Call(ctx_, "c1", "create", "{}", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no organization chosen");
  // Three requests for four calls: the refused one never reached the cloud.
  EXPECT_EQ(v2_.connectors.call_connector_tool.requests().size(), 3u);
}

}  // namespace
}  // namespace ostrel::cloud
