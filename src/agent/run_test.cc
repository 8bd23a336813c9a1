// Turns against a scripted model: golden transcripts of the main roads, stop reasons, refused
// replies, writing with the plain model, prefetch, deferred tools, waiting for the user, and
// stops by cancellation and by the deadline.
#include "agent/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/turn.h"
#include "agent/turn_fixture_test.h"
#include "json/json.h"

namespace ostrel::agent {
namespace {

using testing::Call;
using ::testing::HasSubstr;
using testing::MakeTool;
using ::testing::Not;
using testing::Page;
using testing::ReadResult;

using Reply = llm::ScriptedCompleter::Reply;

// Each test queues the model's replies in the order the turn will ask for them, runs the turn,
// then checks the recorded calls, the events and the result. The index of a call is therefore the
// index of its scripted reply, so call 3 is the one answered by the fourth reply. A change that
// adds or drops a model call shifts every later reply and index.
class RunTest : public testing::TurnTest {
 protected:
  // A toolset with a search and two deferred tools, and a model that finds and calls one.
  void ScriptDeferredUpload() {
    // Two tests share this setup and compare against one golden transcript, one with the toolsets
    // copied and one with them taken over. A change here alters both, and the script must stay the
    // same for the two runs to be comparable.
    Toolset ts;
    ts.tools = {Search()};
    ts.sources = true;
    ts.deferred = {
        MakeTool("drive_upload_files", "using_connector",
                 [](const base::Context&, std::string_view) {
                   ToolResult r;
                   r.content = R"({"uploaded":1})";
                   return base::Result<ToolResult>(r);
                 }),
        MakeTool("make_table", "making_document", nullptr),
    };
    // Marks make_table as an output tool. The script leaves it uncalled, which is why it can have
    // a null function.
    ts.deferred[1].output = true;
    opts_.toolsets.push_back(ts);
    // The query names the upload tool in words, and the next reply calls it by its full name. The
    // third reply is plain text and ends the turn.
    llm_->AddCalls({Call("c1", "find_tools", R"({"query":"drive upload files"})")});
    llm_->AddCalls({Call("c2", "drive_upload_files")});
    llm_->AddText("Uploaded.");
  }
  // A searching tool whose every call reads the next page of document "d1".
  Tool Search(std::string name = "search") {
    return MakeTool(name, "searching", [this](const base::Context&, std::string_view) {
      // The counter lives in the fixture and not in the tool, so copies of the tool made for the
      // toolset go on counting together. Page numbers start at 0: the first call reads page 0,
      // which the finish note shows as "page 1 of 3", and the second reads page 1.
      int n = searches_++;
      return base::Result<ToolResult>(ReadResult(
          {Page("d1", n, "Invoices.pdf", "Invoice " + std::to_string(n) + " totals 10 EUR.")}));
    });
  }
  // A tool that finds nothing new.
  Tool Nothing(std::string name = "lookup") {
    // The result has content but no pages, so a round made only of such calls brings no evidence.
    // Three of them in a row are enough to stop retrieval.
    return MakeTool(name, "searching", [](const base::Context&, std::string_view) {
      ToolResult r;
      r.content = R"({"hits":[]})";
      return base::Result<ToolResult>(r);
    });
  }
  void AddToolset(std::vector<Tool> tools, bool sources = true) {
    Toolset ts;
    ts.tools = std::move(tools);
    ts.sources = sources;
    opts_.toolsets.push_back(std::move(ts));
  }
  // The finish instruction the last writing call read, decoded.
  json::Value FinishNote(size_t call) {
    // Searching from the end picks the last note when the message holds several, or when tool text
    // stands before it. The offset 18 is the length of the opening tag, 17 characters, plus its
    // newline. The message must end in a wrapped note whose body is JSON.
    std::string last = LastMessage(call);
    size_t open = last.rfind("<system-reminder>\n");
    size_t close = last.rfind("\n</system-reminder>");
    std::string body = last.substr(open + 18, close - open - 18);
    // Notes escape angle brackets; the instruction holds none.
    auto v = json::Parse(body);
    // A non-fatal check, because the fatal gtest assertions return without a value and cannot be
    // used in a function that returns one. The body is printed on failure.
    EXPECT_TRUE(v.has_value()) << body;
    return v.value_or(json::Value());
  }

