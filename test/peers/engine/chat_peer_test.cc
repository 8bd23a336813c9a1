// A question answered end to end: the engine binary started as the app starts it, the fake
// cloud with its scripted model on loopback, and the app's side played by a connect-node client
// over the engine's socket (chat_client.mjs).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/engine_process_test.h"
#include "engine/scripted_cloud_test.h"
#include "engine_peer.h"
#include "fakecloud/scripted_model.h"
#include "index/test_util_test.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The kinds of the streamed events, one letter each.
std::string Kinds(const json& events) {
  // The checks run in this fixed order for each event, so an event with two of the keys gives two
  // letters, and one with none of them gives nothing. Case matters: p is a step and P a plan, t is
  // text and T a title.
  std::string out;
  for (const auto& e : events) {
    if (e.contains("started")) out += "S";
    if (e.contains("step")) out += "p";
    if (e.contains("text")) out += "t";
    if (e.contains("title")) out += "T";
    if (e.contains("finished")) out += "F";
    if (e.contains("suggestions")) out += "G";
    if (e.contains("plan")) out += "P";
  }
  return out;
}

// Gathers six bits per character and writes a byte as soon as eight are there. "TWE=" gives 19, 22
// and 4: after W twelve bits are held and 'M' goes out, after E ten are held and 'a' goes out, and
// the last two bits are dropped.
std::string Base64Decode(const std::string& in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0, value = 0;
  for (char c : in) {
    size_t at = kAlphabet.find(c);
    // Padding and line breaks are not in the alphabet, so they are skipped and not refused.
    if (at == std::string::npos) continue;
    value = value << 6 | static_cast<int>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // value is never cleared. The mask picks the eight bits wanted, and what stands above them
      // has already been written.
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// Each test starts the engine and signs in by itself, as several of them stop, kill or restart it
// midway. Tests that set no script count on the model's own answer about the invoices.
class ChatPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_.Mount(cloud_);
    v2::Register(cloud_.rpc(), model_);
    // A fatal failure in SetUp keeps the test body from running, so no engine is started against a
    // cloud that is not up.
    ASSERT_TRUE(cloud_.Start());
    scripted_.SetOrganizations(
        {testing::Org(testing::kOrgA, "Alpha", ostrel::v1::MEMBERSHIP_ROLE_OWNER)});
    peer_.Configure(cloud_.issuer(), cloud_.url());
  }
  // An ASSERT that fails while the model is held leaves the test early, past its own Release.
  // TearDown still runs then and lets the waiting turn go.
  void TearDown() override { model_.Release(); }

  // A document of the conversation rendered through the socket, in a file of the test's folder;
  // an empty path when no bytes came.
  fs::path Download(const std::string& conversation, const std::string& id,
                    const std::string& format) {
    // The format carries its dot, so it serves both as the request's value and as the file's
    // extension. ASSERT cannot be used in a function that returns a value, so a failed rendering
    // is noted with EXPECT and callers assert that the path is not empty.
    json rendered = peer_.App(
        {"call", "renderDocument",
         json({{"conversationId", conversation}, {"documentId", id}, {"format", format}}).dump()});
    EXPECT_TRUE(rendered.contains("data")) << rendered.dump();
    if (!rendered.contains("data")) return {};
    fs::path file = peer_.dir() / (id + format);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // another program opens the file.
    std::ofstream(file, std::ios::binary) << Base64Decode(rendered["data"]);
    return file;
  }
  void WaitUntilModelWaits() {
    // Polls for up to 4000 times 5 ms, about 20 seconds. The check after it wants exactly one
    // waiting call, so a second turn at the model fails as well as none.
    for (int i = 0; i < 4000 && model_.waiting() < 1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(model_.waiting(), 1);
  }

  // Members are destroyed in reverse order, so the peer, declared last, goes before the model and
  // the cloud that its engine talks to. Keep it last.
  fakecloud::FakeCloud cloud_;
  testing::ScriptedCloud scripted_;
  fakecloud::ScriptedModel model_;
  testing::EnginePeer peer_{
      {.name = "chat-peer", .peer_dir = PEER_DIR, .client = "chat_client.mjs"}};
};

// Follows one turn through four views of it: the stream of the asker, the activity feed, the
// conversation list and the stored conversation. The ids from the first event tie them together.
TEST_F(ChatPeer, AQuestionIsStreamedStoredAnnouncedAndListedAfterARestart) {
  peer_.Start();
  peer_.SignIn();
  json got = peer_.App({"watch-ask", "What do the invoices total?"});
  ASSERT_TRUE(got.contains("events")) << got.dump();
  const json& events = got["events"];
  std::string kinds = Kinds(events);
  // Fatal, because front() and back() below need a string that is not empty.
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), 'S') << kinds;
  EXPECT_EQ(kinds.back(), 'G') << kinds;
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'F'), 1) << kinds;
  // These three also prove that the letter is there: find gives npos for a missing one, the
  // largest size_t, which is not less than any position. "SpTtFG" would pass, "SptFG" would fail
  // for want of a title.
  EXPECT_LT(kinds.find('T'), kinds.find('F')) << kinds;
  EXPECT_LT(kinds.find('p'), kinds.find('F')) << kinds;
  EXPECT_LT(kinds.find('t'), kinds.find('F')) << kinds;
  std::string conversation = events[0]["started"]["conversationId"];
  std::string turn = events[0]["started"]["turnId"];
  json finished;
  for (const auto& e : events) {
    if (e.contains("finished")) finished = e["finished"];
  }
  EXPECT_EQ(finished.value("answer", ""), "The invoices total 2000 EUR.");
  // A missing key reads as the default, so an answer without "failed" counts as one that did not
  // fail.
  EXPECT_FALSE(finished.value("failed", false));
  ASSERT_EQ(finished["blocks"].size(), 1u);
  EXPECT_EQ(finished["blocks"][0]["markdown"], "The invoices total 2000 EUR.");

  const json& activity = got["activity"];
  // Exactly two entries: one turn is announced once at its start and once at its end, and nothing
  // is announced for the steps between.
  ASSERT_EQ(activity.size(), 2u) << activity.dump();
  EXPECT_EQ(activity[0]["turnStarted"]["turnId"], turn);
  EXPECT_EQ(activity[1]["turnFinished"]["turnId"], turn);
  EXPECT_EQ(activity[1]["turnFinished"]["conversationTitle"], "Invoice totals");

  // A second start shows the conversation and its stored turn.
  peer_.Stop();
  // There is no second SignIn: the sign-in has to outlive the restart just as the conversation
  // does.
  peer_.Start();
  json list = peer_.App({"list"});
  ASSERT_EQ(list["conversations"].size(), 1u) << list.dump();
  EXPECT_EQ(list["conversations"][0]["id"], conversation);
  EXPECT_EQ(list["conversations"][0]["title"], "Invoice totals");
  json conv = peer_.App({"get", conversation});
  ASSERT_EQ(conv["turns"].size(), 1u) << conv.dump();
  const json& stored = conv["turns"][0];
  EXPECT_EQ(stored["id"], turn);
  EXPECT_EQ(stored["answer"], "The invoices total 2000 EUR.");
  // Suggestions are streamed after the finished event, so this shows that what comes after the
  // answer is stored too.
  EXPECT_EQ(stored["suggestions"].size(), 2u);
  EXPECT_FALSE(stored["steps"].empty());
  peer_.Stop();
}

