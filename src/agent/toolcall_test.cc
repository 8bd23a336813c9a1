// Tool calls through whole turns: budgets at their limits and one past them, refusals, name
// resolution, deferred tools and find_tools, and the texts shared with toolsets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/run.h"
#include "agent/turn.h"
#include "agent/turn_fixture_test.h"
#include "json/json.h"

namespace ostrel::agent {
namespace {

using testing::Call;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MakeTool;
using ::testing::Not;
using testing::Page;
using testing::ReadResult;

constexpr std::string_view kContextLimit =
    R"({"error":"This result exceeds the reading budget and was not included. Finish using the evidence already read."})";

class ToolCallTest : public testing::TurnTest {
 protected:
  // A tool whose content has as many bytes as its arguments ask for ({"n": bytes}).
  Tool Sized(std::string name = "fetch", int images = 0) {
    return MakeTool(name, "reading_web", [images](const base::Context&, std::string_view args) {
      auto v = json::Parse(args);
      size_t n = static_cast<size_t>(*v->Find("n")->AsInt());
      ToolResult r;
      r.content = std::string(n, 'x');
      r.images.resize(images, llm::Image{"image/png", "png"});
      return base::Result<ToolResult>(r);
    });
  }
  void AddToolset(std::vector<Tool> tools, std::vector<Tool> deferred = {}) {
    Toolset ts;
    ts.tools = std::move(tools);
    ts.deferred = std::move(deferred);
    opts_.toolsets.push_back(std::move(ts));
  }
  static llm::ToolCall SizedCall(std::string id, size_t n, std::string name = "fetch") {
    return Call(id, std::move(name), "{\"n\":" + std::to_string(n) + ",\"id\":\"" + id + "\"}");
  }
  // The tool messages the second model call read, in order.
  std::vector<std::string> ToolAnswers(size_t call = 1) {
    std::vector<std::string> out;
    auto calls = llm_->calls();
    for (const llm::Message& m : calls.at(call).messages) {
      // Long results are compared by size, so that a failure prints something readable.
      if (m.role == "tool") {
        out.push_back(m.content.size() > 2000 ? std::to_string(m.content.size()) + " bytes"
                                              : m.content);
      }
    }
    return out;
  }
};

TEST_F(ToolCallTest, FiveCallsRunPerReply) {
  AddToolset({Sized()});
  std::vector<llm::ToolCall> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(SizedCall("c" + std::to_string(i), 10 + i));
  llm_->AddCalls(seven);
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.stats.tool_calls.at("fetch"), 5);
  auto calls = llm_->calls();
  std::vector<std::string> ids;
  for (const llm::Message& m : calls[1].messages) {
    if (m.role == "tool") ids.push_back(m.tool_call_id);
  }
  EXPECT_THAT(ids, ElementsAre("c0", "c1", "c2", "c3", "c4", "c5", "c6"));
  auto answers = ToolAnswers();
  EXPECT_EQ(answers[4], std::string(14, 'x'));
  const std::string refused =
      R"({"error":"Only 5 tool calls run per step. This one was not executed; request it again if still needed."})";
  EXPECT_EQ(answers[5], refused);
  EXPECT_EQ(answers[6], refused);
}

TEST_F(ToolCallTest, ResultSizeLimit) {
  struct Case {
    size_t bytes;
    int images;
    bool accepted;
  };
  for (Case c :
       {Case{80000, 0, true}, Case{80001, 0, false}, Case{76000, 1, true}, Case{79000, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, images " + std::to_string(c.images));
    llm_ = std::make_shared<llm::ScriptedCompleter>();
    opts_.llm = llm_;
    opts_.toolsets.clear();
    AddToolset({Sized("fetch", c.images)});
    llm_->AddCalls({SizedCall("c1", c.bytes)});
    llm_->AddText("Done.");
    RunResult r = Run();
    ASSERT_FALSE(r.error);
    auto answers = ToolAnswers();
    ASSERT_EQ(answers.size(), 1u);
    if (c.accepted) {
      EXPECT_EQ(answers[0], std::to_string(c.bytes) + " bytes");
      EXPECT_EQ(llm_->calls()[1].tools.size(), llm_->calls()[0].tools.size());  // still gathering
    } else {
      EXPECT_EQ(answers[0], kContextLimit);
      EXPECT_TRUE(llm_->calls()[1].tools.empty());  // the writing call
    }
  }
}

TEST_F(ToolCallTest, ImagesOfResultsFollowTheToolMessagesInCallOrder) {
  constexpr std::string_view kImagesNote =
      "<system-reminder>\nThese are the images that the tool results above list, in the same "
      "order.\n</system-reminder>";
  Tool look = MakeTool("look", "viewing_figures", [](const base::Context&, std::string_view a) {
    auto v = json::Parse(a);
    std::string name = v->Find("name")->as_string();
    ToolResult r;
    r.content = "{}";
    for (int64_t i = 0; i < *v->Find("n")->AsInt(); ++i) {
      r.images.push_back(llm::Image{"image/png", name + std::to_string(i)});
    }
    return base::Result<ToolResult>(r);
  });
  Toolset ts;
  ts.tools = {look};
  ts.prefetch = Prefetch({{look, R"({"name":"p","n":1})"}});
  opts_.toolsets = {ts};
  llm_->AddCalls({Call("a", "look", R"({"name":"a","n":1})"),
                  Call("b", "look", R"({"name":"b","n":0})"),
                  Call("c", "look", R"({"name":"c","n":2})")});
  llm_->AddText("Done.");
  ASSERT_FALSE(Run().error);
  auto calls = llm_->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The prefetched call's image follows its tool message.
  const auto& first = calls[0].messages;
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[3].role, "tool");
  EXPECT_EQ(first[4].role, "user");
  EXPECT_EQ(first[4].content, kImagesNote);
  ASSERT_EQ(first[4].images.size(), 1u);
  EXPECT_EQ(first[4].images[0].data, "p0");
  // One user message after the three tool messages holds all images of the reply in call order.
  const auto& second = calls[1].messages;
  ASSERT_EQ(second.size(), 5u + 1u + 3u + 1u);
  for (size_t i = 6; i < 9; ++i) EXPECT_EQ(second[i].role, "tool");
  EXPECT_EQ(second[9].role, "user");
  EXPECT_EQ(second[9].content, kImagesNote);
  std::vector<std::string> data;
  for (const llm::Image& img : second[9].images) data.push_back(img.data);
  EXPECT_THAT(data, ElementsAre("a0", "c0", "c1"));
}

TEST_F(ToolCallTest, TurnReadingBudgetHoldsAtItsLimit) {
  AddToolset({Sized()});
  // 240,000 bytes in three results fit exactly; one byte more does not.
  llm_->AddCalls(
      {SizedCall("a", 80000), SizedCall("b", 80000), SizedCall("c", 80000), SizedCall("d", 1)});
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  auto answers = ToolAnswers();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[2], "80000 bytes");
  EXPECT_EQ(answers[3], kContextLimit);
}

TEST_F(ToolCallTest, BudgetAfterTwoHundredThousandBytes) {
  AddToolset({Sized()});
  llm_->AddCalls(
      {SizedCall("a", 80000), SizedCall("b", 80000), SizedCall("c", 40000), SizedCall("d", 50000)});
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(ToolAnswers()[3], kContextLimit);
}

TEST_F(ToolCallTest, ReadPagesCountTheLargerOfContentAndView) {
  Tool read = MakeTool("read", "reading_pages", [](const base::Context&, std::string_view) {
    ToolResult r = ReadResult({Page("d1", 0, "A.pdf", "Short page.")});
    r.content = std::string(30000, 'y');  // replaced by a much smaller view
    return base::Result<ToolResult>(r);
  });
  AddToolset({read, Sized()});
  llm_->AddCalls({Call("r", "read"), SizedCall("a", 80000), SizedCall("b", 80000),
                  SizedCall("c", 50000), SizedCall("d", 1)});
  llm_->AddText("Done [S1].");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  auto answers = ToolAnswers();
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_THAT(answers[0], HasSubstr(R"("ref":"S1")"));
  EXPECT_EQ(answers[3], "50000 bytes");  // 30,000 + 210,000 = 240,000
  EXPECT_EQ(answers[4], kContextLimit);
}

TEST_F(ToolCallTest, RefusedResultLeavesItsPagesUncitable) {
  Tool read = MakeTool("read", "reading_pages", [](const base::Context&, std::string_view) {
    ToolResult r = ReadResult({Page("d1", 0, "A.pdf", std::string(90000, 'z'))});
    return base::Result<ToolResult>(r);
  });
  AddToolset({read});
  llm_->AddCalls({Call("r", "read")});
  llm_->AddText("Done [S1].");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(ToolAnswers()[0], kContextLimit);
  EXPECT_TRUE(r.answer.citations.empty());
}

TEST_F(ToolCallTest, SkillLoadsStopAtEight) {
  Tool skill = MakeTool("load_skill", "reading_skill", [](const base::Context&, std::string_view) {
    ToolResult r;
    r.content = R"({"skill":"ok"})";
    r.skill = LoadedSkill{"s", "Skill", 1, "/"};
    return base::Result<ToolResult>(r);
  });
  skill.instructions = true;
  AddToolset({skill});
  for (int round = 0; round < 2; ++round) {
    std::vector<llm::ToolCall> calls;
    for (int i = 0; i < 5; ++i) {
      int n = round * 5 + i;
      calls.push_back(
          Call("k" + std::to_string(n), "load_skill", "{\"n\":" + std::to_string(n) + "}"));
    }
    llm_->AddCalls(calls);
  }
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.stats.tool_calls.at("load_skill"), 8);
  auto answers = ToolAnswers(2);
  ASSERT_EQ(answers.size(), 10u);
  EXPECT_EQ(answers[7], R"({"skill":"ok"})");
  EXPECT_EQ(
      answers[8],
      R"({"error":"Only 8 skill loads run per answer. This one was not executed; continue with the skills already loaded."})");
  // Refusals show no step: 10 model... steps are 3 model calls and 8 tool calls.
  int64_t max_step = 0;
  for (const Event& e : events_) max_step = std::max(max_step, e.step);
  EXPECT_EQ(max_step, 2 + 8 + 1 + 1);
}