  // gtest builds a new fixture for each test, so the count starts at 0 every time. It also tells
  // whether a search ran at all: a refused call leaves it unchanged.
  int searches_ = 0;
};

// A member that is absent or not a string reads as "", so a comparison with the expected text
// fails with a readable message instead of dereferencing a null pointer.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

TEST_F(RunTest, AnswerWithoutTools) {
  opts_.today = std::chrono::year_month_day{std::chrono::year(2026), std::chrono::October,
                                            std::chrono::day(1)};
  // The pieces joined give exactly the full text. The blank line between the paragraphs is split
  // over the second and third piece, so the stream has to recognise a block boundary that arrives
  // in two parts. The finished answer then has two blocks, one for each paragraph.
  llm_->Add(Reply{llm::ScriptedCompleter::Text("The total is 20 EUR.\n\nThat is all."),
                  {"The total", " is 20 EUR.\n", "\nThat is all."},
                  std::nullopt});
  RunResult r = Run();
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.stats.round_count, 1);
  ASSERT_EQ(r.answer.blocks.size(), 2u);
  ExpectGolden("answer_without_tools", Transcript(r));
}

TEST_F(RunTest, ToolsOverSeveralRounds) {
  AddToolset({Search()});
  llm_->AddCalls({Call("c1", "search", R"({"q":"invoices"})")});
  // This reply has both text and calls, and the calls still run, so the text does not end the
  // turn. The calculate tool comes from the built-ins and needs no toolset.
  llm_->AddCalls({Call("c2", "search", R"({"q":"more"})"), Call("c3", "calculate", R"({"e":1})")},
                 "Let me check.");
  llm_->AddText("Invoice 0 totals 10 EUR [S1:0] and invoice 1 too [S2].");
  RunResult r = Run();
  ASSERT_FALSE(r.error) << r.error->Message();
  // Two rounds with tools and one with the answer. The two searches read pages 0 and 1 of one
  // document, yet the answer cites them as S1 and S2: references are given by page, not by
  // document.
  EXPECT_EQ(r.stats.round_count, 3);
  EXPECT_EQ(r.stats.tool_calls.at("search"), 2);
  ASSERT_EQ(r.answer.citations.size(), 2u);
  ExpectGolden("tools_over_rounds", Transcript(r));
}

TEST_F(RunTest, NoNewEvidenceStopsAfterThreeFruitlessRounds) {
  AddToolset({Nothing()});
  // The arguments differ from call to call, so no call repeats an earlier one and the rounds count
  // as fruitless only because nothing new was found.
  for (int i = 0; i < 3; ++i) {
    llm_->AddCalls({Call("c" + std::to_string(i), "lookup", "{\"n\":" + std::to_string(i) + "}")});
  }
  llm_->AddText("I could not find it.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  // Three fruitless rounds reach kAskFruitlessRounds, and the writing call counts as the fourth.
  // That call is offered no tools at all, not even the built-in ones, which is how the tests tell
  // a writing call from a retrieval call.
  EXPECT_EQ(r.stats.round_count, 4);
  ASSERT_EQ(llm_->calls().size(), 4u);
  EXPECT_TRUE(llm_->calls()[3].tools.empty());
  json::Value note = FinishNote(3);
  EXPECT_EQ(Str(note, "reason"), "no_new_evidence");
  ExpectGolden("no_new_evidence", Transcript(r));
}

TEST_F(RunTest, RoundLimitAfterSixRoundsEvenWhenTheLastIsTheThirdFruitless) {
  // Three rounds that read pages, then three that find nothing: the sixth is also the third
  // fruitless one, and the reason is still the round limit.
  AddToolset({Search(), Nothing()});
  for (int i = 0; i < 3; ++i) {
    llm_->AddCalls({Call("s" + std::to_string(i), "search", "{\"q\":" + std::to_string(i) + "}")});
  }
  for (int i = 0; i < 3; ++i) {
    llm_->AddCalls({Call("n" + std::to_string(i), "lookup", "{\"n\":" + std::to_string(i) + "}")});
  }
  llm_->AddText("Answer [S1].");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  // Six retrieval rounds, kAskRounds, plus the writing call. The first three bring a page each, so
  // the fruitless count begins at round four and reaches three in round six, where both limits are
  // met at once. If the fruitless limit were checked first, the reason would be no_new_evidence.
  EXPECT_EQ(r.stats.round_count, 7);
  EXPECT_EQ(Str(FinishNote(6), "reason"), "round_limit");
  json::Value note = FinishNote(6);
  ASSERT_NE(note.Find("read_sources"), nullptr);
  const auto& sources = note.Find("read_sources")->as_array();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(Str(sources[0], "ref"), "S1");
  EXPECT_EQ(Str(sources[0], "title"), "Invoices.pdf");
  EXPECT_EQ(Str(sources[0], "location"), "page 1 of 3");
}

TEST_F(RunTest, TimeLimitWhenRetrievalDeadlinePassesDuringATool) {
  AddToolset({MakeTool("slow", "searching", [this](const base::Context& ctx, std::string_view) {
    // Retrieval may use the turn's 600 seconds less the 120 kept for writing, so its context ends
    // at 480. At 481 the tool sees a finished context while the turn still has 119 seconds, enough
    // to write an answer.
    clock_->Advance(std::chrono::seconds(481));
    EXPECT_TRUE(ctx.Done());
    return base::Result<ToolResult>(base::Fail(*ctx.Err()));
  })});
  llm_->AddCalls({Call("c1", "slow"), Call("c2", "slow", R"({"again":true})")});
  llm_->AddText("Partial answer.");
  RunResult r = Run();
  ASSERT_FALSE(r.error) << r.error->Message();
  auto calls = llm_->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The last three messages are the results of the two calls and then the finish note. The first
  // call ran into the deadline and gets the timeout text. The second came after the stop and was
  // not run, so it gets the refusal text, and the tool count below stays at 1.
  const auto& msgs = calls[1].messages;
  EXPECT_EQ(msgs[msgs.size() - 3].content,
            R"({"error":"Retrieval timed out. Finish using the evidence already read."})");
  // Searching has stopped for the rest of the reply.
  EXPECT_EQ(
      msgs[msgs.size() - 2].content,
      R"({"error":"Retrieval stopped. This tool was not executed. Finish using the evidence already read."})");
  EXPECT_EQ(r.stats.tool_calls.at("slow"), 1);
  bool shown = false;
  // The events of the whole turn are folded into one flag: at least one closed step must have
  // failed with the code time_limit, so the person sees why searching ended.
  for (const Event& e : events_) shown |= e.done && e.failed && e.failure_code == "time_limit";
  EXPECT_TRUE(shown);
  EXPECT_EQ(Str(FinishNote(1), "reason"), "time_limit");
}

TEST_F(RunTest, ShortCallerDeadlineMeansRetrievalHasEndedAtTheStart) {
  AddToolset({Search()});
  llm_->AddText("Answer from what I know.");
  // The parent leaves 100 seconds, less than the 120 reserved for writing. The retrieval deadline
  // thus lies in the past when the turn begins, no retrieval round takes place, and the single
  // model call is the writing one.
  auto [parent, cancel] = base::WithTimeout(Parent(), std::chrono::seconds(100));
  RunResult r = RunIn(parent);
  cancel();
  ASSERT_FALSE(r.error);
  ASSERT_EQ(llm_->calls().size(), 1u);
  EXPECT_TRUE(llm_->calls()[0].tools.empty());  // the writing call
  EXPECT_EQ(Str(FinishNote(0), "reason"), "time_limit");
}

TEST_F(RunTest, TimeLimitWhenTheModelCallOutlivesRetrieval) {
  AddToolset({Search()});
  llm_->AddHandler([this](const base::Context& ctx, const llm::ScriptedCompleter::Call&) {
    // Exactly 480 seconds is already enough to end the retrieval context, which is the one this
    // model call runs under. The error comes from that context and not from the turn's, so it
    // stops retrieval instead of failing the turn, and the second reply writes the answer.
    clock_->Advance(std::chrono::seconds(480));
    return base::Result<llm::Message>(base::Fail(*ctx.Err()));
  });
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(Str(FinishNote(1), "reason"), "time_limit");
}

TEST_F(RunTest, StopReasonsSetByToolResults) {
  struct Case {
    std::string reason;
    std::function<ToolResult()> result;
    std::string instruction_part;
  };
  std::vector<Case> cases = {
      {"context_limit",
       [] {
         // A single result of 80,001 bytes is enough to end retrieval with context_limit, although
         // the call itself succeeded.
         ToolResult r;
         r.content = std::string(80001, 'x');
         return r;
       },
       "Say which parts of the request you could not establish."},
      {"approval_required",
       [] {
         ToolResult r;
         r.content = R"({"status":"waiting for the user's approval"})";
         r.pending = PendingToolCall{};
         // Quotes inside the title check the escaping. FinishNote has already decoded the JSON, so
         // the backslashes in the expected text are not JSON's: they come from quoting the title
         // inside the sentence, which keeps its end recognisable.
         r.pending->title = "Send \"mail\"";
         r.pending->connector_name = "Acme";
         return r;
       },
       "The action \"Send \\\"mail\\\"\" of Acme waits for the user's approval, below your "
       "answer"},
      {"user_review",
       [] {
         ToolResult r;
         r.content = "{}";
         r.review = Review{"ds", {"f1", "f2"}};
         return r;
       },
       "The user reviews 2 files in a card below your answer"},
      {"user_upload",
       [] {
         ToolResult r;
         r.content = "{}";
         r.upload = Upload{"ds", "Data", {}};
         return r;
       },
       "The user uploads files to the dataset in a card below your answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each case needs its own completer, or the recorded calls of earlier cases would shift the
    // indexes and the call count. The options hold their own pointer to the completer and must be
    // given the new one too. The toolsets are cleared so that only one tool named act is offered.
    llm_ = std::make_shared<llm::ScriptedCompleter>();
    opts_.llm = llm_;
    opts_.toolsets.clear();
    AddToolset({MakeTool("act", "using_connector", [&](const base::Context&, std::string_view) {
      return base::Result<ToolResult>(c.result());
    })});
    llm_->AddCalls({Call("c1", "act")});
    llm_->AddText("Here it is.");
    RunResult r = Run();
    ASSERT_FALSE(r.error);
    // One round with the tool and one writing call. The stop reason set by the result takes effect
    // at once, without another retrieval round.
    ASSERT_EQ(llm_->calls().size(), 2u);
    json::Value note = FinishNote(1);
    EXPECT_EQ(Str(note, "reason"), c.reason);
    EXPECT_THAT(Str(note, "instruction"), HasSubstr(c.instruction_part));
  }
}

TEST_F(RunTest, FinishInstructionFollowsWhatTheTurnHolds) {
  // Every instruction starts with this sentence. What follows depends on the turn: the sources
  // sentence when pages or scans were read, the unknown sentence when there is nothing to rely on,
  // or the sentence about what waits for the user, which replaces both.
  const std::string start =
      "Write the answer now, without calling tools, in the language of the user's latest "
      "question, not that of this note, the tool results or a skill.";
  const std::string sources =
      " Answer what the sources and scans listed below support, citing them as the source rules "
      "say, and say which parts of the request they do not cover.";
  const std::string unknown = " Say which parts of the request you could not establish.";
  // As the JSON of the note writes it.
  auto waits = [](std::string what) {
    // The quotes around the title carry a backslash because the cases below compare the raw text
    // of the note, before any JSON decoding.
    return " The action \\\"Send\\\" of Acme Mail waits for " + what +
           ", below your answer, where the action is described. Report only results this answer "
           "already has; with none, write one short sentence saying what the action will do once "
           "it runs. Do not say that you cannot answer yet, that the action ran, or what you will "
           "report after it.";
  };
  auto pending = [](std::function<void(PendingToolCall&)> set) {
    // The setter is captured by value because the returned function runs after this call has
    // ended, when a reference to the parameter would dangle.
    return [set] {
      ToolResult r;
      r.content = "{}";
      r.pending = PendingToolCall{};
      r.pending->title = "Send";
      r.pending->connector_name = "Acme Mail";
      set(*r.pending);
      return r;
    };
  };
  struct Case {
    std::string name;
    std::function<ToolResult()> result;
    std::string note;  // the whole finish instruction
  };
  // The notes are compared whole, so the order of the JSON members and the exact spacing count.
  // The scans member appears only in the scan case, while read_sources is present even when empty.
  std::vector<Case> cases = {
      {"nothing read",
       [] {
         ToolResult r;
         r.content = "{}";
         return r;
       },
       R"({"reason":"empty_answer","instruction":")" + start + unknown + R"(","read_sources":[]})"},
      {"a page read", [] { return ReadResult({Page("d1", 0, "Invoices.pdf", "Total 10.")}); },
       R"({"reason":"empty_answer","instruction":")" + start + sources +
           R"(","read_sources":[{"ref":"S1","title":"Invoices.pdf","location":"page 1 of 3"}]})"},
      {"a scan",
       [] {
         // A scan without any page already counts as something to rely on: the sources sentence is
         // used although read_sources is empty, and a further sentence explains how to cite the
         // scan.
         ToolResult r;
         r.scan = Scan{};
         r.scan->instruction = "totals";
         return r;
       },
       R"({"reason":"empty_answer","instruction":")" + start + sources +
           " Cite the results of a scan listed in scans as [scan:N], N its scan_index." +
           R"(","read_sources":[],"scans":[0]})"},
      {"approval", pending([](PendingToolCall&) {}),
       R"({"reason":"approval_required","instruction":")" + start + waits("the user's approval") +
           R"(","read_sources":[]})"},
      {"sign-in", pending([](PendingToolCall& p) { p.sign_in = true; }),
       R"({"reason":"approval_required","instruction":")" + start +
           waits("the user to sign in to Acme Mail") + R"(","read_sources":[]})"},
      {"input", pending([](PendingToolCall& p) { p.input = PendingInput{}; }),
       R"({"reason":"approval_required","instruction":")" + start + waits("what the user enters") +
           R"(","read_sources":[]})"},
      {"proposal", pending([](PendingToolCall& p) { p.proposal = true; }),
       R"({"reason":"approval_required","instruction":")" + start +
           waits("the user to accept or decline the proposal") + R"(","read_sources":[]})"},
      {"review with a page read",
       [] {
         // The page is listed under read_sources, but the instruction does not ask for an answer
         // from the sources. What waits for the user takes precedence over what was read.
         ToolResult r = ReadResult({Page("d1", 0, "Invoices.pdf", "Total 10.")});
         r.review = Review{"ds", {"f1", "f2", "f3"}};
         return r;
       },
       R"({"reason":"user_review","instruction":")" + start +
           " The user reviews 3 files in a card below your answer, then tells you the outcome. In "
           "one or two sentences, say what to check in them and why; do not list the files or "
           "describe the card." +
           R"(","read_sources":[{"ref":"S1","title":"Invoices.pdf","location":"page 1 of 3"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    llm_ = std::make_shared<llm::ScriptedCompleter>();
    opts_.llm = llm_;
    opts_.toolsets.clear();
    AddToolset({MakeTool("act", "using_studio", [&](const base::Context&, std::string_view) {
      return base::Result<ToolResult>(c.result());
    })});
    llm_->AddCalls({Call("c1", "act")});
    // Two empty replies stop retrieval when the tool did not.
    llm_->AddText("");
    // How the replies are used depends on the case. When the tool did not stop retrieval, the two
    // empty ones do, and the fourth call writes "Here it is.". When it did, the second call is
    // already a writing one, both empty replies use up the kAskWriteAttempts, and the last reply
    // stays unused. Neither way sets an error.
    llm_->AddText("");
    llm_->AddText("Here it is.");
    RunResult r = Run();
    ASSERT_FALSE(r.error) << r.error->Message();
    // The first writing call (the one offered no tools) reads the instruction last.
    auto calls = llm_->calls();
    // The writing call is at index 3 or 1 depending on the case, so it is found by its empty tool
    // list and not by a fixed index.
    auto writing = std::find_if(calls.begin(), calls.end(),
                                [](const auto& call) { return call.tools.empty(); });
    ASSERT_NE(writing, calls.end());
    std::string last = writing->messages.back().content;
    std::string wrapped = "<system-reminder>\n" + c.note + "\n</system-reminder>";
    ASSERT_TRUE(last.ends_with(wrapped)) << last;
  }
}

