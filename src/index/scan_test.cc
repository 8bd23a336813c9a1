// Scans of real folders, with the cloud embedder against the scripted cloud.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "cloud/client.h"
#include "cloud/inference.h"
#include "cloud/v2_fixture_test.h"
#include "fakecloud/fake_cloud.h"
#include "index/index.h"
#include "index/path_error.h"
#include "index/test_util_test.h"
#include "ingest/card.h"
#include "ingest/embed.h"
#include "ingest/limits.h"
#include "ostrel/v2/inference_service.connect.h"

namespace ostrel::index {
namespace {

using testing::ExpectSound;
using testing::Sqlite;
using testing::TempDir;
using testing::WriteFile;

using cloud::testing::FixedToken;
using cloud::testing::kOrg;

// Embeds each input as a unit vector along the dimension its length names; keeps the inputs.
// While `hold` is set it keeps each request until released or its caller goes away.
class Inference : public v2::InferenceServiceHandler {
 public:
  // Inputs and the request count are recorded before the wait and before a refusal, so a test can
  // see a request that is still held, and a refused request counts like an answered one. The
  // answer has one vector for each input, in the order of the inputs.
  base::Result<v2::EmbedResponse> Embed(const base::Context& ctx,
                                        const v2::EmbedRequest& request) override {
    std::unique_lock lock(mu);
    for (const std::string& in : request.inputs()) inputs.push_back(in);
    ++requests;
    cv.notify_all();
    // The wait gives up the mutex, so a test can read the counters or change `hold` meanwhile. Its
    // outcome is not looked at: a call whose caller has gone away leaves the wait and builds its
    // answer all the same.
    ctx.Wait(lock, cv, [&] { return !hold; });
    if (!refusal.empty()) {
      return base::Fail(base::Error::Rpc(base::Code::kResourceExhausted, refusal));
    }
    v2::EmbedResponse resp;
    resp.set_model("m");
    resp.set_dimensions(ingest::kEmbeddingDimensions);
    for (const std::string& in : request.inputs()) {
      v2::Vector* v = resp.add_vectors();
      for (int i = 0; i < ingest::kEmbeddingDimensions; ++i) {
        // An input of 5 bytes gets its 1 at position 5, and so does one of kEmbeddingDimensions +
        // 5 bytes. Texts of equal length have equal vectors here, so equal vectors alone do not
        // show that two texts are the same.
        v->add_values(static_cast<size_t>(i) == in.size() % ingest::kEmbeddingDimensions ? 1 : 0);
      }
    }
    return resp;
  }
  // Fills a card titled by the document's first line; an input that names "CREDITI" is refused
  // for credits, one that names "NIENTE" gets no card.
  base::Status Complete(const base::Context&, const v2::CompleteRequest& request,
                        rpc::ServerStream<v2::CompleteResponse>& stream) override {
    // The document is taken from the last message of the request. It is recorded whatever the
    // answer will be, so `completes` counts refused calls too.
    std::string input = request.messages(request.messages_size() - 1).content();
    {
      // The block ends the lock before the answer is sent, so one call's sending does not hold up
      // the others.
      std::lock_guard lock(mu);
      completes.push_back(input);
    }
    if (input.find("CREDITI") != std::string::npos) {
      return base::Fail(
          base::Error::Rpc(base::Code::kResourceExhausted, "insufficient_credits: buy more"));
    }
    v2::CompleteResponse r;
    r.mutable_message()->set_role(v2::ROLE_ASSISTANT);
    if (input.find("NIENTE") != std::string::npos) {
      // Plain content without a tool call: the caller gets a valid answer that carries no card,
      // which is a different failure from the refusal above.
      r.mutable_message()->set_content("no card");
      return stream.Send(r);
    }
    auto* call = r.mutable_message()->add_tool_calls();
    call->set_id("c1");
    call->set_name("save_card");
    // The date has a month 13 and so names no day. The card test expects such a card to be stored
    // all the same, with a NULL date.
    call->set_arguments(
        R"({"type":"contract","title":"Contratto","date":"2024-13-01","summary":"Un contratto."})");
    return stream.Send(r);
  }
  base::Result<v2::RerankResponse> Rerank(const base::Context&, const v2::RerankRequest&) override {
    return base::Fail("not scripted");
  }