TEST_F(ToolCallTest, DuplicateCallsAreRefusedAndFailedOnesRunAgain) {
  int runs = 0;
  Tool flaky = MakeTool("check", "searching", [&](const base::Context&, std::string_view args) {
    ++runs;
    ToolResult r;
    r.content = "{}";
    if (args.find("fail") != std::string_view::npos) r.failure_code = "not_found";
    return base::Result<ToolResult>(r);
  });
  AddToolset({flaky});
  llm_->AddCalls({Call("a", "check", R"({"x": 1, "y": "ü"})"),
                  Call("b", "check", R"({ "y":"\u00fc","x":1.0 })"),
                  Call("c", "check", R"({"mode":"fail"})"),
                  Call("d", "check", R"({"mode":"fail"})")});
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(runs, 3);
  auto answers = ToolAnswers();
  EXPECT_EQ(
      answers[1],
      R"({"error":"This exact call already succeeded in this answer and was not executed again. Use its earlier result."})");
  // A tool's own failure code shows its step as failed.
  bool failed_step = false;
  for (const Event& e : events_) failed_step |= e.failure_code == "not_found" && e.failed && e.done;
  EXPECT_TRUE(failed_step);
}

TEST_F(ToolCallTest, InvalidArgumentsAreAnsweredAndTheTurnGoesOn) {
  llm_->AddCalls({Call("a", "calculate", R"({"bad":true})")});
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(ToolAnswers()[0],
            R"({"error":"Invalid tool arguments. Check the tool schema before trying again."})");
  bool shown = false;
  for (const Event& e : events_) shown |= e.failure_code == "invalid_arguments" && e.failed;
  EXPECT_TRUE(shown);
}