TEST_F(RunTest, FormOfAskUserAddsItsFeedback) {
  // The maker receives the turn's OwnState, and the tool it returns keeps that pointer. Setting
  // finalization there is what stops retrieval; the returned result is ordinary and has no pending
  // action, review or upload in it.
  builtins_.ask_user = [](OwnState* state) {
    return MakeTool("ask_user", "analyzing", [state](const base::Context&, std::string_view) {
      state->form = Form{"{}", {"Year"}};
      state->finalization = "user_form";
      ToolResult r;
      r.content = R"({"status":"the form is shown below your answer"})";
      return base::Result<ToolResult>(r);
    });
  };
  llm_->AddCalls({Call("c1", "ask_user")});
  llm_->AddText("Which year?");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  ASSERT_TRUE(r.answer.form);
  json::Value note = FinishNote(1);
  EXPECT_EQ(Str(note, "reason"), "user_form");
  EXPECT_EQ(Str(note, "instruction"),
            "Write the answer now, without calling tools, in the language of the user's latest "
            "question, not that of this note, the tool results or a skill. Form feedback.");
}

TEST_F(RunTest, ChoicesOfAskUserStopRetrievalAndAddTheirFeedback) {
  AddToolset({Search()});
  // The update_plan tool is offered only when plans are on. Without this the call would name a
  // tool that is not offered, and the whole reply would be refused.
  opts_.plans = true;
  // The calls of one reply are handled in order, and ask_user stops retrieval in the middle. What
  // comes after it is judged by the kind of tool: the search is refused, while the chart belongs
  // to the answer and still runs.
  llm_->AddCalls({Call("c1", "update_plan"), Call("c2", "ask_user"), Call("c3", "search"),
                  Call("c4", "show_chart")});
  llm_->AddText("Which year do you mean?");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  auto calls = llm_->calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& msgs = calls[1].messages;
  // The search after ask_user is refused; the chart still runs.
  EXPECT_EQ(
      msgs[msgs.size() - 3].content,
      R"({"error":"Retrieval stopped. This tool was not executed. Finish using the evidence already read."})");
  EXPECT_EQ(msgs[msgs.size() - 2].content, R"({"status":"the chart is shown"})");
  json::Value note = FinishNote(1);
  EXPECT_EQ(Str(note, "reason"), "user_choice");
  EXPECT_EQ(Str(note, "instruction"),
            "Write the answer now, without calling tools, in the language of the user's latest "
            "question, not that of this note, the tool results or a skill. Choices feedback.");
  ASSERT_TRUE(r.answer.choices);
  ASSERT_EQ(r.answer.charts.size(), 1u);
  // The plan keeps its statuses while the answer waits for the user.
  ASSERT_EQ(r.answer.plan.size(), 2u);
  // The turn ended without an error, yet the step stays "running" because choices wait for the
  // user. In the next test nothing waits, and the same plan ends with both steps "done".
  EXPECT_EQ(r.answer.plan[0].status, "running");
  EXPECT_EQ(searches_, 0);
}

