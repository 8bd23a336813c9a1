// A turn over the organization's real index: a folder source scanned through the scripted
// cloud's embedder, the model reading its pages with the source tools, and the answer's
// citation of the page it read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/inference.h"
#include "engine/chat/chat_fixture_test.h"
#include "engine/local_index.h"
#include "fakecloud/v2_cloud.h"
#include "index/index.h"
#include "index/test_util_test.h"
#include "ostrel/v2/inference_service.pb.h"

namespace ostrel::engine::chat::testing {
namespace {

using index::testing::WriteFile;

// Fixture that puts a real index behind the chat engine. local_ and index_ share one index::Index,
// so what a test adds and scans through local_ is what index_ sees when a question is sent.
class SourcesTest : public ChatTest {
 protected:
  // The cloud's search of cloud storage, before the fake cloud starts; it lists no cloud
  // source until a test scripts one.
  SourcesTest() { v2::Register(cloud_.rpc(), cloud_search_); }

  // The index needs the directory and cloud client that ChatTest::SetUp prepares, so the base runs
  // first. A failed ASSERT there only returns from that function, hence the check before client_
  // is dereferenced.
  void SetUp() override {
    ChatTest::SetUp();
    if (HasFatalFailure()) return;
    cloud::Organization org = [](const base::Context&) { return base::Result<std::string>(kOrgA); };
    auto local = index::Index::Open((dir_ / "index.sqlite").string(),
                                    cloud::Embedder(*client_, org), nullptr);
    ASSERT_TRUE(local.has_value()) << local.error().Message();
    index_ = std::make_shared<LocalIndex>(*local);
    local_ = *local;
  }
  // A folder of two notes as a scanned source.
  void AddFolder() {
    // The steps run in order because each needs the one before: files on disk, then AddSource for
    // the id, then AcceptSource and Scan with that id. The files are listed last, once the scan
    // has recorded them.
    WriteFile((dir_ / "docs/contratto.md").string(),
              "# Contratto di fornitura\n\nIl contratto di fornitura scade a marzo.\n");
    WriteFile((dir_ / "docs/nota.txt").string(), "Ricordarsi di chiamare il fornitore.\n");
    auto source = local_->AddSource(ctx_, (dir_ / "docs").string());
    ASSERT_TRUE(source.has_value()) << source.error().Message();
    ASSERT_TRUE(local_->AcceptSource(ctx_, *source));
    auto scanned = local_->Scan(ctx_, *source);
    ASSERT_TRUE(scanned) << scanned.error().Message();
    source_id_ = *source;
    auto files = local_->SourceFiles(ctx_, *source);
    ASSERT_TRUE(files.has_value());
    // Matched by name, so the tests do not depend on the order in which SourceFiles lists them.
    for (const auto& f : *files) {
      if (f.name == "contratto.md") contract_ = f;
      if (f.name == "nota.txt") note_ = f;
    }
    // The tests splice this id into tool calls and compare citations with it, so an unfound file
    // must stop here and not go on as an empty id.
    ASSERT_FALSE(contract_.id.empty());
  }

  // (document id, location) of every hit the turn's last search_sources call gave the model.
  std::vector<std::pair<std::string, std::string>> SearchedHits(size_t from) {
    // Reads the hits back from the Complete requests the fake cloud received, where tool results
    // appear as messages to the model. Requests before index from belong to earlier turns and are
    // skipped; with no search at all the result is empty.
    std::vector<std::pair<std::string, std::string>> hits;
    auto received = cloud_.ReceivedOn("/ostrel.v2.InferenceService/Complete");
    for (size_t i = from; i < received.size(); ++i) {
      v2::CompleteRequest complete;
      const std::string& body = received[i].body;
      // A gRPC body starts with five bytes, a compression flag and a four-byte length, so the
      // message begins at offset 5. A body of five bytes or fewer carries no message.
      if (body.size() <= 5 || !complete.ParseFromString(body.substr(5))) continue;
      for (const auto& m : complete.messages()) {
        if (m.role() != v2::ROLE_TOOL) continue;
        // With exceptions off, text that is not JSON gives a discarded value, which is not an
        // object and is skipped below, as are results of other tools that have no hits.
        auto content = nlohmann::json::parse(m.content(), nullptr, false);
        if (!content.is_object() || !content.contains("hits")) continue;
        // Each later result replaces the earlier one, so a conversation resent with every request
        // does not count its hits twice.
        hits.clear();
        for (const auto& h : content["hits"]) {
          // A missing location becomes an empty string, which is how the cases below express an
          // untagged hit.
          hits.emplace_back(h.value("document_id", ""), h.value("location", ""));
        }
      }
    }
    return hits;
  }