TEST_F(ToolCallTest, AfterTheStopOnlyGatheredAndOutputToolsRun) {
  int searches = 0, outputs = 0;
  Tool search = MakeTool("search", "searching", [&](const base::Context&, std::string_view) {
    ++searches;
    return base::Result<ToolResult>(ReadResult({Page("d1", 0, "A", "a")}));
  });
  Tool big = MakeTool("fetch", "reading_web", [](const base::Context&, std::string_view) {
    ToolResult r;
    r.content = std::string(80001, 'x');
    return base::Result<ToolResult>(r);
  });
  Tool doc =
      MakeTool("create_document", "making_document", [&](const base::Context&, std::string_view) {
        ++outputs;
        ToolResult r;
        r.content = R"({"ok":true})";
        return base::Result<ToolResult>(r);
      });
  doc.output = true;
  AddToolset({search, big, doc});
  llm_->AddCalls({Call("a", "fetch"), Call("b", "search"), Call("c", "calculate"),
                  Call("d", "create_document")});
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(searches, 0);
  EXPECT_EQ(outputs, 1);
  auto answers = ToolAnswers();
  EXPECT_EQ(
      answers[1],
      R"({"error":"Retrieval stopped. This tool was not executed. Finish using the evidence already read."})");
  EXPECT_EQ(answers[2], R"({"results":["4"]})");
  EXPECT_EQ(answers[3], R"({"ok":true})");
}