TEST_F(RunTest, PlanIsMarkedDoneWhenTheTurnEndsWell) {
  opts_.plans = true;
  llm_->AddCalls({Call("c1", "update_plan")});
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.answer.plan.size(), 2u);
  EXPECT_EQ(r.answer.plan[0].status, "done");
  EXPECT_EQ(r.answer.plan[1].status, "done");
  // The plan event of the tool carries the tool's step.
  auto it =
      std::find_if(events_.begin(), events_.end(), [](const Event& e) { return !e.plan.empty(); });
  ASSERT_NE(it, events_.end());
  // Step 1 is the model call that asked for the tool, and the tool has step 2. The plan event must
  // carry the tool's number to be shown with it.
  EXPECT_EQ(it->step, 2);
}

TEST_F(RunTest, RefusedRepliesAreToldToTheModel) {
  struct Case {
    std::string code;
    std::function<void(llm::ScriptedCompleter&)> script;
    std::string note;
  };
  // Each script gives one reply that must be refused, and the note is what the model is told about
  // it. Afterwards the same good answer is given, so a single refusal, below kAskInvalidAnswers,
  // must not stop retrieval or fail the turn.
  std::vector<Case> cases = {
      {"invalid_completion",
       [](llm::ScriptedCompleter& m) { m.AddError(base::Error(llm::kErrInvalidCompletion)); },
       "The reply was cut off or malformed. Reply again, more briefly."},
      {"empty_answer", [](llm::ScriptedCompleter& m) { m.AddText(" \n "); },
       "Reply with the answer as Markdown text, or call tools."},
      {"answer_too_long", [](llm::ScriptedCompleter& m) { m.AddText(std::string(16001, 'a')); },
       "The answer's first block is longer than 16000 characters. Reply again, more briefly."},
      {"invalid_tool_call (unknown tool)",
       [](llm::ScriptedCompleter& m) { m.AddCalls({Call("c1", "no_such_tool")}); },
       "Call only the tools offered."},
      {"invalid_tool_call (duplicate id)",
       [](llm::ScriptedCompleter& m) {
         // The second call has other arguments, so it is not a repeated call. The shared id alone
         // gets the reply refused, since results are matched to calls by id.
         m.AddCalls({Call("c1", "calculate"), Call("c1", "calculate", "{\"x\":1}")});
       },
       "Each tool call needs its own id."},
      {"invalid_tool_call (empty id)",
       [](llm::ScriptedCompleter& m) { m.AddCalls({Call("", "calculate")}); },
       "Each tool call needs its own id."},
      {"invalid_tool_call (type)",
       [](llm::ScriptedCompleter& m) {
         // Id and name are valid here. An unknown call type is refused with the same note as a bad
         // id.
         llm::ToolCall c = Call("c1", "calculate");
         c.type = "code";
         m.AddCalls({c});
       },
       "Each tool call needs its own id."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    llm_ = std::make_shared<llm::ScriptedCompleter>();
    opts_.llm = llm_;
    // The search for events below takes the first match, so events left from an earlier case would
    // be found instead of this one's.
    events_.clear();
    c.script(*llm_);
    llm_->AddText("Fine answer.");
    RunResult r = Run();
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_EQ(r.answer.text, "Fine answer.");
    auto calls = llm_->calls();
    ASSERT_EQ(calls.size(), 2u);
    // The refused reply is not kept; the model reads the note on the last user message.
    EXPECT_EQ(calls[1].messages.size(), calls[0].messages.size());
    EXPECT_THAT(LastMessage(1),
                HasSubstr("<system-reminder>\n{\"error\":\"" + c.note + "\"}\n</system-reminder>"));
    // The refused step is sent again as failed, just before the next model call opens its step.
    auto next = std::find_if(events_.begin(), events_.end(), [](const Event& e) {
      // Looks for the opening of a later thinking step. Step 1 is excluded because it opens the
      // call whose reply is refused. The event just before the match must then be the repeated
      // close of the refused step.
      return e.stage == "thinking" && !e.done && e.step > 1;
    });
    ASSERT_NE(next, events_.end());
    ASSERT_NE(next, events_.begin());
    const Event& again = *(next - 1);
    EXPECT_TRUE(again.done && again.failed);
    EXPECT_EQ(again.step, next->step - 1);
    int closes = 0;
    // The condition groups as (same step and done) ? 1 : 0, so closing events of the refused step
    // are counted and its opening event is not.
    for (const Event& e : events_) closes += e.step == again.step && e.done ? 1 : 0;
    EXPECT_EQ(closes, 2);  // closed once by the call, sent again by the refusal
  }
}

TEST_F(RunTest, TwoRefusalsStopRetrievalWithTheirCode) {
  llm_->AddText("");
  // A reply of spaces alone counts as empty, like the one before it. Two refusals reach
  // kAskInvalidAnswers, and the code of the refusal becomes the stop reason in the note of the
  // third call.
  llm_->AddText("   ");
  llm_->AddText("Now an answer.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.stats.round_count, 3);
  EXPECT_EQ(Str(FinishNote(2), "reason"), "empty_answer");
}

TEST_F(RunTest, ToolCallsWhileWritingAreRefusedAndTheReliableAnswerFollows) {
  // The language of the question decides the language of the fixed answer, which the model does
  // not write. The Italian question here leads to the Italian text below.
  opts_.question = "Qual è il totale della fattura?";
  AddToolset({Nothing()});
  for (int i = 0; i < 3; ++i) {
    llm_->AddCalls({Call("c" + std::to_string(i), "lookup", "{\"n\":" + std::to_string(i) + "}")});
  }
  // Calls 3 and 4 are writing calls, where tool calls are refused even for a tool that was offered
  // earlier. The second attempt reads a note saying so. After kAskWriteAttempts the fixed answer
  // is returned as text without blocks, and the turn still ends without an error.
  llm_->AddCalls({Call("w1", "lookup")});
  llm_->AddCalls({Call("w2", "lookup")});
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.answer.text,
            "Non sono riuscito a dare una risposta affidabile a questa richiesta. Puoi riprovare o "
            "chiedere di un argomento o di un passaggio preciso.");
  EXPECT_TRUE(r.answer.blocks.empty());
  EXPECT_THAT(LastMessage(4), HasSubstr("Retrieval is finished. Write the answer now, without "
                                        "calling tools."));
}

TEST_F(RunTest, TwoEmptyRepliesWhileWritingGiveTheReliableAnswer) {
  opts_.question = "Was ist der Betrag und wann ist die Rechnung fällig?";
  AddToolset({Nothing()});
  for (int i = 0; i < 3; ++i) {
    llm_->AddCalls({Call("c" + std::to_string(i), "lookup", "{\"n\":" + std::to_string(i) + "}")});
  }
  llm_->AddText("");
  llm_->AddText("  ");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.answer.text,
            "Ich konnte auf diese Anfrage keine verlässliche Antwort geben. Sie können es erneut "
            "versuchen oder nach einem bestimmten Thema oder einer bestimmten Textstelle fragen.");
  // Three fruitless rounds and two attempts at writing. Empty replies are tried again with the
  // same model, so the plain one stays unused, unlike after a token limit.
  EXPECT_EQ(r.stats.round_count, 5);
  EXPECT_TRUE(plain_->calls().empty());
  // The last writing step is shown as failed.
  EXPECT_EQ(events_.back().stage, "writing");
  EXPECT_TRUE(events_.back().failed);
}