  // Embed and Complete take this before they touch the fields below, since requests of one scan
  // may arrive at the same time.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  // While this is empty Embed answers; otherwise each Embed fails with this text. The wording
  // matters: the tests put "index_capacity" in it, and the index then reports that pages wait for
  // "index_pages".
  std::string refusal;
  // Counts calls, not texts: in the batch test 151 inputs arrive in 10 requests.
  int requests = 0;
  std::vector<std::string> inputs;
  std::vector<std::string> completes;
};

// A Word document, a workbook and an e-mail message made by the Python libraries.
void MakeOfficeFiles(const std::string& folder) {
  // The folder is put into single-quoted Python strings as it stands, so its path must hold no
  // quote or backslash.
  std::string script =
      "import docx, openpyxl\n"
      "from email.message import EmailMessage\n"
      "d = docx.Document(); d.add_heading('Contratto di fornitura', 1)\n"
      "d.add_paragraph('Il fornitore consegna la merce entro marzo.'); d.save('" +
      folder +
      "/contratto.docx')\n"
      "w = openpyxl.Workbook(); s = w.active; s.append(['Cliente', 'Importo'])\n"
      "s.append(['ACME', 1200]); w.save('" +
      folder +
      "/clienti.xlsx')\n"
      "m = EmailMessage(); m['Subject'] = 'Ordine'; m['From'] = 'a@example.com'\n"
      "m['To'] = 'b@example.com'; m.set_content('Vi inviamo il nostro ordine per la merce.')\n"
      "open('" +
      folder + "/ordine.eml', 'wb').write(bytes(m))\n";
  // The script lies in the very folder that is to be scanned, so it has to be gone again before
  // the caller starts the scan.
  WriteFile(folder + "/.make.py", script);
  // On failure ASSERT_EQ returns from this helper, and the test that called it goes on.
  ASSERT_EQ(testing::Run("/usr/bin/python3 " + testing::Quote(folder + "/.make.py")).status, 0);
  std::filesystem::remove(folder + "/.make.py");
}

// A text of n pages, each page its own paragraph of about 3,000 bytes.
std::string PagesOfText(int n, const std::string& word) {
  // The page number stands in each line, so the pages of one word differ: with "voce", page 0 is
  // forty lines of "voce 0 riga della pagina" and page 1 forty of "voce 1 riga della pagina". A
  // smaller n gives the first pages of the same text, so a file can be made shorter or longer with
  // its other pages unchanged.
  std::string out;
  for (int p = 0; p < n; ++p) {
    for (int line = 0; line < 40; ++line)
      out += word + " " + std::to_string(p) + " riga della pagina\n";
    out += "\n";
  }
  return out;
}

// A page of one text, to be repeated.
std::string RepeatedPage() {
  // The lines carry no number, so the copies are equal byte for byte. The empty line that ends a
  // paragraph is left to the caller, unlike in PagesOfText.
  std::string page;
  for (int line = 0; line < 40; ++line) page += "ripetuta riga della pagina uguale\n";
  return page;
}

// Looks at chunks alone, so a page with empty text would be counted too. The answer is "0\n" only
// if each stored page has at least one chunk.
constexpr char kPagesWithoutChunks[] =
    "SELECT count(*) FROM pages p WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE c.page_id = "
    "p.id);";

// Each test gets its own temporary folder, database and fake cloud, with docs_ added and accepted
// as a source but not yet scanned. Scans reach `inference_` through a real client and the fake's
// address, so a test scripts the answers and counts the requests there. SetUp sets no describer: a
// test about cards calls UseCloudDescriber before its first scan.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler is registered before the server starts, and the client is made after the start,
    // with the server's address.
    v2::Register(cloud_.rpc(), inference_);
    ASSERT_TRUE(cloud_.Start());
    auto c = cloud::New(
        cloud::Options{.api = cloud_.url(), .credentials = std::make_shared<FixedToken>()});
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(*c);
    // The organization comes from a callback; here it gives the same fixed one that Open hands to
    // UseStore.
    embedder_ = cloud::Embedder(
        *c, [](const base::Context&) -> base::Result<std::string> { return std::string(kOrg); });
    // Open passes embedder_ on to the index, so it has to follow the lines that make the embedder.
    Open();
    std::filesystem::create_directories(docs_);
    auto id = index_->AddSource(ctx_, docs_);
    ASSERT_TRUE(id);
    source_ = *id;
    // A source that is added but not accepted cannot be scanned: Scan would answer kErrNotFound,
    // as RefusesWhatIsNoScannableSource checks.
    ASSERT_TRUE(index_->AcceptSource(ctx_, source_));
  }
  // Also opens the same database file again in the middle of a test. The new Index gets the
  // embedder but not the describer of the closed one, so UseCloudDescriber has to be called again
  // after it.
  void Open() {
    auto opened = Index::Open(db_, embedder_, nullptr);
    ASSERT_TRUE(opened) << opened.error().Message();
    index_ = *opened;
    index_->UseStore(nullptr, kOrg);
  }
  void TearDown() override {
    // index_ is empty if SetUp failed before Open could set it, and googletest runs TearDown even
    // then.
    if (index_) {
      ASSERT_TRUE(index_->Close());
    }
  }

  // Goes to the database file by its path and not through index_, so it sees what has been
  // committed. Columns come separated by "|" and each row ends in a newline, as in "170|151\n".
  std::string Rows(const std::string& sql) { return Sqlite(db_, sql); }
  // Expects exactly the one source made in SetUp; the attachments source has a row in the database
  // but is not in this list. If the list fails or is empty, a default Source is returned, so the
  // test fails without reading an element that is not there.
  Source Status() {
    auto sources = index_->Sources(ctx_);
    EXPECT_TRUE(sources && sources->size() == 1);
    return sources && !sources->empty() ? (*sources)[0] : Source{};
  }

  // The model's name comes back as the second half of the pipeline stored with each card:
  // "cards-v37/deepseek-v4.1-flash-1017".
  void UseCloudDescriber() {
    index_->UseDescriber(cloud::Completer(
        *client_,
        [](const base::Context&) -> base::Result<std::string> { return std::string(kOrg); },
        "deepseek-v4.1-flash-1017", false));
  }

  // Members are destroyed in reverse order, so the index and the server go before this handler,
  // which is still there for a late request.
  Inference inference_;
  fakecloud::FakeCloud cloud_;
  std::optional<cloud::Client> client_;
  TempDir dir_;
  // The two paths are built from dir_ when the fixture is constructed, so dir_ must stay declared
  // above them.
  std::string db_ = dir_ / "index.sqlite";
  std::string docs_ = dir_ / "Documenti";
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<llm::Embedder> embedder_;
  std::shared_ptr<Index> index_;
  std::string source_;
};

