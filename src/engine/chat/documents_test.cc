// The conversation's documents as the document writer receives them, the attached pictures,
// and RenderDocument over the real store.
#include "engine/chat/documents.h"

#include <gtest/gtest.h>

#include "engine/chat/chat_fixture_test.h"
#include "engine/conversation_files.h"

namespace ostrel::engine::chat {
namespace {

using testing::AppStream;
using testing::ChatTest;
using testing::Question;

// The document WithDocument stores and the requests ask for. A case that means to miss it changes
// this id or the conversation's.
constexpr char kDocument[] = "f0000000-0000-4000-8000-000000000001";

// Document writing as far as the chat service sees it: the test reads what it was given and
// sets what rendering gives.
class Writer : public DocumentWriter {
 public:
  // Each call replaces the lists of the one before, so the fields show the last turn's arguments
  // while toolsets tells how many calls there were. The empty toolset adds no document tools to
  // the turn, and the clock is ignored.
  agent::Toolset Toolset(std::vector<std::string> pictures, std::vector<agent::Document> documents,
                         std::shared_ptr<base::Clock>) override {
    std::lock_guard lock(mu_);
    given_pictures = std::move(pictures);
    given_documents = std::move(documents);
    ++toolsets;
    return agent::Toolset();
  }
  // The result joins the format and the markdown, so one string shows that both arrived: ".md" and
  // "# Report" give ".md:# Report". An ended context is reported before fails is looked at.
  base::Result<std::string> Render(const base::Context& ctx, std::string_view format,
                                   const agent::Document& document) override {
    // The lock is held while during runs and std::mutex is not recursive, so during must not call
    // back into this writer.
    std::lock_guard lock(mu_);
    // An empty std::function tests false and is skipped here; calling it would throw
    // std::bad_function_call.
    if (during) during();
    // The check comes after during, so that a cancel made there ends this very call.
    if (auto s = ctx.Check(); !s) return base::Fail(std::move(s.error()));
    if (fails) return base::Fail(base::Error("the writer broke"));
    return std::string(format) + ":" + document.markdown;
  }
  std::mutex mu_;  // guards everything below
  std::vector<std::string> given_pictures;
  std::vector<agent::Document> given_documents;
  int toolsets = 0;
  bool fails = false;
  std::function<void()> during;  // runs inside Render
};

// Puts the recording writer into the fixture's documents_ from the constructor, which GoogleTest
// runs before SetUp. writer_ is the same object under its own type, through which the tests reach
// its fields.
class DocumentsTest : public ChatTest {
 protected:
  DocumentsTest() {
    writer_ = std::make_shared<Writer>();
    documents_ = writer_;
  }
  // A conversation with a turn that made a document and had files sent with it.
  std::string WithDocument() {
    auto conv = CreateConversation(ctx_, *store_, owner_, "Report");
    auto turn = AddTurn(ctx_, *store_, owner_, *conv, {.question = "Write the report"});
    // One file for each rule of the picture list: an upper-case extension that counts, a PDF that
    // does not, and a plain ".png".
    EXPECT_TRUE(AddFiles(ctx_, *store_, owner_, *conv, *turn,
                         {{"/scans/Receipt.JPG", "a1", 1},
                          {"/scans/notes.pdf", "a2", 3},
                          {"/scans/chart.png", "a3", 1}}));
    // The second turn sends the receipt again under the same path, so that duplicates are looked
    // for across the whole conversation and not just within a turn.
    auto again = AddTurn(ctx_, *store_, owner_, *conv, {.question = "Again"});
    EXPECT_TRUE(AddFiles(ctx_, *store_, owner_, *conv, *again,
                         {{"/scans/Receipt.JPG", "a1", 1}, {"/scans/photo.jpeg", "a4", 1}}));
    v1::Finished f;
    f.set_answer("Here it is.");
    v1::Document* d = f.add_documents();
    d->set_id(kDocument);
    d->set_name("report.md");
    d->set_title("Report");
    d->set_markdown("# Report");
    d->set_created_at_ms(1'700'000'000'000);
    // The first turn is the one finished with the document; the second stays without an answer.
    EXPECT_TRUE(FinishTurn(ctx_, *store_, owner_, *turn, f, {}));
    return *conv;
  }
  // The format is fixed at ".md", so a rendered answer starts with ".md:". Both ids are parameters
  // so that a case can get either of them wrong.
  static v1::RenderDocumentRequest Render(std::string conv, std::string doc) {
    v1::RenderDocumentRequest r;
    r.set_conversation_id(conv);
    r.set_document_id(doc);
    r.set_format(".md");
    return r;
  }