TEST_F(RunTest, TokenLimitWhileWritingRetriesWithThePlainModel) {
  AddToolset({Nothing()});
  opts_.toolsets[0].tools[0].stage = "reading_index";
  for (int i = 0; i < 3; ++i) {
    llm_->AddCalls({Call("c" + std::to_string(i), "lookup", "{\"n\":" + std::to_string(i) + "}")});
  }
  // The error is wrapped, so the turn has to recognise its kind through the added context and not
  // by comparing the outer message. It costs one writing attempt, and the second goes to the plain
  // model with a note to be briefer.
  llm_->AddError(base::Error(llm::kErrTokenLimit).Wrap("complete"));
  plain_->AddText("Short answer.");
  RunResult r = Run();
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.answer.text, "Short answer.");
  ASSERT_EQ(plain_->calls().size(), 1u);
  EXPECT_THAT(plain_->calls()[0].messages.back().content,
              HasSubstr("The reply was cut off or malformed. Reply again, more briefly."));
  ExpectGolden("token_limit_plain", Transcript(r));
}

TEST_F(RunTest, OtherModelFailuresFailTheTurn) {
  // Unlike a malformed completion, a rejected request is not something the model can correct, so
  // there is no retry. The returned error gets the code inference_failed and still matches the
  // original error, so a caller can test for either.
  llm_->AddError(base::Error(llm::kErrRequestRejected));
  RunResult r = Run();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(AgentErrorCode(*r.error), "inference_failed");
  EXPECT_TRUE(r.error->Is(llm::kErrRequestRejected));
  EXPECT_TRUE(r.answer.text.empty());
}

TEST_F(RunTest, ModelFailureWhileWritingFailsTheTurn) {
  AddToolset({Nothing()});
  for (int i = 0; i < 3; ++i) {
    llm_->AddCalls({Call("c" + std::to_string(i), "lookup", "{\"n\":" + std::to_string(i) + "}")});
  }
  llm_->AddError(base::Error(llm::kErrRequestRejected).Wrap("complete"));
  RunResult r = Run();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(AgentErrorCode(*r.error), "inference_failed");
  EXPECT_TRUE(r.error->Is(llm::kErrRequestRejected));
  EXPECT_TRUE(r.answer.text.empty());
  EXPECT_TRUE(plain_->calls().empty());
  // The failed writing call is counted as well: three retrieval rounds and one attempt. A rejected
  // request does not lead to a second attempt or to the plain model, although evidence gathering
  // had ended normally.
  EXPECT_EQ(r.stats.round_count, 4);
}