TEST_F(ScanTest, EveryPageGetsVectorsInBatchesWithEqualPagesEmbeddedOnce) {
  // 150 different pages, then 20 pages of one same text: 151 texts to embed, a chunk each.
  std::string text = PagesOfText(150, "voce");
  std::string same;
  for (int line = 0; line < 40; ++line) same += "ripetuta riga della pagina uguale\n";
  for (int p = 0; p < 20; ++p) text += same + "\n";
  WriteFile(docs_ + "/lungo.txt", text);
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  // 150 + 20 rows, but 150 + 1 different hashes: equal pages keep a row each and share the hash by
  // which they are found to be equal.
  EXPECT_EQ(Rows("SELECT count(*), count(DISTINCT text_hash) FROM pages;"), "170|151\n");
  EXPECT_EQ(Rows("SELECT count(*) FROM pages p WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE "
                 "c.page_id = p.id);"),
            "0\n");
  // Of the three batches the last, of 23 texts, goes out as 16 and 7, which is why it still takes
  // two requests.
  std::lock_guard lock(inference_.mu);
  EXPECT_EQ(inference_.inputs.size(), 151u);
  // Gathered 64, 64 and 23 at a time, sent 16 a request: 4 + 4 + 2.
  EXPECT_EQ(inference_.requests, 10);
  ExpectSound(db_);
}

TEST_F(ScanTest, PagesOfATextEmbeddedInAnEarlierBatchAreCopiedNotEmbeddedAgain) {
  // One text on pages 0, 71 and 142, 70 different pages between them: three embedder batches
  // (64 texts each at most), saved together, with the one text asked for once.
  const std::string same = RepeatedPage();
  // The pages count from 0, so the repeated text stands on 0, on 1 + 70 = 71 and on 72 + 70 = 142.
  // Before page 71 there are already 71 different texts, and before page 142 there are 141, so the
  // second and third copies come after the first 64 and the first 128 texts.
  std::string text = same + "\n" + PagesOfText(70, "prima") + same + "\n" +
                     PagesOfText(70, "seconda") + same + "\n";
  WriteFile(docs_ + "/lungo.txt", text);
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  EXPECT_EQ(Rows("SELECT count(*), count(DISTINCT text_hash) FROM pages;"), "143|141\n");
  EXPECT_EQ(Rows(kPagesWithoutChunks), "0\n");
  // Three chunk rows with one embedding between them: each page has a row of its own, filled with
  // a copy of the same vector.
  EXPECT_EQ(Rows("SELECT count(DISTINCT c.embedding), count(*) FROM chunks c JOIN pages p ON "
                 "p.id = c.page_id WHERE p.number IN (0, 71, 142);"),
            "1|3\n");
  EXPECT_EQ(Status().pages_without_vectors, 0);
  std::lock_guard lock(inference_.mu);
  EXPECT_EQ(inference_.inputs.size(), 141u);
  // As many different texts as texts sent, so none was sent twice; the total alone would not rule
  // out one sent twice and another left out.
  std::set<std::string> distinct(inference_.inputs.begin(), inference_.inputs.end());
  EXPECT_EQ(distinct.size(), 141u);
  ExpectSound(db_);
}