TEST_F(ChatPeer, StopTurnStopsATurnAndAClosedStreamDoesNot) {
  peer_.Start();
  peer_.SignIn();
  // Held before the question is asked, so the turn cannot reach its answer before the stop does.
  model_.Hold();
  json stopped = peer_.App({"stop", "Count the invoices"});
  ASSERT_TRUE(stopped.contains("events")) << stopped.dump();
  // The last event itself has to be the finished one. A stopped turn gets no suggestions after it,
  // unlike the full turn in the first test, whose stream ends with them.
  json finished = stopped["events"].back()["finished"];
  EXPECT_EQ(finished.value("failureCode", ""), "stopped") << stopped.dump();

  // The app goes away right after Started: the turn runs on and is stored.
  json started = peer_.App({"start", "What do the invoices total?"});
  std::string turn = started["started"]["turnId"];
  std::string conversation = started["started"]["conversationId"];
  WaitUntilModelWaits();
  json running = peer_.App({"running"});
  // A single id also shows that the stopped turn is no longer counted as running.
  ASSERT_EQ(running["turnIds"].size(), 1u) << running.dump();
  EXPECT_EQ(running["turnIds"][0], turn);
  model_.Release();
  // Polls up to 200 times with 50 ms between, at least 10 seconds before it gives up. A reply
  // without "turnIds" ends the loop too: [] adds a null, and a null is empty. Running out of tries
  // is not reported here but shows in the stored answer below.
  for (int i = 0; i < 200 && !peer_.App({"running"})["turnIds"].empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  json conv = peer_.App({"get", conversation});
  ASSERT_EQ(conv["turns"].size(), 1u) << conv.dump();
  EXPECT_EQ(conv["turns"][0]["answer"], "The invoices total 2000 EUR.");
  peer_.Stop();
}

TEST_F(ChatPeer, ATurnKilledWithTheEngineReadsInterruptedAfterTheNextStart) {
  peer_.Start();
  peer_.SignIn();
  // This turn finishes before the hold begins, so it is stored whole and can serve as the control
  // for what the kill must not touch.
  json first = peer_.App({"ask", "What do the invoices total?"});
  std::string conversation = first["events"][0]["started"]["conversationId"];
  model_.Hold();
  json started = peer_.App({"start", "And in March?"});
  (void)started;
  // Kill the engine while the model holds the new turn.
  WaitUntilModelWaits();
  // Only after the model has the call is the turn surely under way. An earlier kill could come
  // before the engine reached the model.
  peer_.Kill();
  // The model lives in the test's process, so killing the engine does not lift the hold.
  model_.Release();
  peer_.Start();
  // The question was started without a conversation id and so opened a conversation of its own.
  // That is why one turn is expected here and one in the earlier conversation, not two in the
  // same.
  json conv = peer_.App({"get", std::string(started["started"]["conversationId"])});
  ASSERT_EQ(conv["turns"].size(), 1u) << conv.dump();
  EXPECT_TRUE(conv["turns"][0].value("failed", false));
  EXPECT_EQ(conv["turns"][0].value("failureCode", ""), "interrupted");
  // Nothing else was lost.
  json earlier = peer_.App({"get", conversation});
  ASSERT_EQ(earlier["turns"].size(), 1u);
  EXPECT_EQ(earlier["turns"][0]["answer"], "The invoices total 2000 EUR.");
  peer_.Stop();
}

// Refused requests come first and the valid review last, so the counts at the end also show that
// no refusal left anything stored.
TEST_F(ChatPeer, RequestRulesAreCheckedBeforeTheServiceAndAReviewStartsOnce) {
  peer_.Start();
  peer_.SignIn();
  const std::string uuid = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  auto ids = [&](int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) {
      char id[40];
      // Twelve padded digits complete the UUID's last group, so ids(2) ends in 000000000000 and
      // 000000000001. The text is 36 characters and a terminator, which fits the 40 bytes.
      std::snprintf(id, sizeof id, "1b4e28ba-2fa1-41d2-883f-%012d", i);
      list.push_back(id);
    }
    return list;
  };
  // A valid request. Each review case below copies it and changes one field, so a refusal can only
  // come from that field.
  json review = {{"question", "Review these"},
                 {"answer", "Here they are"},
                 {"datasetId", uuid},
                 {"fileIds", ids(2)},
                 {"requestId", uuid}};
  struct Case {
    std::string name, method;
    json request;
  } refused[] = {
      {"empty turn id", "stopTurn", {{"turnId", ""}}},
      {"turn id not a uuid", "stopTurn", {{"turnId", "turn-1"}}},
      {"51 files", "startReview",
       [&] {
         json r = review;
         // All 51 ids differ, so it is their number that is refused and not a repetition.
         r["fileIds"] = ids(51);
         return r;
       }()},
      {"a file twice", "startReview",
       [&] {
         json r = review;
         // Two plain strings in braces become a JSON array; only a list of key and value pairs
         // would become an object.
         r["fileIds"] = {uuid, uuid};
         return r;
       }()},
      {"a long question", "startReview",
       [&] {
         json r = review;
         r["question"] = std::string(2001, 'q');
         return r;
       }()},
  };
  for (const auto& c : refused) {
    json got = peer_.App({"call", c.method, c.request.dump()});
    // If a request were accepted there would be no "error": [] then yields nulls, and the
    // comparison fails with the case's name instead of stopping the loop.
    EXPECT_EQ(got["error"]["code"], "InvalidArgument") << c.name << " " << got.dump();
  }
  // A well-formed id that belongs to no turn is no error: stopping what does not run succeeds.
  EXPECT_FALSE(peer_.App({"call", "stopTurn", json({{"turnId", uuid}}).dump()}).contains("error"));

  // A question past the message limit, and one past the question's own length.
  json huge = peer_.App({"ask-bytes", std::to_string(33 << 20)});
  EXPECT_EQ(huge["error"]["code"], "ResourceExhausted") << huge.dump().substr(0, 300);
  // One character more than the 20,000 that the message allows.
  json long_question = peer_.App({"ask-bytes", "20001"});
  EXPECT_EQ(long_question["error"]["code"], "InvalidArgument") << long_question.dump();
  EXPECT_EQ(long_question["error"]["message"],
            "question_length: the question must have 1 to 20,000 characters");

  // A review opens a conversation named by the request; repeating it changes nothing.
  for (int i = 0; i < 2; ++i) {
    // The same requestId goes out both times and comes back as the conversation's id, which is
    // what makes the repeat recognizable.
    json got = peer_.App({"call", "startReview", review.dump()});
    EXPECT_EQ(got["conversationId"], uuid) << got.dump();
  }
  json conv = peer_.App({"get", uuid});
  ASSERT_EQ(conv["turns"].size(), 1u) << conv.dump();
  EXPECT_EQ(conv["turns"][0]["question"], "Review these");
  EXPECT_EQ(conv["turns"][0]["review"]["datasetId"], uuid);
  // One conversation in all: neither the repeated review nor the refused reviews and questions
  // added another.
  EXPECT_EQ(peer_.App({"list"})["conversations"].size(), 1u);
  peer_.Stop();
}