TEST_F(ToolCallTest, OutputToolIsRefusedWhileTheTurnWaitsForTheUser) {
  Tool doc =
      MakeTool("create_document", "making_document", [](const base::Context&, std::string_view) {
        ToolResult r;
        r.content = "{}";
        return base::Result<ToolResult>(r);
      });
  doc.output = true;
  AddToolset({doc});
  llm_->AddCalls({Call("a", "ask_user"), Call("b", "create_document")});
  llm_->AddText("Which one?");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_THAT(ToolAnswers()[1], HasSubstr("Retrieval stopped."));
}

TEST_F(ToolCallTest, BareNamesResolveToOneConnectorTool) {
  auto connector = [](std::string name) {
    return MakeTool(name, "using_connector", [name](const base::Context&, std::string_view) {
      ToolResult r;
      r.content = "{\"tool\":\"" + name + "\"}";
      return base::Result<ToolResult>(r);
    });
  };
  AddToolset({connector("acme_search")});
  llm_->AddCalls({Call("a", "search")});
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(ToolAnswers()[0], R"({"tool":"acme_search"})");

  // Two connector tools ending the same way: the bare name is no tool.
  llm_ = std::make_shared<llm::ScriptedCompleter>();
  opts_.llm = llm_;
  opts_.toolsets.clear();
  AddToolset({connector("acme_search"), connector("beta_search")});
  llm_->AddCalls({Call("a", "search")});
  llm_->AddText("Done.");
  r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_THAT(LastMessage(1), HasSubstr("Call only the tools offered."));

  // Only connector tools answer to a bare name.
  llm_ = std::make_shared<llm::ScriptedCompleter>();
  opts_.llm = llm_;
  opts_.toolsets.clear();
  Tool own = connector("acme_search");
  own.stage = "searching";
  AddToolset({own});
  llm_->AddCalls({Call("a", "search")});
  llm_->AddText("Done.");
  r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_THAT(LastMessage(1), HasSubstr("Call only the tools offered."));

  // The offered list is searched before the deferred one, each on its own: one match in each
  // resolves to the offered tool.
  llm_ = std::make_shared<llm::ScriptedCompleter>();
  opts_.llm = llm_;
  opts_.toolsets.clear();
  AddToolset({connector("acme_search")}, {connector("beta_search")});
  llm_->AddCalls({Call("a", "search")});
  llm_->AddText("Done.");
  r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(ToolAnswers()[0], R"({"tool":"acme_search"})");
}