TEST_F(ScanTest, ReadsAFolderAndFollowsItsChanges) {
  MakeOfficeFiles(docs_);
  WriteFile(docs_ + "/note.md", "# Note\n\nLa riunione con il cliente e' fissata.\n");
  WriteFile(docs_ + "/fatture.csv", "numero,importo\n1,100\n2,200\n");
  WriteFile(docs_ + "/lungo.txt", PagesOfText(5, "lungo"));
  WriteFile(docs_ + "/copia/a.txt", "Lo stesso testo della lettera.\n");
  WriteFile(docs_ + "/copia/b.txt", "Lo stesso testo della lettera.\n");
  WriteFile(docs_ + "/tool.exe", "MZ");
  WriteFile(docs_ + "/vuoto.txt", "");
  WriteFile(docs_ + "/rotto.docx", "not a zip");
  // The comma expression first writes the one byte and then yields the path, which resize_file
  // extends with zero bytes. A file of exactly the limit passes the size check and fails on its
  // content, as binary data; the next one, a byte longer, is refused for its size.
  std::filesystem::resize_file((WriteFile(docs_ + "/max.txt", "m"), docs_ + "/max.txt"),
                               ingest::kMaxFileBytes);
  std::filesystem::resize_file((WriteFile(docs_ + "/over.txt", "o"), docs_ + "/over.txt"),
                               ingest::kMaxFileBytes + 1);

  ASSERT_TRUE(index_->Scan(ctx_, source_));
  // What every file became: read, failed with its reason, or never stored.
  EXPECT_EQ(Rows("SELECT name, folder, page_count > 0, CASE WHEN error LIKE 'the file cannot be "
                 "read: %' AND name LIKE '%.docx' THEN 'unreadable' ELSE error END FROM files "
                 "WHERE source_id != 'attachments' ORDER BY path;"),
            "clienti.xlsx|Documenti|1|\n"
            "contratto.docx|Documenti|1|\n"
            "a.txt|Documenti/copia|1|\n"
            "b.txt|Documenti/copia|1|\n"
            "fatture.csv|Documenti|1|\n"
            "lungo.txt|Documenti|1|\n"
            "max.txt|Documenti|0|the file cannot be read: binary data\n"
            "note.md|Documenti|1|\n"
            "ordine.eml|Documenti|1|\n"
            "over.txt|Documenti|0|the file has more than 1000 pages or 64 MB\n"
            "rotto.docx|Documenti|0|unreadable\n"
            "tool.exe|Documenti|0|unsupported format\n");
  // A file of an unsupported format keeps a row with its error but without size, time or hash,
  // although tool.exe has two bytes.
  EXPECT_EQ(Rows("SELECT size, modified, content_hash FROM files WHERE name = 'tool.exe';"),
            "0|0|\n");
  // The empty hash shows that a file over the limit is refused without its content being hashed.
  EXPECT_EQ(Rows("SELECT content_hash = '' FROM files WHERE name = 'over.txt';"), "1\n");
  EXPECT_EQ(Rows("SELECT page_count FROM files WHERE name = 'lungo.txt';"), "5\n");
  // Every page with text has its vectors, the two equal letters embedded once.
  EXPECT_EQ(Rows("SELECT count(*) FROM pages p WHERE NOT EXISTS (SELECT 1 FROM chunks c "
                 "WHERE c.page_id = p.id);"),
            "0\n");
  int letters = 0;
  // Each input carries a context line besides the page's text, so the letter is searched for
  // within the input, not compared with it.
  for (const std::string& in : inference_.inputs) {
    if (in.find("Lo stesso testo della lettera.") != std::string::npos) ++letters;
  }
  EXPECT_EQ(letters, 2);  // a.txt and b.txt differ in their context line only
  Source status = Status();
  // Thirteen files were written; the empty vuoto.txt gets no row. The four failed ones are
  // max.txt, over.txt, rotto.docx and tool.exe.
  EXPECT_EQ(status.files, 12);
  EXPECT_EQ(status.failed_files, 4);
  EXPECT_EQ(status.pages_without_vectors, 0);
  // The zero time stands for a source whose scan has never finished.
  EXPECT_NE(status.scanned_at, std::chrono::system_clock::time_point());
  ExpectSound(db_);

  // Changes: a rename, a move, a touch, a shrink, an emptied file, a new copy.
  std::string ids_before = Rows("SELECT name, id FROM files ORDER BY name;");
  // Page ids are kept apart from file ids, because a file's row can stay while its pages are
  // deleted and written anew.
  std::string page_ids = Rows(
      "SELECT p.id FROM pages p JOIN files f ON f.id = p.file_id "
      "WHERE f.name = 'fatture.csv';");
  std::filesystem::rename(docs_ + "/note.md", docs_ + "/appunti.md");
  std::filesystem::create_directories(docs_ + "/archivio");
  std::filesystem::rename(docs_ + "/ordine.eml", docs_ + "/archivio/ordine.eml");
  auto csv_time = std::filesystem::last_write_time(docs_ + "/fatture.csv");
  // The time is set a whole second later, so the change shows even on a file system that keeps
  // coarse times. The content stays as it was.
  std::filesystem::last_write_time(docs_ + "/fatture.csv", csv_time + std::chrono::seconds(1));
  WriteFile(docs_ + "/lungo.txt", PagesOfText(3, "lungo"));
  WriteFile(docs_ + "/copia/b.txt", "");
  int requests = inference_.requests;
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  // Four names are asked for and two rows come back: note.md went with the rename, and b.txt lost
  // its row when the file was emptied.
  EXPECT_EQ(Rows("SELECT name, folder FROM files WHERE name IN ('appunti.md', 'note.md', "
                 "'ordine.eml', 'b.txt') ORDER BY name;"),
            "appunti.md|Documenti\nordine.eml|Documenti/archivio\n");
  // A touch of the same day rewrites the row but keeps the pages.
  EXPECT_EQ(Rows("SELECT p.id FROM pages p JOIN files f ON f.id = p.file_id "
                 "WHERE f.name = 'fatture.csv';"),
            page_ids);
  // Page numbers start at 0, so three pages end at number 2. A 4 here would mean that pages of the
  // longer text were left behind.
  EXPECT_EQ(Rows("SELECT page_count, (SELECT max(number) FROM pages WHERE file_id = f.id) "
                 "FROM files f WHERE name = 'lungo.txt';"),
            "3|2\n");
  // Kept ids: the touched and the shrunk file; new ones for the renamed and the moved.
  std::string ids_after = Rows("SELECT name, id FROM files ORDER BY name;");
  for (const char* kept : {"fatture.csv|", "lungo.txt|", "clienti.xlsx|"}) {
    size_t at = ids_before.find(kept);
    ASSERT_NE(at, std::string::npos);
    // Cuts one row, "name|id", out of the earlier answer; finding it whole in the later one shows
    // that the file still has the same id.
    std::string line = ids_before.substr(at, ids_before.find('\n', at) - at);
    EXPECT_NE(ids_after.find(line), std::string::npos) << line;
  }
  EXPECT_GT(inference_.requests, requests);  // the renamed pages have new context lines
  ExpectSound(db_);

  // A scan with nothing changed reads nothing and asks for no vectors.
  requests = inference_.requests;
  // The snapshot includes the ids and the modified times, so a row deleted and written again with
  // the same content would show as well.
  std::string rows = Rows("SELECT id, modified, content_hash, page_count FROM files ORDER BY id;");
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  EXPECT_EQ(inference_.requests, requests);
  EXPECT_EQ(Rows("SELECT id, modified, content_hash, page_count FROM files ORDER BY id;"), rows);
}