TEST_F(RunTest, ContextsOfTheTurnEndWithIt) {
  std::vector<base::Context> seen;
  Tool look = MakeTool("look", "searching", [&](const base::Context& ctx, std::string_view) {
    // A copy of the context is kept past the end of the turn on purpose. Work that still holds
    // such a context must see it as cancelled once Run has returned, even though the turn
    // succeeded and no deadline has passed.
    seen.push_back(ctx);
    ToolResult r;
    r.content = "{}";
    return base::Result<ToolResult>(r);
  });
  Tool make = MakeTool("make", "making_document", [&](const base::Context& ctx, std::string_view) {
    seen.push_back(ctx);
    ToolResult r;
    r.content = "{}";
    return base::Result<ToolResult>(r);
  });
  // The flag must be set before AddToolset, which copies the tool. It decides which context the
  // tool receives: an output tool gets the turn's, with the full 600 seconds, and a searching tool
  // the shorter one, which ends at 480.
  make.output = true;
  AddToolset({look, make});
  llm_->AddCalls({Call("a", "look"), Call("b", "make")});
  llm_->AddText("Done.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  ASSERT_EQ(seen.size(), 2u);
  for (const base::Context& ctx : seen) {
    ASSERT_TRUE(ctx.Err().has_value());
    EXPECT_TRUE(ctx.Err()->Is(base::kCanceled));
  }
  // The retrieval context of the search ends 120 seconds before the turn's, which the output
  // tool gets.
  ASSERT_TRUE(seen[0].Deadline() && seen[1].Deadline());
  EXPECT_EQ(*seen[1].Deadline() - *seen[0].Deadline(), std::chrono::seconds(120));
  // The scripted clock has not moved during this turn, so its present time is still the time the
  // turn started.
  EXPECT_EQ(*seen[1].Deadline(), clock_->Now() + std::chrono::seconds(600));
}

TEST_F(RunTest, UnexpectedToolErrorFailsTheTurnWithoutClosingItsStep) {
  AddToolset({MakeTool("broken", "searching", [](const base::Context&, std::string_view) {
    // This error does not come from an ended context, so it counts as unexpected and ends the
    // turn. A tool reports an expected failure in its result instead, as Failure builds it, and
    // then the model can go on. No second reply is scripted because no further model call may
    // happen.
    return base::Result<ToolResult>(base::Fail("disk on fire"));
  })});
  llm_->AddCalls({Call("c1", "broken")});
  RunResult r = Run();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(AgentErrorCode(*r.error), "tool_failed");
  EXPECT_EQ(r.error->Message(), "disk on fire");
  EXPECT_EQ(r.stats.tool_calls.at("broken"), 1);
  // The step stays open: the last event is its start, with no closing event after it. The failed
  // run still counts in the tool statistics.
  const Event& last = events_.back();
  EXPECT_EQ(last.stage, "searching");
  EXPECT_FALSE(last.done);
}

TEST_F(RunTest, StopByTheUserWhileStreamingKeepsTheTextShown) {
  auto [parent, cancel] = base::WithCancel(Parent());
  llm_->AddHandler(
      [&, cancel = cancel](const base::Context& ctx, const llm::ScriptedCompleter::Call&) {
        auto watch = llm::ContentWatch(ctx);
        watch("First paragraph.\n\nSecond is");
        // The text is shown before the cancel, so the turn already has content when it stops. A
        // stop by the user keeps it all, including the unfinished second paragraph, and returns it
        // together with the error.
        cancel();
        return base::Result<llm::Message>(base::Fail(*ctx.Err()));
      });
  RunResult r = RunIn(parent);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(base::kCanceled));
  EXPECT_EQ(r.answer.text, "First paragraph.\n\nSecond is");
  ExpectGolden("stopped_while_streaming", Transcript(r));
}

TEST_F(RunTest, DeadlineEndsTheTurnWithoutAnswer) {
  AddToolset({Search()});
  llm_->AddCalls({Call("c1", "search")});
  llm_->AddHandler([this](const base::Context& ctx, const llm::ScriptedCompleter::Call&) {
    auto watch = llm::ContentWatch(ctx);
    watch("Some text");
    // At 600 seconds the whole turn is over, the reserve for writing included, so no answer can
    // follow. In contrast to a stop by the user, the text already streamed is dropped and only the
    // error comes back.
    clock_->Advance(std::chrono::seconds(600));
    return base::Result<llm::Message>(base::Fail(*ctx.Err()));
  });
  RunResult r = Run();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(base::kDeadlineExceeded));
  EXPECT_TRUE(r.answer.text.empty());
  EXPECT_TRUE(r.answer.blocks.empty());
}

TEST_F(RunTest, CancelledBeforeStartMakesNoModelCall) {
  auto [parent, cancel] = base::WithCancel(Parent());
  // The context is finished before the turn starts. No reply is scripted, and the turn must notice
  // the cancel before it asks the model.
  cancel();
  RunResult r = RunIn(parent);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(base::kCanceled));
  EXPECT_TRUE(llm_->calls().empty());
}