TEST_F(ToolCallTest, ToolNamesInStatusTextsStayValidJson) {
  Tool odd = MakeTool("say_\"hi\"", "using_connector", nullptr);
  AddToolset({}, {odd});
  llm_->AddCalls({Call("a", "say_\"hi\"")});
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  std::string answer = ToolAnswers()[0];
  auto v = json::Parse(answer);
  ASSERT_TRUE(v.has_value()) << answer;
  EXPECT_EQ(v->Find("status")->as_string(),
            "This tool was not loaded and was not executed. It is available now as say_\"hi\": "
            "call it again in your next step.");
}

TEST_F(ToolCallTest, ThirdPartyFlagReachesLaterCalls) {
  std::vector<bool> seen;
  Tool web = MakeTool("fetch_page", "reading_web", [&](const base::Context& ctx, std::string_view) {
    seen.push_back(ReadThirdParty(ctx));
    ToolResult r;
    r.content = "{}";
    r.third_party = true;
    return base::Result<ToolResult>(r);
  });
  AddToolset({web});
  llm_->AddCalls({Call("a", "fetch_page", R"({"u":1})"), Call("b", "fetch_page", R"({"u":2})")});
  llm_->AddText("Done.");
  ASSERT_FALSE(Run().error);
  EXPECT_THAT(seen, ElementsAre(false, true));
}

TEST_F(ToolCallTest, SecondScanGetsTheJoinNoteAndOffersJoinScans) {
  int n = 0;
  Tool scan = MakeTool("scan_documents", "scanning", [&](const base::Context&, std::string_view) {
    ToolResult r;
    r.scan = Scan{};
    r.scan->instruction = "scan " + std::to_string(n++);
    return base::Result<ToolResult>(r);
  });
  AddToolset({scan});
  llm_->AddCalls(
      {Call("a", "scan_documents", R"({"i":1})"), Call("b", "scan_documents", R"({"i":2})")});
  llm_->AddCalls({Call("c", "join_scans", R"({"scan_index":0})")});
  llm_->AddText("Done [scan:2].");
  RunResult r = Run();
  ASSERT_FALSE(r.error) << r.error->Message();
  auto answers = ToolAnswers();
  EXPECT_THAT(answers[0], Not(HasSubstr("join_scans")));
  EXPECT_THAT(
      answers[1],
      HasSubstr(
          R"("note":"To relate the rows of this scan to those of another scan of this answer by a value they share, such as a number, call join_scans instead of comparing rows yourself.")"));
  auto calls = llm_->calls();
  EXPECT_EQ(calls[1].tools.back().function.name, "join_scans");
  EXPECT_THAT(ToolAnswers(2)[2], HasSubstr(R"("scan_index":2)"));
  ASSERT_EQ(r.answer.scans.size(), 1u);
  EXPECT_EQ(r.answer.scans[0].instruction, "joined 2");
}

TEST_F(ToolCallTest, FindToolsScoresAndOffersFiveAtMost) {
  auto tool = [](std::string name, std::string description, std::string stage = "managing") {
    Tool t = MakeTool(name, stage, nullptr);
    t.definition.title = name;
    t.definition.description = description;
    return t;
  };
  AddToolset({}, {tool("drive_list", "List."), tool("drive_upload_files", "Upload."),
                  tool("upload", "Send."), tool("notes", "Keeps files."),
                  tool("zzz", "Nothing to see."), tool("accents", "Über éé.")});
  llm_->AddCalls({Call("a", "find_tools", R"({"query":"drive upload files"})")});
  llm_->AddCalls({Call("b", "find_tools", R"({"query":"to a be"})")});
  // Words are lower-cased by Unicode and measured in code points: "éé" is too short.
  llm_->AddCalls({Call("c", "find_tools", R"({"query":"ÉÉ,ZZZ"})")});
  llm_->AddCalls({Call("d", "find_tools", "{\"query\":\"\\tÜBER\\n\"}")});
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  // upload 100+0, drive_upload_files 9, drive_list 3, notes 1 (description); zzz nothing.
  EXPECT_EQ(
      ToolAnswers(1)[0],
      R"({"tools":[{"name":"upload","description":"Send."},{"name":"drive_upload_files","description":"Upload."},{"name":"drive_list","description":"List."},{"name":"notes","description":"Keeps files."}]})");
  EXPECT_EQ(ToolAnswers(2)[1], R"({"tools":[]})");
  EXPECT_EQ(ToolAnswers(3)[2], R"({"tools":[{"name":"zzz","description":"Nothing to see."}]})");
  EXPECT_EQ(ToolAnswers(4)[3], R"({"tools":[{"name":"accents","description":"Über éé."}]})");
}