// Three refusals with one error: the built-in attachments source, an id that does not exist, and a
// source that was added but not yet accepted.
TEST_F(ScanTest, RefusesWhatIsNoScannableSource) {
  EXPECT_TRUE(index_->Scan(ctx_, "attachments").error().Is(kErrNotFound));
  EXPECT_TRUE(index_->Scan(ctx_, "unknown").error().Is(kErrNotFound));
  std::filesystem::create_directories(dir_ / "later");
  auto estimated = index_->AddSource(ctx_, dir_ / "later");
  ASSERT_TRUE(estimated);
  EXPECT_TRUE(index_->Scan(ctx_, *estimated).error().Is(kErrNotFound));
}

TEST_F(ScanTest, AnEmptiedOrMissingFolderKeepsItsFiles) {
  WriteFile(docs_ + "/a.txt", "alpha");
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  // The file moves out of docs_, which itself stays. A folder that turns out empty though files
  // are known in it counts as unavailable, not as a folder whose files were all deleted.
  std::filesystem::rename(docs_ + "/a.txt", dir_ / "a.txt");
  auto emptied = index_->Scan(ctx_, source_);
  ASSERT_FALSE(emptied);
  EXPECT_TRUE(emptied.error().Is(kErrUnavailable));
  EXPECT_TRUE(Status().unavailable);
  EXPECT_EQ(Rows("SELECT name FROM files WHERE source_id != 'attachments';"), "a.txt\n");
  std::filesystem::remove_all(docs_);
  // With the folder itself gone the error matches both kErrUnavailable and the underlying
  // kErrNotExist, so a caller can tell it from an emptied one.
  auto missing = index_->Scan(ctx_, source_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrUnavailable));
  EXPECT_TRUE(missing.error().Is(kErrNotExist)) << missing.error().Message();
  // rfind with position 0 tests for a prefix: it gives 0 only if the message begins with these
  // words.
  EXPECT_EQ(missing.error().Message().rfind("the source's folder cannot be reached: ", 0), 0u);
  EXPECT_EQ(Rows("SELECT count(*) FROM files WHERE source_id != 'attachments';"), "1\n");
  // Reachable again: the mark clears.
  std::filesystem::create_directories(docs_);
  std::filesystem::rename(dir_ / "a.txt", docs_ + "/a.txt");
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  EXPECT_FALSE(Status().unavailable);
}

TEST_F(ScanTest, ASubfolderNotReachedKeepsItsFiles) {
  // One name of 200 bytes is allowed, but 21 of them with their slashes make 21 * 201 = 4,221
  // bytes, more than the 4,096 Linux takes in one path.
  std::string long_name(200, 'd');
  std::string deep = docs_;
  WriteFile(docs_ + "/top.txt", "top");
  // The script goes down one folder at a time by relative names, since the full path is too long
  // to be opened. The scan, which works from docs_, cannot reach the file at the bottom.
  std::string script = "import os\nos.chdir('" + docs_ + "')\n";
  script += "for i in range(21):\n  os.mkdir('" + long_name + "'); os.chdir('" + long_name + "')\n";
  script += "open('inside.txt', 'w').write('deep text')\n";
  WriteFile(dir_ / "make.py", script);
  ASSERT_EQ(testing::Run("/usr/bin/python3 " + dir_ / "make.py").status, 0);
  for (int i = 0; i < 21; ++i) deep += "/" + long_name;
  // The index knows the file from before the folder went out of reach.
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  // The row is written by hand because no scan could have stored it. If the next scan took a
  // folder it cannot enter for a deleted one, this row would be gone.
  ASSERT_TRUE(index_->database().Exec(
      ctx_, "INSERT INTO files (id, source_id, path, name, size, modified) VALUES ('deep', '" +
                source_ + "', '" + deep + "/inside.txt', 'inside.txt', 9, 1)"));
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  EXPECT_EQ(Rows("SELECT name FROM files WHERE source_id != 'attachments' ORDER BY name;"),
            "inside.txt\ntop.txt\n");
}

TEST_F(ScanTest, ASecondScanAtOnceIsRefusedAndCancellationStopsTheFirst) {
  WriteFile(docs_ + "/a.txt", "alpha");
  {
    // `hold` is set before the thread starts, so the first request is sure to be kept and the scan
    // stays in its embedding stage.
    std::lock_guard lock(inference_.mu);
    inference_.hold = true;
  }
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::Status first;
  std::thread scan([&, ctx = ctx] { first = index_->Scan(ctx, source_); });
  {
    std::unique_lock lock(inference_.mu);
    // Embed counts the request and notifies before it waits, so once this returns the scan is
    // known to be waiting for its vectors, and the checks below need no sleep.
    inference_.cv.wait(lock, [&] { return inference_.requests > 0; });
  }
  EXPECT_TRUE(Status().scanning);
  EXPECT_EQ(Status().scan_stage, "embedding");
  // The second call returns at once with an error; if it waited for the first scan, the test would
  // hang, since the first is held.
  EXPECT_TRUE(index_->Scan(ctx_, source_).error().Is(kErrScanning));
  cancel();
  // `first` is written by the thread, so it may be read only after the join.
  scan.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(base::kCanceled)) << first.error().Message();
  EXPECT_FALSE(Status().scanning);
  // A cancelled scan leaves the time of the last scan unset, as if it had not run.
  EXPECT_EQ(Status().scanned_at, std::chrono::system_clock::time_point());
  // The file read before the cancellation stays; a later scan gives it its vectors.
  {
    std::lock_guard lock(inference_.mu);
    // Without this the request of the next scan would be held as well, and nothing would cancel
    // it.
    inference_.hold = false;
  }
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  EXPECT_EQ(Status().pages_without_vectors, 0);
}