TEST_F(RunTest, HistoryWindowKeepsRecentMessagesFromAUserMessage) {
  for (int i = 0; i < 21; ++i) {
    // Even indexes are user messages and odd ones are the assistant's. Each message is filled with
    // its own letter, so comparing contents shows exactly which one opens the window.
    opts_.history.push_back({i % 2 == 0 ? "user" : "assistant", std::string(10000, 'a' + i % 26)});
  }
  opts_.summary = "Earlier they asked about VAT.";
  llm_->AddText("Ok.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  auto msgs = llm_->calls()[0].messages;
  // Six messages of 10,000 bytes fit; the window starts at a user message, so five are kept.
  ASSERT_EQ(msgs.size(), 1u + 5u + 1u);
  EXPECT_EQ(msgs[1].role, "user");
  // The last six messages are 15 to 20. Number 15 is from the assistant and cannot open the
  // window, so it begins at 16 and keeps 16 to 20, between the system message and the question.
  EXPECT_EQ(msgs[1].content, opts_.history[16].content);
  EXPECT_THAT(msgs[0].content,
              HasSubstr("\n\nSummary of the conversation's earlier messages, which are left "
                        "out:\nEarlier they asked about VAT.\n\nThe conversation's earliest "
                        "messages are left out to fit."));
}

TEST_F(RunTest, HistoryWindowAtItsLimits) {
  struct Case {
    std::string name;
    std::vector<llm::Message> history;
    size_t kept;
    bool left_out;
  };
  auto msg = [](std::string role, size_t bytes) {
    return llm::Message{std::move(role), std::string(bytes, 'h')};
  };
  // The limit is inclusive: 30,000 + 30,000 bytes are kept whole. With 60,001 the older message
  // falls out, and the assistant message that remains cannot open a window, so nothing is kept.
  // For the same reason 20 bytes of assistant text alone are left out too.
  std::vector<Case> cases = {
      {"empty", {}, 0, false},
      {"exactly 60,000 bytes", {msg("user", 30000), msg("assistant", 30000)}, 2, false},
      {"one byte more leaves no user message",
       {msg("user", 30000), msg("assistant", 30001)},
       0,
       true},
      {"no user message at all", {msg("assistant", 10), msg("assistant", 10)}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    llm_ = std::make_shared<llm::ScriptedCompleter>();
    opts_.llm = llm_;
    opts_.history = c.history;
    llm_->AddText("Ok.");
    RunResult r = Run();
    ASSERT_FALSE(r.error);
    auto msgs = llm_->calls()[0].messages;
    ASSERT_EQ(msgs.size(), 1 + c.kept + 1);
    EXPECT_EQ(msgs.back().content, opts_.question);
    // Compared with a flag and not just expected, so the check works both ways: the sentence must
    // be there when messages were left out and must not be there when the history is empty or
    // fits.
    EXPECT_EQ(msgs[0].content.ends_with(
                  "\n\nThe conversation's earliest messages are left out to fit. When the "
                  "question refers to something you cannot see in it, say so and ask the person "
                  "to repeat it."),
              c.left_out);
  }
}

TEST_F(RunTest, ToolsSectionWithoutTheCalculateTool) {
  // Built-ins of a build that lacks some tools: the section still has one line per tool.
  builtins_.calculate = nullptr;
  llm_->AddText("Ok.");
  ASSERT_FALSE(Run().error);
  std::string system = llm_->calls()[0].messages[0].content;
  EXPECT_THAT(system,
              HasSubstr("# Tools\nBatch independent tool calls in the same step, at most 5 per "
                        "step; avoid one step per call.\nWhen you need a clarification"));

  llm_ = std::make_shared<llm::ScriptedCompleter>();
  opts_.llm = llm_;
  // Clears every maker at once. Only the answer builder is put back, as it makes the answer and is
  // not a tool. With no tools offered, the section shrinks to its batching rule and the prompt
  // ends there.
  builtins_ = Builtins{};
  builtins_.new_builder = testing::FakeBuiltins().new_builder;
  llm_->AddText("Ok.");
  ASSERT_FALSE(Run().error);
  system = llm_->calls()[0].messages[0].content;
  EXPECT_TRUE(
      system.ends_with("# Tools\nBatch independent tool calls in the same step, at most 5 "
                       "per step; avoid one step per call."))
      << system;
}

TEST_F(RunTest, UnattendedTurnsDoNotOfferAskUser) {
  opts_.unattended = true;
  llm_->AddText("Ok.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  std::vector<std::string> names;
  auto calls = llm_->calls();
  for (const auto& t : calls[0].tools) names.emplace_back(t.function.name);
  // The list is exact. ask_user is left out because no one could reply, and update_plan because
  // plans are off. The prompt must agree with the list, so it neither mentions ask_user nor
  // prefers a clarification.
  EXPECT_THAT(names, ::testing::ElementsAre("calculate", "show_chart"));
  std::string system = llm_->calls()[0].messages[0].content;
  EXPECT_THAT(system,
              HasSubstr("follow it and never mention it. No one is present while you answer, so no "
                        "one can reply to a clarification: answer what you can and say what you "
                        "could not establish. A partial answer is better than an unsupported "
                        "claim.\n\n# Tools\n"));
  EXPECT_THAT(system, Not(HasSubstr("clarification is better")));
  EXPECT_THAT(system, Not(HasSubstr("ask_user")));
}

TEST_F(RunTest, DeferredToolsFoundByFindTools) {
  ScriptDeferredUpload();
  RunResult r = Run();
  ASSERT_FALSE(r.error) << r.error->Message();
  ExpectGolden("deferred_find_tools", Transcript(r));
}

// A run that takes the toolsets' tools over runs as one that copies them, and leaves the
// options their toolsets without the tools.
TEST_F(RunTest, ToolsTakenOverRunAsToolsCopied) {
  ScriptDeferredUpload();
  // The move selects the overload that takes RunOptions by rvalue reference. It takes only the
  // tool lists out of the caller's options, so the checks below may still read them: the toolset
  // itself and its sources flag remain, and both lists are empty.
  RunResult r = RunWith(Parent(), std::move(opts_), builtins_);
  ASSERT_FALSE(r.error) << r.error->Message();
  // The same model calls and events as the copying run of DeferredToolsFoundByFindTools.
  ExpectGolden("deferred_find_tools", Transcript(r));
  ASSERT_EQ(opts_.toolsets.size(), 1u);
  EXPECT_TRUE(opts_.toolsets[0].tools.empty());
  EXPECT_TRUE(opts_.toolsets[0].deferred.empty());
  EXPECT_TRUE(opts_.toolsets[0].sources);
}

TEST_F(RunTest, CallingADeferredToolByNameOffersIt) {
  Toolset ts;
  // The tool is only in the deferred list, so the model has not been offered it. Calling it by
  // name is still not an unknown tool and does not get the reply refused: the first call loads the
  // tool without running it.
  ts.deferred = {
      MakeTool("acme_export", "using_connector", [](const base::Context&, std::string_view) {
        ToolResult r;
        r.content = R"({"ok":true})";
        return base::Result<ToolResult>(r);
      })};
  opts_.toolsets.push_back(ts);
  // A later call of the same reply already finds it offered.
  llm_->AddCalls({Call("c1", "acme_export"), Call("c2", "acme_export", R"({"a":1})")});
  llm_->AddText("Exported.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  auto msgs = llm_->calls()[1].messages;
  // The two results are the last messages, since retrieval goes on and no finish note follows
  // them. The first call is told to try again, while the second, in the same reply, already runs.
  // The loaded tool is added at the end of the offered list.
  EXPECT_EQ(
      msgs[msgs.size() - 2].content,
      R"({"status":"This tool was not loaded and was not executed. It is available now as acme_export: call it again in your next step."})");
  EXPECT_EQ(msgs[msgs.size() - 1].content, R"({"ok":true})");
  EXPECT_EQ(llm_->calls()[1].tools.back().function.name, "acme_export");
}

TEST_F(RunTest, PrefetchRunsBeforeTheFirstModelCall) {
  Tool read = MakeTool("read_file", "reading_pages", [](const base::Context&, std::string_view a) {
    return base::Result<ToolResult>(
        ReadResult({Page(std::string(a.substr(8, 2)), 0, "Contract.docx", "Clause 1.")}));
  });
  read.detail = [](std::string_view) { return std::string("Contract.docx"); };
  Tool search = MakeTool("search", "searching", [](const base::Context&, std::string_view) {
    return base::Result<ToolResult>(ReadResult({Page("d9", 1, "Offer.pdf", "Price 5.")}));
  });
  search.detail = [](std::string_view) { return std::string("price"); };
  Toolset files;
  files.tools = {read};
  files.sources = true;
  // Prefetch takes a copy of the tool, so its detail function has to be set before this line. The
  // calls go through the turn like those of the model, and neither uses up a scripted reply: the
  // one reply below is the answer.
  files.prefetch = Prefetch({{read, R"({"doc": "d1"})"}});
  files.reminder = "Attached files come first.";
  Toolset index;
  index.tools = {search};
  index.prefetch = Prefetch({{search, R"({"q":"price"})"}});
  opts_.toolsets = {files, index};
  llm_->AddText("The contract says so [S1].");
  RunResult r = Run();
  ASSERT_FALSE(r.error) << r.error->Message();
  ExpectGolden("prefetch", Transcript(r));
}

TEST_F(RunTest, PrefetchWithoutPagesAddsNoNote) {
  Toolset ts;
  ts.tools = {Nothing()};
  ts.prefetch = Prefetch({{ts.tools[0], "{}"}});
  ts.reminder = "A reminder.";
  opts_.toolsets = {ts};
  llm_->AddText("Ok.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  auto msgs = llm_->calls()[0].messages;
  // The prefetched call appears after the question as if the model had made it, with a generated
  // id, and its result follows. As it read no pages, the toolset's reminder is not added, and the
  // question stays unchanged.
  ASSERT_EQ(msgs.size(), 4u);  // system, question, prefetched call and its result
  EXPECT_EQ(msgs[1].content, opts_.question);
  EXPECT_EQ(msgs[2].tool_calls[0].id, "pref00000");
  EXPECT_EQ(msgs[3].role, "tool");
}

TEST_F(RunTest, PrefetchAfterAStopReasonEndsQuietly) {
  int runs = 0;
  Tool approve =
      MakeTool("approve", "using_connector", [&](const base::Context&, std::string_view) {
        ++runs;
        ToolResult r;
        r.content = R"({"status":"waiting for the user's approval"})";
        r.pending = PendingToolCall{};
        r.pending->title = "Delete";
        return base::Result<ToolResult>(r);
      });
  Toolset ts;
  ts.tools = {approve};
  // Both calls would wait for approval, but the first already sets the stop reason. The second is
  // then skipped without an error, so the tool runs once, one action waits, and the turn goes
  // straight to writing.
  ts.prefetch = Prefetch({{approve, R"({"a":1})"}, {approve, R"({"a":2})"}});
  opts_.toolsets = {ts};
  llm_->AddText("It waits for you.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(r.answer.pending);
  // Retrieval stopped before the first round: the only call is the writing one.
  ASSERT_EQ(llm_->calls().size(), 1u);
  EXPECT_EQ(Str(FinishNote(0), "reason"), "approval_required");
}

TEST_F(RunTest, PrefetchErrorFailsTheTurnBeforeAnyModelCall) {
  Toolset ts;
  // An error that the prefetch function returns itself is not treated as a stop of retrieval. It
  // fails the turn with its message unchanged, before the model is asked.
  ts.prefetch = [](const ToolCaller&) -> base::Status { return base::Fail("no attachments"); };
  opts_.toolsets = {ts};
  RunResult r = Run();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "no attachments");
  EXPECT_TRUE(llm_->calls().empty());
}

TEST_F(RunTest, OutputsRoundAfterTheRoundLimitOffersOutputToolsAlone) {
  Tool doc =
      MakeTool("create_document", "making_document", [](const base::Context&, std::string_view) {
        ToolResult r;
        r.content = R"({"document":"report.docx"})";
        r.document = Document{};
        r.document->name = "report.docx";
        return base::Result<ToolResult>(r);
      });
  doc.output = true;
  AddToolset({Nothing()});
  // The document tool is deferred and the model has not looked for it. Once searching has stopped,
  // it is offered all the same, because that round is the last chance to make what the user asked
  // for.
  opts_.toolsets[0].deferred = {doc};
  for (int i = 0; i < 3; ++i) {
    llm_->AddCalls({Call("c" + std::to_string(i), "lookup", "{\"n\":" + std::to_string(i) + "}")});
  }
  llm_->AddCalls({Call("d1", "create_document")});
  llm_->AddText("The report is ready.");
  RunResult r = Run();
  ASSERT_FALSE(r.error) << r.error->Message();
  auto calls = llm_->calls();
  // Three fruitless rounds, one round for outputs and the writing call. Without an output tool the
  // fourth call would already be the writing one, as in the test of the three fruitless rounds.
  ASSERT_EQ(calls.size(), 5u);
  ASSERT_EQ(calls[3].tools.size(), 1u);
  EXPECT_EQ(calls[3].tools[0].function.name, "create_document");
  EXPECT_THAT(LastMessage(3), HasSubstr("Searching stopped. If the user asked you to make "
                                        "something"));
  ASSERT_EQ(r.answer.documents.size(), 1u);
}

TEST_F(RunTest, HostileModelOutputIsRefusedOrAnsweredWithoutFailingTheTurn) {
  AddToolset({Nothing()});
  // Arguments nested 200,000 deep would exhaust the stack of a parser that recurses without a
  // limit.
  std::string deep(200000, '[');
  std::string bad_utf8 = "{\"q\":\"\xff\xfe\xc3\"}";
  // The length is given for the last name because a plain literal would end at the zero byte and
  // become "look". That one unknown name gets all four calls refused, so the lookups beside it do
  // not run either.
  llm_->AddCalls({Call("a", "lookup", deep), Call("b", "lookup", bad_utf8),
                  Call("c", "lookup", std::string(1 << 20, ' ') + "{}"),
                  Call("d", std::string("look\0up", 7))});
  llm_->AddCalls({Call("a", "lookup", deep), Call("b", "lookup", bad_utf8)});
  llm_->AddText(
      "Answer \xff\xfe with a [S9:99] marker, [scan:99999999999999999999999] and a stray [");
  RunResult r = Run();
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_EQ(r.answer.blocks.size(), 1u);
  // The source does not exist and the scan number is too large for any integer type, so both
  // markers are removed along with the space beside them, and the stray bracket goes too. The
  // invalid bytes of the text itself are passed through unchanged.
  EXPECT_EQ(r.answer.blocks[0].markdown, "Answer \xff\xfe with a marker, and a stray");
  EXPECT_TRUE(r.answer.scans.empty());
  auto calls = llm_->calls();
  ASSERT_EQ(calls.size(), 3u);
  // The first reply names a tool that does not exist and is refused whole; the second runs, and
  // every answer the model reads is valid JSON.
  EXPECT_THAT(calls[1].messages.back().content, HasSubstr("Call only the tools offered."));
  // The arguments of the second reply were malformed, yet each tool message must still hold valid
  // JSON, whether it is a result or an error.
  for (const llm::Message& m : calls[2].messages) {
    if (m.role == "tool") {
      EXPECT_TRUE(json::Parse(m.content).has_value()) << m.content;
    }
  }
}

TEST_F(RunTest, MissingCompletersStopTheProcess) {
  opts_.llm = nullptr;
  // The death check runs the turn in a child process, so the test itself goes on after the stop.
  // The completer is put back before the second check, so that only the plain one is absent and
  // its own message is seen.
  EXPECT_DEATH(Run(), "agent.Run: LLM is required");
  opts_.llm = llm_;
  opts_.plain = nullptr;
  EXPECT_DEATH(Run(), "agent.Run: Plain is required");
}

}  // namespace
}  // namespace ostrel::agent