TEST_F(ToolCallTest, FindToolsRefusesBadQueries) {
  AddToolset({}, {MakeTool("hidden", "managing", nullptr)});
  std::string long_query(201, 'a');
  llm_->AddCalls({Call("a", "find_tools", R"({"query":"   "})"),
                  Call("b", "find_tools", "{\"query\":\"" + long_query + "\"}"),
                  Call("c", "find_tools", R"({"query":"x","more":1})"),
                  Call("d", "find_tools", R"({"query":)"),
                  Call("e", "find_tools", "{\"query\":\"x\"}" + std::string(65536, ' '))});
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  for (const std::string& a : ToolAnswers()) {
    EXPECT_EQ(a,
              R"({"error":"Invalid tool arguments. Check the tool schema before trying again."})");
  }
}

TEST_F(ToolCallTest, SevenMatchesOfferFiveAndASecondSearchFindsTheRest) {
  std::vector<Tool> deferred;
  for (int i = 0; i < 7; ++i)
    deferred.push_back(MakeTool("export_" + std::to_string(i), "managing", nullptr));
  AddToolset({}, deferred);
  llm_->AddCalls({Call("a", "find_tools", R"({"query":"export"})")});
  llm_->AddCalls({Call("b", "find_tools", R"({"query":"export again"})")});
  llm_->AddText("Done.");
  ASSERT_FALSE(Run().error);
  auto first = json::Parse(ToolAnswers(1)[0]);
  auto second = json::Parse(ToolAnswers(2)[1]);
  EXPECT_EQ(first->Find("tools")->as_array().size(), 5u);
  ASSERT_EQ(second->Find("tools")->as_array().size(), 2u);
  EXPECT_EQ(second->Find("tools")->as_array()[0].Find("name")->as_string(), "export_5");
}

TEST(FoundToolsNoteTest, NamesFortyOwnToolsFirst) {
  std::vector<Tool> deferred;
  deferred.push_back(MakeTool("acme_send", "using_connector", nullptr));
  for (int i = 0; i < 44; ++i) {
    Tool t = MakeTool("tool_" + std::to_string(i), "managing", nullptr);
    t.definition.title = i == 0 ? "tool_0" : "";
    deferred.push_back(t);
  }
  deferred[2].definition.title = "Second";
  std::vector<const Tool*> offered;
  for (const Tool& t : deferred) offered.push_back(&t);
  std::string note = FoundToolsNote(offered);
  EXPECT_TRUE(
      note.starts_with("Tools you can find with find_tools: tool_0, tool_1 (Second), tool_2, "));
  EXPECT_TRUE(note.ends_with("tool_39, and 5 more, found by keywords."));
  EXPECT_EQ(note.find("acme_send"), std::string::npos);
}