  fakecloud::CloudSearchService cloud_search_;
  std::shared_ptr<index::Index> local_;
  std::string source_id_;
  index::SourceFile contract_;
  index::SourceFile note_;
};

TEST_F(SourcesTest, TheAnswerCitesTheIndexPageItRead) {
  // A failed ASSERT inside AddFolder only leaves AddFolder, so the macro is needed to end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(AddFolder());
  struct Case {
    std::string name;
    bool chosen;  // the question names the source: its best pages are read before the model
    std::vector<std::pair<std::string, std::string>> calls;
  };
  // Built after AddFolder because the read_document_pages arguments contain the id the scan gave
  // the contract. The second case scripts no calls, so its [S1] can only refer to a page read
  // before the model answered.
  const std::vector<Case> cases = {
      {"the model searches and reads",
       false,
       {{"search_sources", R"({"query":"scadenza contratto fornitura"})"},
        {"read_document_pages",
         R"({"document_id":")" + contract_.id + R"(","page_indices":[0]})"}}},
      {"the chosen source's pages are read first", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_.SetScript({.expressions = {},
                      .calls = c.calls,
                      .answer = "Il contratto di fornitura scade a marzo [S1]."});
    AppStream app;
    auto q = Question("Quando scade il contratto di fornitura?");
    if (c.chosen) q.set_source_id(source_id_);
    ASSERT_TRUE(Send(q, app));
    auto finished = app.WaitFor(v1::SendMessageResponse::kFinished).finished();
    EXPECT_FALSE(finished.failed()) << finished.failure_code();
    ASSERT_EQ(finished.citations_size(), 1) << finished.answer();
    EXPECT_EQ(finished.citations(0).file_id(), contract_.id);
    // Tools count pages from 0 and citations from 1: page_indices [0] above is cited as page 1.
    EXPECT_EQ(finished.citations(0).page(), 1u);
    EXPECT_EQ(finished.citations(0).path(), contract_.path);
    EXPECT_EQ(finished.citations(0).page_count(), 1u);
  }
}

TEST_F(SourcesTest, CloudStorageIsSearchedBesideThisComputer) {
  ASSERT_NO_FATAL_FAILURE(AddFolder());
  v2::ListCloudScopeResponse scope;
  auto* listed = scope.add_sources();
  listed->set_id("drive-1");
  listed->set_name("Contratti condivisi");
  v2::SearchCloudResponse found;
  auto* hit = found.add_hits();
  hit->set_document_id("doc-7");
  hit->set_source_id("drive-1");
  hit->set_name("contratto-firmato.pdf");
  hit->set_page_count(3);
  hit->set_excerpt("Il contratto di fornitura firmato scade a marzo.");
  cloud_search_.search_cloud.Answer(found);

  using Hits = std::vector<std::pair<std::string, std::string>>;
  // One search result and one folder serve all cases; only the cloud's listing and the chosen
  // source vary.
  struct Case {
    std::string name;
    bool listed;                             // the cloud lists its sources; else listing them fails
    std::string source_id;                   // the source the question chose
    Hits hits;                               // as the model is given them, in any order
    std::vector<std::string> cloud_sources;  // the sources the cloud search was bound to
  };
  // Hits carry a location only when both places are searched; with a single one it is empty. Cloud
  // ids gain a "cloud:" prefix on this side, so doc-7 reaches the model as cloud:doc-7, while a
  // chosen cloud:drive-1 is sent to the cloud as plain drive-1. With no source chosen, the request
  // names no sources.
  const std::vector<Case> cases = {
      {"both locations, their hits tagged",
       true,
       "",
       {{contract_.id, "This computer"},
        {note_.id, "This computer"},
        {"cloud:doc-7", "Cloud storage"}},
       {}},
      {"a chosen cloud source is the only location",
       true,
       "cloud:drive-1",
       {{"cloud:doc-7", ""}},
       {"drive-1"}},
      {"cloud sources not listed: this computer alone",
       false,
       "",
       {{contract_.id, ""}, {note_.id, ""}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.listed) {
      cloud_search_.list_cloud_scope.Answer(scope);
    } else {
      cloud_search_.list_cloud_scope.Fail(
          base::Error::Rpc(base::Code::kUnavailable, "cloud storage is down"));
    }
    // The fakes keep requests across cases, so both counts are taken before sending; only what
    // lies beyond them belongs to this case.
    size_t searched = cloud_search_.search_cloud.requests().size();
    size_t before = cloud_.CountOn("/ostrel.v2.InferenceService/Complete");
    model_.SetScript({.expressions = {},
                      .calls = {{"search_sources", R"({"query":"contratto fornitura scadenza"})"}},
                      .answer = "Il contratto scade a marzo [S1]."});
    AppStream app;
    auto q = Question("Quando scade il contratto di fornitura?");
    q.set_source_id(c.source_id);
    ASSERT_TRUE(Send(q, app));
    auto finished = app.WaitFor(v1::SendMessageResponse::kFinished).finished();
    EXPECT_FALSE(finished.failed()) << finished.failure_code();

    Hits hits = SearchedHits(before);
    // Both sides are sorted because the ranking of hits is not under test.
    std::sort(hits.begin(), hits.end());
    Hits want = c.hits;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(hits, want);
    auto requests = cloud_search_.search_cloud.requests();
    // A failed listing must not fail the turn, but it must keep search_cloud from being called, so
    // the count stays as it was. There is then no request to inspect.
    if (!c.listed) {
      EXPECT_EQ(requests.size(), searched) << "cloud storage searched without its sources";
      continue;
    }
    // Also guards back() below, which needs at least one request.
    ASSERT_GT(requests.size(), searched);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.organization_id(), kOrgA);
    EXPECT_EQ(std::vector<std::string>(sent.source_ids().begin(), sent.source_ids().end()),
              c.cloud_sources);
  }
}

TEST_F(SourcesTest, ASourceNotInTheIndexIsRefusedBeforeTheModel) {
  // With a folder already scanned, the refusal comes from the unknown id and not from an empty
  // index.
  ASSERT_NO_FATAL_FAILURE(AddFolder());
  AppStream app;
  auto q = Question("Quando scade il contratto di fornitura?");
  q.set_source_id("no-such-source");
  auto sent = Send(q, app);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code(), base::Code::kNotFound);
  EXPECT_EQ(sent.error().rpc_message(), "source not found");
  // The refusal leaves no trace: no event to the app, no request to the model, no conversation
  // stored.
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(cloud_.ReceivedOn("/ostrel.v2.InferenceService/Complete").empty());
  EXPECT_EQ(Conversations(), 0u);
}

TEST_F(SourcesTest, AttachedFilesAreSearchedWithoutAFolderSource) {
  WriteFile((dir_ / "preventivo.txt").string(), "Il preventivo per la caldaia vale 900 euro.\n");
  // No tool calls are scripted, so the [S1] here rests on the attachment being read before the
  // model.
  model_.SetScript({.expressions = {}, .answer = "Il preventivo vale 900 euro [S1]."});
  AppStream first;
  auto sent = Question("Quanto vale il preventivo?");
  sent.add_attachments((dir_ / "preventivo.txt").string());
  ASSERT_TRUE(Send(sent, first));
  // The started event carries the conversation id, needed both to list the stored files and to ask
  // the later question in the same conversation.
  auto started = first.WaitFor(v1::SendMessageResponse::kStarted).started();
  auto files = ConversationFiles(ctx_, *store_, owner_, started.conversation_id());
  // The size is checked before the first element is taken, and it shows that one attachment gives
  // one file.
  ASSERT_TRUE(files.has_value() && files->size() == 1);
  const std::string id = (*files)[0].id;

  // A later question sends no file, so nothing is read before the model: it finds the file
  // among the sources.
  model_.SetScript(
      {.expressions = {},
       .calls = {{"search_sources", R"({"query":"preventivo caldaia"})"},
                 {"read_document_pages", R"({"document_id":")" + id + R"(","page_indices":[0]})"}},
       .answer = "Il preventivo per la caldaia vale 900 euro [S1]."});
  AppStream later;
  ASSERT_TRUE(Send(Question("E per cosa era?", started.conversation_id()), later));
  auto finished = later.WaitFor(v1::SendMessageResponse::kFinished).finished();
  EXPECT_FALSE(finished.failed()) << finished.failure_code();
  ASSERT_EQ(finished.citations_size(), 1) << finished.answer();
  EXPECT_EQ(finished.citations(0).file_id(), id);
  // The citation gives the path the file was attached from.
  EXPECT_EQ(finished.citations(0).path(), (dir_ / "preventivo.txt").string());
}

TEST_F(SourcesTest, AFileTheIndexCannotReadRefusesTheQuestion) {
  WriteFile((dir_ / "vuoto.txt").string(), "");
  WriteFile((dir_ / "archivio.bin").string(), std::string("\x01\x02\x03", 3));
  // Three ways to be unreadable: an empty file, binary content, and a path that was never written.
  for (const std::string name : {"vuoto.txt", "archivio.bin", "mancante.txt"}) {
    SCOPED_TRACE(name);
    AppStream app;
    auto q = Question("Che cosa contiene?");
    q.add_attachments((dir_ / name).string());
    auto s = Send(q, app);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), base::Code::kInvalidArgument);
    EXPECT_EQ(s.error().rpc_message(),
              "attachment_unreadable: a file sent with the question cannot be read");
    // The detail names the file.
    ASSERT_EQ(s.error().details().size(), 1u);
    // The error detail holds a serialized AttachedFile, so it is parsed back before its fields are
    // compared.
    v1::AttachedFile detail;
    ASSERT_TRUE(detail.ParseFromString(s.error().details()[0].value));
    EXPECT_EQ(detail.name(), name);
    EXPECT_EQ(detail.path(), (dir_ / name).string());
    EXPECT_TRUE(app.events().empty());
  }
  // Checked after the loop, so it covers all three refusals at once.
  EXPECT_EQ(Conversations(), 0u);
}

}  // namespace
}  // namespace ostrel::engine::chat::testing