// The finished answer among a turn's streamed events.
json FinishedOf(const json& events) {
  // Gives null when the turn never finished. Calling value() on a null throws, which gtest reports
  // as a failure of the test.
  for (const auto& e : events) {
    if (e.contains("finished")) return e["finished"];
  }
  return json();
}

// The steps of a stage among a turn's streamed events, once each, as the last event of each
// step shows it.
std::vector<json> StepsOf(const json& events, std::string_view stage) {
  // Keyed by the step's number, so a later event replaces an earlier one of the same step. Events
  // for steps 1, 1 and 2 leave two entries, the first of them from the second event. Steps without
  // a number would share key 0.
  std::map<int, json> steps;
  for (const auto& e : events) {
    if (e.contains("step") && e["step"].value("stage", "") == stage) {
      steps[e["step"].value("number", 0)] = e["step"];
    }
  }
  // The map is ordered, so the steps come out by number and not by arrival.
  std::vector<json> out;
  for (auto& [n, step] : steps) out.push_back(step);
  return out;
}

// The second turn works on the id that the first one produced, so its script can only be set once
// the first has finished.
TEST_F(ChatPeer, ATurnMakesReadsAndVersionsADocumentThatRendersForWord) {
  // Bold text, a table and a list, each of which is looked for again in the Word file below.
  const std::string markdown =
      "# Quarterly report\n\nSales **grew**.\n\n| Region | Sales |\n|---|---|\n| North | 10 |\n"
      "| South | 20 |\n\n- one\n- two\n";
  // The calls are scripted in order and their arguments are JSON text, hence the dump(). The
  // accent given here has to turn up in the new version too, which does not name it.
  model_.SetScript({.calls = {{"find_tools", R"({"query":"create_document read_document"})"},
                              {"create_document", json({{"name", "report.docx"},
                                                        {"title", "Quarterly report"},
                                                        {"markdown", markdown},
                                                        {"accent", "#C01010"}})
                                                      .dump()}},
                    .answer = "Here is the report."});
  peer_.Start();
  peer_.SignIn();
  json first = peer_.App({"ask", "Write the quarterly report as a Word file"});
  json made = FinishedOf(first["events"]);
  ASSERT_FALSE(made.value("failed", false)) << first.dump() << peer_.Log();
  ASSERT_TRUE(made.contains("documents")) << first.dump();
  ASSERT_EQ(made["documents"].size(), 1u) << made.dump();
  const json& doc = made["documents"][0];
  std::string id = doc["id"];
  EXPECT_EQ(doc["name"], "report.docx");
  EXPECT_EQ(doc["title"], "Quarterly report");
  // The app sees a document by its name; its content comes through RenderDocument.
  EXPECT_FALSE(doc.contains("markdown"));
  std::string conversation = first["events"][0]["started"]["conversationId"];
  auto making = StepsOf(first["events"], "making_document");
  // Two tools are called but one step is expected: find_tools is not part of this stage.
  ASSERT_EQ(making.size(), 1u) << first.dump();
  EXPECT_FALSE(making[0].value("failed", false)) << making[0].dump();

  // The next turn reads the document and makes a new version of it.
  model_.SetScript(
      {.calls = {{"find_tools", R"({"query":"create_document read_document"})"},
                 {"read_document", json({{"document_id", id}}).dump()},
                 {"create_document", json({{"name", "report.docx"},
                                           {"markdown", markdown + "\nA closing line.\n"},
                                           {"version_of", id}})
                                         .dump()}},
       .answer = "Here is the new version."});
  // The conversation's id makes this a further turn of the same conversation; without it the
  // question would open a new one.
  json second = peer_.App({"ask", "Add a closing line", conversation});
  json versioned = FinishedOf(second["events"]);
  ASSERT_FALSE(versioned.value("failed", false)) << second.dump() << peer_.Log();
  ASSERT_EQ(versioned["documents"].size(), 1u) << versioned.dump();
  std::string version = versioned["documents"][0]["id"];
  EXPECT_NE(version, id);
  auto steps = StepsOf(second["events"], "making_document");
  // Reading the document and making the version both count in this stage, so there are two steps.
  ASSERT_EQ(steps.size(), 2u) << second.dump();
  for (const json& step : steps) EXPECT_FALSE(step.value("failed", false)) << step.dump();

  // Both documents download as Word files that python-docx reads, the version in the accent it
  // kept, and as Markdown.
  for (const auto& [doc_id, closing] : {std::pair{id, false}, std::pair{version, true}}) {
    fs::path file = Download(conversation, doc_id, ".docx");
    ASSERT_FALSE(file.empty());
    std::string script =
        "import sys, docx\nd = docx.Document(sys.argv[1])\n"
        "print(d.core_properties.title, d.core_properties.author)\n"
        "print([p.text for p in d.paragraphs if p.text])\n"
        "print([[c.text for c in r.cells] for r in d.tables[0].rows])\n"
        "print(d.styles['Title'].font.color.rgb)\n";
    std::ofstream(peer_.dir() / "read.py") << script;
    // Errors go into the same pipe, so a Python traceback shows up in the failure message. The
    // output is read to its end before pclose waits for the exit status.
    FILE* p = ::popen(
        ("/usr/bin/python3 " + (peer_.dir() / "read.py").string() + " " + file.string() + " 2>&1")
            .c_str(),
        "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    // The doubled backslash is meant: Python prints a list's strings in quoted form, where a tab
    // shows as \t. The table's cells are missing here because python-docx keeps them out of the
    // document's paragraphs.
    std::string paragraphs =
        closing ? "['Quarterly report', 'Sales grew.', '•\\tone', '•\\ttwo', 'A closing line.']"
                : "['Quarterly report', 'Sales grew.', '•\\tone', '•\\ttwo']";
    // The version was given no title: its heading stays and the properties have none.
    EXPECT_EQ(out, (closing ? " Ostrel\n" : "Quarterly report Ostrel\n") + paragraphs +
                       "\n[['Region', 'Sales'], ['North', '10'], ['South', '20']]\nC01010\n");

    json md = peer_.App(
        {"call", "renderDocument",
         json({{"conversationId", conversation}, {"documentId", doc_id}, {"format", ".md"}})
             .dump()});
    EXPECT_TRUE(Base64Decode(md["data"]).starts_with("# Quarterly report\n\nSales **grew**."))
        << md.dump();
  }
  // The id is well formed but names no document, so the lookup is what fails and not the check of
  // the request.
  json missing = peer_.App({"call", "renderDocument",
                            json({{"conversationId", conversation},
                                  {"documentId", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
                                  {"format", ".docx"}})
                                .dump()});
  EXPECT_EQ(missing["error"]["code"], "NotFound") << missing.dump();
  EXPECT_EQ(missing["error"]["message"], "document not found");
  peer_.Stop();
}

TEST_F(ChatPeer, ATurnMakesAndReadsAPdfThatPopplerReads) {
  // The Greek word checks that text beyond Latin letters can be extracted again, and the chart
  // block goes through the PDF writer along with the table.
  const std::string markdown =
      "# Quarterly report\n\nSales **grew** in Ελλάδα.\n\n| Region | Sales |\n|---|---|\n"
      "| North | 10 |\n\n```chart\n"
      R"({"type":"line","title":"Sales","labels":["Q1","Q2"],"series":[{"name":"A","values":[1,2]}]})"
      "\n```\n";
  model_.SetScript({.calls = {{"find_tools", R"({"query":"create_document read_document"})"},
                              {"create_document", json({{"name", "report.pdf"},
                                                        {"title", "Quarterly report"},
                                                        {"markdown", markdown}})
                                                      .dump()}},
                    .answer = "Here is the report."});
  peer_.Start();
  peer_.SignIn();
  json first = peer_.App({"ask", "Write the quarterly report as a PDF"});
  json made = FinishedOf(first["events"]);
  ASSERT_FALSE(made.value("failed", false)) << first.dump() << peer_.Log();
  ASSERT_EQ(made["documents"].size(), 1u) << made.dump();
  std::string id = made["documents"][0]["id"];
  std::string conversation = first["events"][0]["started"]["conversationId"];

  // The next turn reads it back.
  model_.SetScript({.calls = {{"find_tools", R"({"query":"read_document"})"},
                              {"read_document", json({{"document_id", id}}).dump()}},
                    .answer = "It has a table and a chart."});
  json second = peer_.App({"ask", "What does the report hold?", conversation});
  json read = FinishedOf(second["events"]);
  ASSERT_FALSE(read.value("failed", false)) << second.dump() << peer_.Log();
  auto steps = StepsOf(second["events"], "making_document");
  // The only call in this stage is read_document, so the single step shows that the PDF was read
  // back without failing.
  ASSERT_EQ(steps.size(), 1u) << second.dump();
  EXPECT_FALSE(steps[0].value("failed", false)) << steps[0].dump();

  fs::path file = Download(conversation, id, ".pdf");
  ASSERT_FALSE(file.empty());
  // Joined with &&, so status 0 means that all three tools succeeded. The lone dash sends
  // pdftotext's text to standard output, where it is searched together with the rest.
  auto peers = index::testing::Run("pdfinfo " + file.string() + " && pdftotext " + file.string() +
                                   " - && qpdf --check " + file.string() + " 2>&1");
  EXPECT_EQ(peers.status, 0) << peers.out;
  const std::string& out = peers.out;
  // The runs of spaces are pdfinfo's column padding and have to match exactly.
  for (std::string_view want : {"Title:           Quarterly report\n", "Creator:         Ostrel\n",
                                "Page size:       595 x 842 pts (A4)", "Sales grew in Ελλάδα.",
                                "North", "No syntax or stream encoding errors"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }

  // A third turn makes a version of it as slides; both download, each in its own layout.
  model_.SetScript({.calls = {{"find_tools", R"({"query":"create_document"})"},
                              {"create_document", json({{"name", "report.pdf"},
                                                        {"title", "Quarterly report"},
                                                        {"markdown", markdown},
                                                        {"slides", true},
                                                        {"version_of", id}})
                                                      .dump()}},
                    .answer = "Here it is as slides."});
  // The version keeps the name, title and text of the first PDF; only the slides flag differs, so
  // a change of page size can only come from it.
  json third = peer_.App({"ask", "Make it a deck", conversation});
  json versioned = FinishedOf(third["events"]);
  ASSERT_FALSE(versioned.value("failed", false)) << third.dump() << peer_.Log();
  ASSERT_EQ(versioned["documents"].size(), 1u) << versioned.dump();
  std::string version = versioned["documents"][0]["id"];
  EXPECT_NE(version, id);
  // The first document is measured again after its version exists: it must still be A4, while the
  // slides are 480 by 270, a ratio of 16 to 9.
  for (const auto& [doc_id, size] :
       {std::pair{id, "595 x 842 pts"}, std::pair{version, "480 x 270 pts"}}) {
    fs::path path = Download(conversation, doc_id, ".pdf");
    ASSERT_FALSE(path.empty());
    auto info = index::testing::Run("pdfinfo " + path.string() + " && pdftotext " + path.string() +
                                    " - 2>&1");
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find(std::string("Page size:       ") + size), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("Sales grew in Ελλάδα."), std::string::npos) << info.out;
  }
  peer_.Stop();
}

}  // namespace
}  // namespace ostrel::engine