TEST_F(ScanTest, AnEmbedderOutOfCapacityLeavesPagesWaiting) {
  WriteFile(docs_ + "/a.txt", "alpha");
  inference_.refusal = "index_capacity: the organization's pages are used up";
  // The scan succeeds although the embedder refuses: the file is read and stored, and its one page
  // is counted as waiting.
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  Source status = Status();
  EXPECT_EQ(status.pages_without_vectors, 1);
  EXPECT_EQ(status.vectors_wait, "index_pages");
  inference_.refusal.clear();
  // The file has not changed, yet the scan embeds its page: waiting pages are taken up again apart
  // from changed files.
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  EXPECT_EQ(Status().pages_without_vectors, 0);
  EXPECT_EQ(index_->VectorsWait(), "");
}

TEST_F(ScanTest, CardsForDistinctContentWithTheFailureThatCounts) {
  UseCloudDescriber();
  // Three files with the same bytes, one of them in a subfolder, so that the card has to be shared
  // by content and not by path or name.
  for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) {
    WriteFile(docs_ + "/" + name, "Contratto di fornitura tra le parti.\n");
  }
  WriteFile(docs_ + "/crediti.txt", "CREDITI finiti per questo documento.\n");
  WriteFile(docs_ + "/niente.txt", "NIENTE da dire su questo documento.\n");
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  // One model call for the three copies, one for each other file.
  int contracts = 0;
  for (const std::string& in : inference_.completes) {
    if (in.find("Contratto di fornitura") != std::string::npos) ++contracts;
  }
  EXPECT_EQ(contracts, 1);
  // The two failing files have no row in documents. The 1 in the third column is the NULL date,
  // from the month 13 of the fake's answer.
  EXPECT_EQ(Rows("SELECT f.name, d.type, d.date IS NULL, d.pipeline FROM documents d JOIN files "
                 "f ON f.id = d.file_id ORDER BY f.path;"),
            "a.txt|contract|1|cards-v37/deepseek-v4.1-flash-1017\n"
            "b.txt|contract|1|cards-v37/deepseek-v4.1-flash-1017\n"
            "c.txt|contract|1|cards-v37/deepseek-v4.1-flash-1017\n");
  EXPECT_EQ(Rows("SELECT count(DISTINCT card) FROM documents;"), "1\n");
  // Credits outrank a card that was not filled.
  EXPECT_EQ(index_->CardsFailure(), "credits");
  Source status = Status();
  // crediti.txt and niente.txt: both were read without failure, so they count as files that should
  // have a card.
  EXPECT_EQ(status.files_without_card, 2);
  EXPECT_EQ(status.cards_failure, "credits");
  auto files = index_->SourceFiles(ctx_, source_);
  ASSERT_TRUE(files);
  auto card = index_->FileCard(ctx_, (*files)[0].id);
  ASSERT_TRUE(card) << card.error().Message();
  ASSERT_TRUE(card->has_value());
  EXPECT_EQ((*card)->title, "Contratto");
  // An unknown file is no error but an empty answer, the same as for a file without a card.
  auto none = index_->FileCard(ctx_, "no such file");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The two failing files fixed: the next run makes every card and clears the failure.
  WriteFile(docs_ + "/crediti.txt", "Crediti tornati.\n");
  WriteFile(docs_ + "/niente.txt", "Qualcosa da dire.\n");
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  EXPECT_EQ(index_->CardsFailure(), "");
  EXPECT_EQ(Rows("SELECT count(*) FROM documents;"), "5\n");
  // A card of an older pipeline counts as missing and is replaced.
  ASSERT_TRUE(index_->database().Exec(ctx_, "UPDATE documents SET pipeline = 'cards-v36'"));
  // The files stay as they are from here on, so any further model call comes from the changed
  // pipeline alone.
  size_t calls = inference_.completes.size();
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  EXPECT_GT(inference_.completes.size(), calls);
  EXPECT_EQ(Rows("SELECT count(*) FROM documents WHERE pipeline = 'cards-v37/"
                 "deepseek-v4.1-flash-1017';"),
            "5\n");
}

TEST_F(ScanTest, ACardRunOfManyFilesSavesEveryCard) {
  UseCloudDescriber();
  // More files than workers, so cards finish while others are being saved.
  for (int i = 0; i < 40; ++i) {
    WriteFile(docs_ + "/c" + std::to_string(i) + ".txt",
              "Contratto numero " + std::to_string(i) + " tra le parti.\n");
  }
  // The same bytes as c7.txt in another folder: 41 files, but 40 different contents and so 40
  // model calls.
  WriteFile(docs_ + "/copia/c7.txt", "Contratto numero 7 tra le parti.\n");
  ASSERT_TRUE(index_->Scan(ctx_, source_));
  EXPECT_EQ(inference_.completes.size(), 40u);
  EXPECT_EQ(Rows("SELECT count(*), count(DISTINCT d.file_id) FROM documents d JOIN files f ON "
                 "f.id = d.file_id;"),
            "41|41\n");
  EXPECT_EQ(index_->CardsFailure(), "");
  EXPECT_EQ(Status().files_without_card, 0);
  ExpectSound(db_);
}