  std::shared_ptr<Writer> writer_;
};

// Five attached files come down to three paths: the PDF and the second receipt drop out, and the
// receipt keeps its place and its upper-case ".JPG" from the first turn.
TEST_F(DocumentsTest, PicturesAreTheAttachedImagesOnceEachInOrder) {
  std::string conv = WithDocument();
  auto pictures = AttachedPictures(ctx_, *store_, owner_, conv);
  ASSERT_TRUE(pictures.has_value()) << pictures.error().Message();
  EXPECT_EQ(*pictures, (std::vector<std::string>{"/scans/Receipt.JPG", "/scans/chart.png",
                                                 "/scans/photo.jpeg"}));
}

TEST_F(DocumentsTest, ATurnGivesTheWriterTheConversationsDocumentsAndPictures) {
  std::string conv = WithDocument();
  AppStream app;
  ASSERT_TRUE(Send(Question("Shorten the report", conv), app));
  // Exactly one call means that the recorded lists belong to the turn just sent.
  ASSERT_EQ(writer_->toolsets, 1);
  ASSERT_EQ(writer_->given_documents.size(), 1u);
  EXPECT_EQ(writer_->given_documents[0].id, kDocument);
  EXPECT_EQ(writer_->given_documents[0].markdown, "# Report");
  EXPECT_EQ(writer_->given_pictures.size(), 3u);
}

TEST_F(DocumentsTest, RenderDocumentFindsTheDocumentAndMapsTheWritersFailures) {
  std::string conv = WithDocument();
  auto rendered = chat_->RenderDocument(ctx_, Render(conv, kDocument));
  ASSERT_TRUE(rendered.has_value()) << rendered.error().Message();
  EXPECT_EQ(rendered->data(), ".md:# Report");

  // The first two cases miss by document and by conversation; the last two find the document and
  // go wrong inside Render.
  struct Case {
    std::string name, conv, doc;
    bool fails, ended;
    base::Code code;
  } cases[] = {
      {"another document", conv, "f0000000-0000-4000-8000-000000000002", false, false,
       base::Code::kNotFound},
      {"another conversation", "f0000000-0000-4000-8000-000000000003", kDocument, false, false,
       base::Code::kNotFound},
      {"a writer that fails", conv, kDocument, true, false, base::Code::kInternal},
      {"the call ended", conv, kDocument, false, true, base::Code::kCanceled},
  };
  for (const auto& c : cases) {
    // The writer is shared by the cases, so both switches are set anew each time and nothing
    // carries over from the case before.
    writer_->fails = c.fails;
    auto [ctx, cancel] = base::WithCancel(ctx_);
    // The cancel runs from inside Render, so the call ends after the document was found and not
    // before the service began.
    writer_->during = c.ended ? cancel : base::CancelFunc();
    auto r = chat_->RenderDocument(ctx, Render(c.conv, c.doc));
    cancel();
    ASSERT_FALSE(r.has_value()) << c.name;
    // A canceled call is recognized by the kCanceled error itself, not by an RPC code, so it skips
    // the checks below.
    if (c.ended) {
      EXPECT_TRUE(r.error().Is(base::kCanceled)) << c.name;
      continue;
    }
    ASSERT_NE(r.error().FindRpc(), nullptr) << c.name;
    EXPECT_EQ(r.error().FindRpc()->code(), c.code) << c.name;
    // Both misses carry the same message, so the answer does not tell whether the document or the
    // conversation was wrong.
    if (c.code == base::Code::kNotFound) {
      EXPECT_EQ(r.error().rpc_message(), "document not found");
    }
  }
}

// Runs on ChatTest itself, without the writer that DocumentsTest puts in. The document is stored
// and asked for by its right ids, so the refusal cannot stem from a missing document.
TEST_F(ChatTest, WithoutADocumentWriterDocumentsAreNotRendered) {
  auto conv = CreateConversation(ctx_, *store_, owner_, "Report");
  auto turn = AddTurn(ctx_, *store_, owner_, *conv, {.question = "Write the report"});
  v1::Finished f;
  f.add_documents()->set_id(kDocument);
  ASSERT_TRUE(FinishTurn(ctx_, *store_, owner_, *turn, f, {}));
  auto r = chat_->RenderDocument(ctx_, [&] {
    v1::RenderDocumentRequest req;
    req.set_conversation_id(*conv);
    req.set_document_id(kDocument);
    req.set_format(".pdf");
    return req;
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().FindRpc()->code(), base::Code::kUnimplemented);
}

}  // namespace
}  // namespace ostrel::engine::chat