TEST(CallKeyTest, EqualJsonValuesHaveOneKey) {
  EXPECT_EQ(CallKey("t", R"({"b":[1,2],"a":"x"})"),
            CallKey("t", R"( { "a" : "\u0078", "b" : [1.0, 2e0] } )"));
  EXPECT_NE(CallKey("t", R"({"a":1})"), CallKey("t", R"({"a":"1"})"));
  EXPECT_NE(CallKey("t", R"({"a":1})"), CallKey("u", R"({"a":1})"));
  EXPECT_EQ(CallKey("t", "not json"), "t not json");
  // Numbers compare by their exact value: notations agree, integers past a double's precision
  // stay apart.
  EXPECT_EQ(CallKey("t", "[10, -0.5, 0, 1200]"), CallKey("t", "[1e1, -5E-1, -0.0, 12.00e2]"));
  EXPECT_NE(CallKey("t", R"({"id":9007199254740993})"), CallKey("t", R"({"id":9007199254740992})"));
  EXPECT_NE(CallKey("t", "[0.1]"), CallKey("t", "[0.10000000000000001]"));
  EXPECT_NE(CallKey("t", "[1e400]"), CallKey("t", R"(["1e400"])"));
}

TEST(TextsTest, ActionAndDeclinedNoteQuoteTheTitle) {
  PendingToolCall call;
  call.title = "Send \"Q3\" report\\draft";
  call.connector_name = "Acme Mail";
  EXPECT_EQ(Action(call), R"("Send \"Q3\" report\\draft" of Acme Mail)");
  call.connector_name.clear();
  call.title = "Delete\nall";
  EXPECT_EQ(Action(call), R"("Delete\nall")");
  EXPECT_EQ(DeclinedNote(call),
            "The user declined the action \"Delete\\nall\" that the previous answer asked about; "
            "do not ask for it again unless the user asks.");
}

TEST(TextsTest, ReadPagesNoteListsRefsNamesAndLocations) {
  SourcePage a = Page("d1", 0, "Budget \"24\".xlsx", "x");
  a.ref = "S1";
  SourcePage b = Page("d2", 4, "Notes", "y");
  b.ref = "S2";
  b.page_count = 0;
  std::vector<SourcePage> pages = {a, b};
  EXPECT_EQ(ReadPagesNote(pages),
            "These sources are already read and citable. Do not read them again.\n- ref S1: "
            "\"Budget \\\"24\\\".xlsx\", page 1 of 3\n- ref S2: \"Notes\", page 5");
}

TEST(FailureTest, WritesTheErrorObject) {
  ToolResult r = Failure("page_limit", "Too <many> pages & more");
  EXPECT_EQ(r.content, R"({"error":"Too <many> pages & more"})");
  EXPECT_EQ(r.failure_code, "page_limit");
}

TEST(EvidenceTest, RefsFollowTheReadingOrder) {
  Evidence e;
  std::vector<SourcePage> batch = {Page("d1", 0, "A", "a"), Page("d2", 1, "B", "b"),
                                   Page("d1", 0, "A", "a again")};
  e.Add(batch);
  EXPECT_EQ(e.page_count(), 2u);
  EXPECT_EQ(e.Source("S1")->markdown, "a again");
  EXPECT_EQ(e.Source(" S2 ")->citation.document_id, "d2");
  EXPECT_EQ(e.Source("S3"), nullptr);
  EXPECT_EQ(e.Source("S0"), nullptr);
  EXPECT_EQ(e.Source("Sx"), nullptr);
  std::vector<SourcePage> more = {Page("d2", 1, "B", "b"), Page("d3", 0, "C", "c")};
  e.WithRefs(more);
  EXPECT_EQ(more[0].ref, "S2");
  EXPECT_EQ(more[1].ref, "S3");
  e.Hide(std::vector<SourcePage>{Page("d1", 0, "A", "a"), Page("d9", 0, "Z", "z"),
                                 Page("d9", 0, "Z", "z")});
  auto all = e.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].citation.document_id, "d9");
  // The same pages, held in place.
  std::vector<const SourcePage*> pages = e.AllPages();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], e.Source("S1"));
  EXPECT_EQ(pages[2]->citation.document_id, "d9");
  EXPECT_EQ(pages[2]->markdown, "z");
}

}  // namespace
}  // namespace ostrel::agent