// The same counts summed from every file and page of each source at the call, as the list once
// read them; with an embedder, and the card count when the last card run failed.
std::string ListedFromRows(const std::string& db, bool cards_failed) {
  std::string sql = "SELECT s.id, s.path, " + testing::CountsOfFileRows() + R"sql(,
  COUNT(CASE WHEN @cards AND f.error = '' AND f.pages_without_text = 0
                  AND EXISTS (SELECT 1 FROM pages p WHERE p.file_id = f.id)
                  AND NOT EXISTS (SELECT 1 FROM documents d WHERE d.file_id = f.id
                                  AND d.pipeline = '@pipeline') THEN 1 END)
FROM sources s LEFT JOIN files f ON f.source_id = s.id
WHERE s.id != 'attachments'
GROUP BY s.id
ORDER BY s.added_at;)sql";
  // Each mark is replaced once, by its exact length: "@cards" has 6 characters and "@pipeline" 9.
  // The quotes around @pipeline are in the query already. With 0 for @cards the CASE never holds
  // and the last column is 0 for each source.
  sql.replace(sql.find("@cards"), 6, cards_failed ? "1" : "0");
  sql.replace(sql.find("@pipeline"), 9, kCardPipeline);
  return Sqlite(db, sql);
}

// Every way a source's rows change, each followed by the counts the index keeps against the
// counts of the rows, and by the list against the list summed from the rows.
TEST_F(ScanTest, KeptCountsFollowEveryChangeOfTheRows) {
  UseCloudDescriber();
  const std::string more = dir_ / "Altri";
  std::string more_id;
  // An ASSERT in these lambdas returns from the lambda, not from the test; the step's checks still
  // run after it.
  auto scan = [&] { ASSERT_TRUE(index_->Scan(ctx_, source_)); };
  auto sql = [&](const std::string& script) { ASSERT_TRUE(index_->database().Exec(ctx_, script)); };
  // The steps build on each other's files and rows, so they cannot be reordered or run alone.
  // `files` holds, for each source, files/pages without vectors/files without a card, with a comma
  // between sources: "6/0/1,2/0/0" is two sources, the first with six files and one card missing.
  struct Step {
    const char* name;
    std::function<void()> run;
    const char* files;  // the files of each listed source
  } steps[] = {
      {"first scan",
       [&] {
         // Five files are written and four counted, as the empty one gets no row. rotto.docx fails
         // and so expects no card; only crediti.txt lacks one.
         WriteFile(docs_ + "/a.txt", "Contratto di fornitura tra le parti.\n");
         WriteFile(docs_ + "/lungo.txt", PagesOfText(3, "voce"));
         WriteFile(docs_ + "/crediti.txt", "CREDITI finiti per questo documento.\n");
         WriteFile(docs_ + "/rotto.docx", "no zip at all");
         WriteFile(docs_ + "/vuoto.txt", "");
         scan();
       },
       "4/0/1"},
      {"rescan: a changed text, a longer file",
       [&] {
         WriteFile(docs_ + "/a.txt", "Contratto di vendita tra le parti.\n");
         WriteFile(docs_ + "/lungo.txt", PagesOfText(5, "voce"));
         scan();
       },
       "4/0/1"},
      {"rescan while the embedder refuses: pages wait",
       [&] {
         // Three pages wait: the two new ones of lungo.txt and the one of b.txt.
         inference_.refusal = "index_capacity: the organization's pages are used up";
         WriteFile(docs_ + "/lungo.txt", PagesOfText(2, "nuova"));
         WriteFile(docs_ + "/b.txt", "Un ordine di merce.\n");
         scan();
       },
       "5/3/1"},
      {"rescan with the embedder back",
       [&] {
         inference_.refusal.clear();
         scan();
       },
       "5/0/1"},
      {"a copy of an embedded file elsewhere: its vectors copied, not asked for",
       [&] {
         // The copy has the name, the text and the time of the first b.txt, so its page asks for
         // nothing that has not been embedded already.
         WriteFile(docs_ + "/copia/b.txt", "Un ordine di merce.\n");
         std::filesystem::last_write_time(docs_ + "/copia/b.txt",
                                          std::filesystem::last_write_time(docs_ + "/b.txt"));
         size_t asked = inference_.inputs.size();
         scan();
         EXPECT_EQ(inference_.inputs.size(), asked);
       },
       "6/0/1"},
      {"chunks deleted by another connection, and a page's replaced",
       [&] {
         // The page that loses its chunks waits again; the page whose chunk is replaced still has
         // one, so the count goes up by one and not by two. Foreign keys are switched on because
         // SQLite sets them for each connection.
         Sqlite(db_,
                "PRAGMA foreign_keys = ON; DELETE FROM chunks WHERE page_id = (SELECT "
                "min(id) FROM pages); INSERT OR REPLACE INTO chunks (page_id, number, "
                "embedding) SELECT page_id, number, x'00' FROM chunks WHERE page_id = "
                "(SELECT max(page_id) FROM chunks);");
       },
       "6/1/1"},
      // The index writes its files' rows only in batches that count them; rows written behind
      // it are counted again when it opens them as a file of the version before.
      {"failures and pages without text written on the rows, the file opened again",
       [&] {
         // a.txt gets an error with two of the counted words, so it belongs in two counts at once.
         // With user_version at 5 the next opening takes the file for an older one and makes the
         // counts from the rows.
         sql("UPDATE files SET error = 'cloud: index_capacity reached' WHERE name = 'b.txt';"
             "UPDATE files SET error = 'storage_limit and no_connection', pages_without_text = 1 "
             "WHERE name = 'a.txt'; PRAGMA user_version = 5;");
         ASSERT_TRUE(index_->Close());
         Open();
         UseCloudDescriber();
       },
       "6/1/0"},  // no card run failed yet in the index opened again
      {"a file removed, a card not made, a card of an older pipeline",
       [&] {
         std::filesystem::remove(docs_ + "/crediti.txt");
         WriteFile(docs_ + "/niente.txt", "NIENTE da dire su questo documento.\n");
         scan();
         // The pipeline is changed after the scan, or the scan would already have replaced the
         // card. lungo.txt and niente.txt are then the two without a current card.
         sql("UPDATE documents SET pipeline = 'cards-v36' WHERE file_id = (SELECT id FROM files "
             "WHERE name = 'lungo.txt');");
       },
       "6/0/2"},
      {"a second source",
       [&] {
         WriteFile(more + "/x.txt", "Altro contratto di fornitura.\n");
         WriteFile(more + "/y.txt", PagesOfText(2, "altra"));
         auto id = index_->AddSource(ctx_, more);
         ASSERT_TRUE(id);
         more_id = *id;
         ASSERT_TRUE(index_->AcceptSource(ctx_, more_id));
         // This scan also makes the card of the first source's lungo.txt, whose pipeline was old,
         // so that source goes from two files without a card to one: niente.txt, for which the
         // fake gives none.
         ASSERT_TRUE(index_->Scan(ctx_, more_id));
       },
       "6/0/1,2/0/0"},
      {"the first source removed", [&] { ASSERT_TRUE(index_->RemoveSource(ctx_, source_)); },
       "2/0/0"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    // Three views of the same state are compared: the kept counts with the rows, the index's list
    // with a list summed from the rows, and that list with the numbers written in the step. The
    // last catches a mistake that the first two would share.
    testing::ExpectCountsOfTheRows(db_);
    auto sources = index_->Sources(ctx_);
    ASSERT_TRUE(sources) << sources.error().Message();
    EXPECT_EQ(testing::Listed(*sources), ListedFromRows(db_, !index_->CardsFailure().empty()));
    std::string files;
    for (const Source& s : *sources) {
      files += (files.empty() ? "" : ",") + std::to_string(s.files) + "/" +
               std::to_string(s.pages_without_vectors) + "/" + std::to_string(s.files_without_card);
    }
    EXPECT_EQ(files, step.files);
  }
  ExpectSound(db_);
}

// The progress of a first scan counts a file only once its rows are committed: a later look at
// the source never finds fewer files than an earlier progress counted.
TEST(ScanProgressTest, CountsOnlyCommittedFiles) {
  TempDir dir;
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) {
    // Counting from 1000 gives all names the same length, f1000 to f1599.
    WriteFile(dir / ("docs/f" + std::to_string(1000 + i) + ".txt"),
              "documento " + std::to_string(i) + "\n");
  }
  const base::Context ctx = base::Context::Background();
  // No embedder is given, so the scan needs no cloud.
  auto index = Index::Open(dir / "i.sqlite", nullptr, nullptr);
  ASSERT_TRUE(index);
  auto id = (*index)->AddSource(ctx, dir / "docs");
  ASSERT_TRUE(id);
  ASSERT_TRUE((*index)->AcceptSource(ctx, *id));
  std::atomic<bool> done = false;
  base::Status scanned;
  std::thread scan([&] {
    scanned = (*index)->Scan(ctx, *id);
    done = true;
  });
  int seen_reading = 0;
  while (!done) {
    // Two looks in this order: the progress comes from the first and the file count from the
    // second, so files committed in between can only raise the right side. A progress of 128 with
    // 100 files found afterwards would mean files counted before their commit.
    auto before = (*index)->Sources(ctx);
    auto after = (*index)->Sources(ctx);
    ASSERT_TRUE(before && after);
    const Source& b = before->back();
    // A look before the scan begins, after it ends or in another stage says nothing about reading,
    // so it is passed over.
    if (!b.scanning || b.scan_stage != kStageReading) continue;
    ++seen_reading;
    EXPECT_EQ(b.scan_total, kFiles);
    EXPECT_LE(b.scan_done, after->back().files);
  }
  scan.join();
  ASSERT_TRUE(scanned) << scanned.error().Message();
  auto sources = (*index)->Sources(ctx);
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->back().files, kFiles);
  // Without this the test would pass even if no look had met the reading stage and nothing had
  // been compared.
  EXPECT_GT(seen_reading, 0) << "the scan was never seen reading";
  ASSERT_TRUE((*index)->Close());
}

// The first two errors have no rpc code, so the words in their text decide; the last two are told
// apart by their code. An unavailable service counts as a connection failure, while a refused
// argument counts as a failed card.
TEST(CardFailureOfTest, ByPrecedenceOfItsMeaning) {
  struct Case {
    base::Error error;
    const char* failure;
  } cases[] = {
      {base::Error("insufficient_credits"), "credits"},
      {base::Error("cloud: index_capacity"), "credits"},
      {base::Error(ingest::kErrNoCard), "failed"},
      {base::Error(llm::kErrInvalidCompletion), "failed"},
      {base::Error::Rpc(base::Code::kInvalidArgument, "bad"), "failed"},
      {base::Error::Rpc(base::Code::kUnavailable, "down"), "connection"},
  };
  for (const Case& c : cases) EXPECT_EQ(CardFailureOf(c.error), c.failure) << c.error.Message();
}

}  // namespace
}  // namespace ostrel::index
