// The index through the cloud adapters (converter, object store, embedder) against the scripted
// cloud: conversion of files read in the cloud, and derived data shared by content.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "cloud/client.h"
#include "cloud/inference.h"
#include "cloud/v2_fixture_test.h"
#include "fakecloud/fake_cloud.h"
#include "fakecloud/v2_cloud.h"
#include "index/cloud_adapters.h"
#include "index/index.h"
#include "index/test_util_test.h"
#include "ingest/embed.h"
#include "ingest/keys.h"
#include "ingest/records.h"
#include "ingest/sealed.h"
#include "ostrel/v2/inference_service.connect.h"

namespace ostrel::index {
namespace {

using testing::ExpectSound;
using testing::Sqlite;
using testing::TempDir;
using testing::WriteFile;

using cloud::testing::FixedToken;
using cloud::testing::kOrg;

// Embeds every input as the same unit vector; counts the inputs.
class Inference : public v2::InferenceServiceHandler {
 public:
  base::Result<v2::EmbedResponse> Embed(const base::Context&,
                                        const v2::EmbedRequest& request) override {
    // The lock covers the count while a reply is built. Tests read inputs without it, after the
    // Scan that caused the calls has returned.
    std::lock_guard lock(mu);
    inputs += request.inputs_size();
    v2::EmbedResponse resp;
    resp.set_model("m");
    resp.set_dimensions(ingest::kEmbeddingDimensions);
    for (int n = 0; n < request.inputs_size(); ++n) {
      v2::Vector* v = resp.add_vectors();
      // The first component is 1 and the rest are 0, so the length is 1 whatever the number of
      // dimensions. Three inputs give three equal vectors, one for each input.
      for (int i = 0; i < ingest::kEmbeddingDimensions; ++i) v->add_values(i == 0 ? 1 : 0);
    }
    return resp;
  }
  base::Status Complete(const base::Context&, const v2::CompleteRequest&,
                        rpc::ServerStream<v2::CompleteResponse>&) override {
    // Code that came to need a completion here would get this error instead of an empty answer
    // that could pass for a real one.
    return base::Fail("not scripted");
  }
  base::Result<v2::RerankResponse> Rerank(const base::Context&, const v2::RerankRequest&) override {
    return base::Fail("not scripted");
  }
  std::mutex mu;
  // Counts texts, not requests: one request with three inputs adds 3.
  int inputs = 0;
};

// A stream message with nothing but the page count. The scripts in these tests send it ahead of
// the pages.
v2::ConvertFileResponse PageCount(int n) {
  v2::ConvertFileResponse r;
  r.set_page_count(n);
  return r;
}
// The index counts from 0, so Page(2, ...) is the third page of the PDF. For a PDF in the folder
// it is also the number its row in the pages table gets.
v2::ConvertFileResponse Page(int index, const std::string& markdown,
                             const std::string& render_hash = "") {
  v2::ConvertFileResponse r;
  r.mutable_page()->set_index(index);
  r.mutable_page()->set_markdown(markdown);
  r.mutable_page()->set_render_hash(render_hash);
  return r;
}

// A PDF of n pages made by reportlab.
void MakePdf(const std::string& path, int n) {
  // The path goes between single quotes in the Python source, so it must hold no quote or
  // backslash. Each showPage ends a page, so n rounds give n pages.
  std::string script = "from reportlab.pdfgen import canvas\nc = canvas.Canvas('" + path +
                       "')\nfor i in range(" + std::to_string(n) +
                       "):\n  c.drawString(100, 700, 'page %d' % i); c.showPage()\nc.save()\n";
  WriteFile(path + ".py", script);
  // A fatal failure in a helper returns from the helper alone: the calling test is marked as
  // failed but still runs on.
  ASSERT_EQ(testing::Run("/usr/bin/python3 " + testing::Quote(path + ".py")).status, 0);
  // Most callers write into the folder that is scanned, where a script left behind would lie among
  // the files of the source.
  std::filesystem::remove(path + ".py");
}

// Each test gets its own server, client, object map and folder. Members are destroyed in reverse
// order, so the order below matters: the indexes go first, then the folder and the client, then
// the server, and last the handlers that were registered with it.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers are registered before Start, so the server can answer from its first request
    // on.
    v2::Register(cloud_.rpc(), inference_);
    v2cloud_.Register(cloud_.rpc());
    // The object store keeps what is put and answers NotFound for the rest.
    v2cloud_.ingest.put_object.Set(
        [this](const base::Context&,
               const v2::PutObjectRequest& r) -> base::Result<v2::PutObjectResponse> {
          std::lock_guard lock(objects_mu_);
          // emplace leaves an entry that exists as it is: a second put of the same id gets
          // AlreadyExists and the first bytes stay. The key is the id of the part, and tests find
          // an object by its address's ID() because a part is kept under that same id.
          if (!objects_.emplace(r.id(), r.data()).second) {
            return base::Fail(base::Error::Rpc(base::Code::kAlreadyExists, "exists"));
          }
          return v2::PutObjectResponse();
        });
    v2cloud_.ingest.get_object.Set(
        [this](const base::Context&,
               const v2::GetObjectRequest& r) -> base::Result<v2::GetObjectResponse> {
          std::lock_guard lock(objects_mu_);
          auto it = objects_.find(r.id());
          // Absence is reported as an RPC error, not as a reply with empty data, so an object
          // stored with no bytes would still count as found.
          if (it == objects_.end())
            return base::Fail(base::Error::Rpc(base::Code::kNotFound, "no"));
          v2::GetObjectResponse resp;
          resp.set_data(it->second);
          return resp;
        });
    ASSERT_TRUE(cloud_.Start());
    auto c = cloud::New(
        cloud::Options{.api = cloud_.url(), .credentials = std::make_shared<FixedToken>()});
    // GoogleTest skips the test body after a fatal failure in SetUp, so tests can dereference
    // client_ without a check.
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(*c);
    std::filesystem::create_directories(docs_);
  }
  void TearDown() override {
    // The indexes are closed here, before any member is destroyed, so the server, the client and
    // the database folder are still there while they close.
    for (auto& index : opened_) (void)index->Close();
  }

  cloud::Organization Org() {
    // The organization is asked for through a function. It answers kOrg, the id the tests also
    // give to the ingest addresses, so the object ids they work out match those the index stores
    // under.
    return [](const base::Context&) -> base::Result<std::string> { return std::string(kOrg); };
  }
  // An index at db with the cloud embedder, converter and store, its folder accepted.
  std::shared_ptr<Index> OpenIndex(const std::string& db, std::string* source) {
    auto index = Index::Open(db, cloud::Embedder(*client_, Org()),
                             std::make_shared<CloudConverter>(*client_, Org()));
    // ASSERT macros return without a value, so they cannot be used in a function that returns a
    // pointer; the failure is recorded with EXPECT.
    EXPECT_TRUE(index) << index.error().Message();
    (*index)->UseStore(std::make_shared<CloudStore>(*client_, kOrg), kOrg);
    // The folder is docs_ whatever the database, so opening two databases gives two indexes over
    // the same files, which is how a test plays two computers. The store is already set at this
    // point, so the first scan can use it.
    auto id = (*index)->AddSource(ctx_, docs_);
    EXPECT_TRUE(id && (*index)->AcceptSource(ctx_, *id));
    *source = *id;
    // This reference keeps the index open after the test's own pointer is gone, until TearDown
    // closes it.
    opened_.push_back(*index);
    return *index;
  }

  Inference inference_;
  fakecloud::V2Cloud v2cloud_;
  fakecloud::FakeCloud cloud_;
  std::optional<cloud::Client> client_;
  std::mutex objects_mu_;
  std::map<std::string, std::string> objects_;
  // docs_ is built from dir_ and so must be declared after it. Databases and helper scripts go
  // straight into dir_, outside the folder that is scanned.
  TempDir dir_;
  std::string docs_ = dir_ / "docs";
  base::Context ctx_ = base::Context::Background();
  std::vector<std::shared_ptr<Index>> opened_;
};

TEST_F(CloudTest, ConvertsWithProgressAndSharesWhatItMade) {
  MakePdf(docs_ + "/scan.pdf", 3);
  std::string render(64, 'a');
  // Page 1 never arrives: the file is indexed with one page without text.
  v2cloud_.ingest.convert_file.Events(
      {PageCount(3), Page(0, "  Fattura numero 7 \n"), Page(2, "Totale 100 euro", render)});
  std::string source;
  auto index = OpenIndex(dir_ / "a.sqlite", &source);
  ASSERT_TRUE(index->Scan(ctx_, source));
  auto requests = v2cloud_.ingest.convert_file.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].media_type(), "application/pdf");
  // An empty list asks for the whole file: nothing has been read yet that could be left out.
  EXPECT_TRUE(requests[0].page_indices().empty());
  std::string db = dir_ / "a.sqlite";
  // Three pages, one of them without text, and an empty error: a page that does not arrive is
  // counted but is not a failure of the file.
  EXPECT_EQ(Sqlite(db,
                   "SELECT page_count, pages_without_text, error FROM files WHERE name = "
                   "'scan.pdf';"),
            "3|1|\n");
  // The text is stored without the blanks around it, so "  Fattura numero 7 \n" becomes "Fattura
  // numero 7". Page 1 has no row, and page 2 keeps its number instead of moving up.
  EXPECT_EQ(Sqlite(db, "SELECT number, text, render_hash FROM pages ORDER BY number;"),
            "0|Fattura numero 7|\n2|Totale 100 euro|" + render + "\n");
  // Vectors are shared only when every page has them: a page still waits, so nothing is put.
  EXPECT_TRUE(objects_.empty());

  // The next scan asks for the missing page only; once whole, the vectors are put.
  v2cloud_.ingest.convert_file.Events({PageCount(3), Page(1, "Pagina due")});
  auto files = index->SourceFiles(ctx_, source);
  ASSERT_TRUE(files && files->size() == 1);
  // Makes the file due at once; a scan by itself leaves a file alone while its back-off lasts.
  index->SendAgain(ctx_, source);
  ASSERT_TRUE(index->Scan(ctx_, source));
  requests = v2cloud_.ingest.convert_file.requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[1].page_indices_size(), 1);
  EXPECT_EQ(requests[1].page_indices(0), 1);
  EXPECT_EQ(Sqlite(db, "SELECT pages_without_text FROM files;"), "0\n");
  std::string hash = Sqlite(db, "SELECT content_hash FROM files;");
  // The output of Sqlite ends with a newline, which has to go before the hash is used in an
  // address.
  hash.pop_back();
  // The id is worked out from the organization and the content hash, with nothing of this database
  // in it, so another index of kOrg that meets the same bytes arrives at the same id.
  std::string vectors_id = ingest::VectorsAddress(kOrg, hash).ID();
  EXPECT_TRUE(objects_.contains(vectors_id));
}

TEST_F(CloudTest, AConversionShowsItsPagesAgainstThePdfPageCount) {
  MakePdf(docs_ + "/scan.pdf", 4);
  std::string source;
  auto index = OpenIndex(dir_ / "a.sqlite", &source);
  // Pairs of pages read and page count. The handler fills the list while Scan waits for the
  // stream, and the test reads it once Scan has returned.
  std::vector<std::pair<int, int>> seen;
  v2cloud_.ingest.convert_file.Set(
      [&](const base::Context&, const v2::ConvertFileRequest&,
          rpc::ServerStream<v2::ConvertFileResponse>& stream) -> base::Status {
        auto snapshot = [&] {
          // Called while the scan is under way, from the handler the scan is waiting for. Sources
          // must therefore answer without waiting for the scan to end, or neither could finish.
          auto sources = index->Sources(ctx_);
          if (sources && sources->size() == 1) {
            seen.emplace_back((*sources)[0].scan_pages_read, (*sources)[0].scan_page_count);
          }
        };
        if (auto s = stream.Send(PageCount(4)); !s) return s;
        for (int i = 0; i < 4; ++i) {
          snapshot();
          if (auto s = stream.Send(Page(i, "pagina " + std::to_string(i))); !s) return s;
        }
        // With one snapshot before each of the four pages, this one after the last makes five.
        snapshot();
        return {};
      });
  ASSERT_TRUE(index->Scan(ctx_, source));
  // Pages read rise against the count the PDF's page tree gives, from 0.
  ASSERT_EQ(seen.size(), 5u);
  // The first snapshot already has to show 4, though the index may not have read the PageCount
  // message yet; that works because the count comes from the PDF itself.
  EXPECT_EQ(seen.front(), std::make_pair(0, 4));
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second, 4);
    EXPECT_GE(seen[i].first, seen[i - 1].first);
    // Before snapshot i the cloud has sent i pages, so no more than i can have been read. Fewer is
    // allowed, since the index may lag behind the stream: at snapshot 2 the figure may be 0, 1 or
    // 2, as long as it does not fall.
    EXPECT_LE(seen[i].first, static_cast<int>(i));
  }
  // Back to 0 of 0 once the conversion returned.
  auto sources = index->Sources(ctx_);
  ASSERT_TRUE(sources);
  EXPECT_EQ((*sources)[0].scan_page_count, 0);
}

TEST_F(CloudTest, AConversionCountingOtherPagesKeepsTheEarlierReading) {
  MakePdf(docs_ + "/scan.pdf", 3);
  // Page 1 is left out so that the next conversion asks for that page alone and its count can be
  // held against the three already known.
  v2cloud_.ingest.convert_file.Events(
      {PageCount(3), Page(0, "Prima pagina"), Page(2, "Terza pagina")});
  std::string source;
  auto index = OpenIndex(dir_ / "a.sqlite", &source);
  ASSERT_TRUE(index->Scan(ctx_, source));
  std::string db = dir_ / "a.sqlite";
  ASSERT_EQ(Sqlite(db, "SELECT page_count, pages_without_text, error FROM files;"), "3|1|\n");

  // Asked for the missing page, the cloud counts five: the three known pages stay as they were.
  v2cloud_.ingest.convert_file.Events({PageCount(5), Page(1, "Altra pagina")});
  index->SendAgain(ctx_, source);
  ASSERT_TRUE(index->Scan(ctx_, source));
  auto requests = v2cloud_.ingest.convert_file.requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[1].page_indices_size(), 1);
  EXPECT_EQ(requests[1].page_indices(0), 1);
  // The count of 3 and the one missing page stay, and the error gives both figures. The page that
  // came with the wrong count is dropped: under another count, its index may not mean the same
  // page.
  EXPECT_EQ(Sqlite(db, "SELECT page_count, pages_without_text, error FROM files;"),
            "3|1|Ostrel Cloud read 5 pages, not 3\n");
  EXPECT_EQ(Sqlite(db, "SELECT number, text FROM pages ORDER BY number;"),
            "0|Prima pagina\n2|Terza pagina\n");
  ExpectSound(db);
  // It waits out its back-off like any send.
  ASSERT_TRUE(index->Scan(ctx_, source));
  EXPECT_EQ(v2cloud_.ingest.convert_file.requests().size(), 2u);

  // Sent again, the file is read whole, with the cloud's count.
  v2cloud_.ingest.convert_file.Events({PageCount(5), Page(0, "Uno"), Page(1, "Due"), Page(2, "Tre"),
                                       Page(3, "Quattro"), Page(4, "Cinque")});
  index->SendAgain(ctx_, source);
  ASSERT_TRUE(index->Scan(ctx_, source));
  requests = v2cloud_.ingest.convert_file.requests();
  ASSERT_EQ(requests.size(), 3u);
  // After a differing count the next request names no pages, where the one before asked for page 1
  // alone. Pages of a three-page reading and a five-page one are thus not mixed.
  EXPECT_TRUE(requests[2].page_indices().empty());
  EXPECT_EQ(Sqlite(db, "SELECT page_count, pages_without_text, error FROM files;"), "5|0|\n");
  // The inner query sorts the rows before group_concat joins them, so the result shows the page
  // order as well as the texts.
  EXPECT_EQ(Sqlite(db,
                   "SELECT group_concat(text, ',') FROM (SELECT text FROM pages ORDER BY "
                   "number);"),
            "Uno,Due,Tre,Quattro,Cinque\n");
  ExpectSound(db);
}

// Answers each conversion from the pages scripted for its bytes; the requests are kept.
class PagesByContent {
 public:
  // Adding the same bytes again replaces their answer. The count may be larger than the number of
  // pages given; the rest are then pages that do not arrive.
  void Add(const std::string& data, int count, std::vector<std::pair<int, std::string>> pages) {
    answers_[data] = {count, std::move(pages)};
  }
  void Serve(fakecloud::V2Cloud& cloud) {
    // The handler holds a pointer to this object, which must therefore live until the last
    // conversion has been served.
    cloud.ingest.convert_file.Set(
        [this](const base::Context&, const v2::ConvertFileRequest& r,
               rpc::ServerStream<v2::ConvertFileResponse>& stream) -> base::Status {
          // The lookup is by the full bytes of the file, so the answer does not depend on the
          // order in which files are converted.
          auto it = answers_.find(r.data());
          if (it == answers_.end()) {
            // The index takes InvalidArgument as a refusal of the file, so bytes that were not
            // scripted show up as an error on it and not as a wait for a connection.
            return base::Fail(base::Error::Rpc(base::Code::kInvalidArgument, "unknown bytes"));
          }
          if (auto s = stream.Send(PageCount(it->second.count)); !s) return s;
          for (const auto& [n, text] : it->second.pages) {
            if (auto s = stream.Send(Page(n, text)); !s) return s;
          }
          return {};
        });
  }

 private:
  struct Answer {
    int count = 0;
    std::vector<std::pair<int, std::string>> pages;
  };
  // Filled by Add before the scan and only read while serving, so it needs no lock.
  std::map<std::string, Answer> answers_;
};

TEST_F(CloudTest, AnEmailsPdfAttachmentsAreReadThroughTheConverter) {
  const testing::OfficePdfs& pdfs = testing::LibreOfficePdfs();
  ASSERT_FALSE(pdfs.three.empty()) << "python-docx or LibreOffice failed";
  MakePdf(dir_ / "fattura.pdf", 2);
  // The order of the attachments matters: the requests and the page numbers checked below follow
  // it, relazione.pdf first and fattura.pdf second.
  std::string script =
      "from email.message import EmailMessage\n"
      "m = EmailMessage(); m['Subject'] = 'Documenti'; m['From'] = 'a@example.com'\n"
      "m['To'] = 'b@example.com'; m.set_content('Vi inviamo la relazione e la fattura.')\n"
      "for path, name in (('" +
      pdfs.three + "', 'relazione.pdf'), ('" + dir_ / "fattura.pdf" +
      "', 'fattura.pdf')):\n"
      "  m.add_attachment(open(path, 'rb').read(), maintype='application', subtype='pdf', "
      "filename=name)\n"
      "open('" +
      docs_ + "/documenti.eml', 'wb').write(bytes(m))\n";
  WriteFile(dir_ / "mail.py", script);
  ASSERT_EQ(testing::Run("/usr/bin/python3 " + testing::Quote(dir_ / "mail.py")).status, 0);
  // The script is keyed by the PDFs as they were before they went into the message, so the index
  // has to decode each attachment back to exactly these bytes to get an answer.
  std::string relazione = testing::ReadAll(pdfs.three);
  std::string fattura = testing::ReadAll(dir_ / "fattura.pdf");
  PagesByContent cloud;
  cloud.Add(relazione, 3, {{0, "Relazione uno"}, {1, "Relazione due"}, {2, "Relazione tre"}});
  // The invoice's second page does not arrive.
  cloud.Add(fattura, 2, {{0, " Fattura 12 \n"}});
  cloud.Serve(v2cloud_);
  std::string source;
  auto index = OpenIndex(dir_ / "a.sqlite", &source);
  ASSERT_TRUE(index->Scan(ctx_, source));

  auto requests = v2cloud_.ingest.convert_file.requests();
  // One request for each attachment; the message itself is read without the cloud.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.media_type(), "application/pdf");
    EXPECT_TRUE(r.page_indices().empty());
  }
  EXPECT_TRUE(requests[0].data() == relazione);
  EXPECT_TRUE(requests[1].data() == fattura);
  std::string db = dir_ / "a.sqlite";
  // Six pages are the message body, three of relazione.pdf and two of fattura.pdf. The one without
  // text is the second page of fattura.pdf.
  EXPECT_EQ(Sqlite(db, "SELECT page_count, pages_without_text, error FROM files;"), "6|1|\n");
  std::string message = Sqlite(db, "SELECT text FROM pages WHERE number = 0;");
  EXPECT_NE(message.find("Vi inviamo la relazione e la fattura."), std::string::npos) << message;
  // Numbers run on through the whole message: 0 is the body, 1 to 3 relazione.pdf, 4 and 5
  // fattura.pdf, and 5 has no row yet. The heading stands on the first page of each attachment.
  // Newlines become '/', so a blank line shows as '//' and each page stays on one line of output.
  EXPECT_EQ(Sqlite(db,
                   "SELECT number, replace(text, char(10), '/') FROM pages WHERE number > 0 "
                   "ORDER BY number;"),
            "1|## Attachment: relazione.pdf//Relazione uno\n"
            "2|Relazione due\n"
            "3|Relazione tre\n"
            "4|## Attachment: fattura.pdf//Fattura 12\n");
  ExpectSound(db);

  // The cloud keeps what it converted; the next reading of the message (here on another
  // computer of the organization) takes the attachments from the store and converts nothing.
  for (const auto& [data, pages] :
       {std::pair{relazione,
                  std::vector<std::string>{"Relazione uno", "Relazione due", "Relazione tre"}},
        std::pair{fattura, std::vector<std::string>{"Fattura 12", "Totale 100 euro"}}}) {
    ingest::Document doc;
    for (const std::string& text : pages) {
      doc.pages.push_back({text, std::string(ingest::kSourceOCR), ""});
    }
    // The address takes the hash of the attachment's own bytes, not of the message, so the same
    // PDF in another message would be found too.
    auto parts = ingest::Seal(ingest::DocumentAddress(kOrg, ingest::Hash(data)), doc);
    ASSERT_TRUE(parts);
    // Sealing can give several parts. Each goes in under its own id, as put_object would have left
    // it, so get_object can serve them all.
    for (const ingest::Part& p : *parts) objects_[p.id] = p.data;
  }
  std::string again;
  // A new database has no rows to copy pages from, so the store is the one place where the
  // converted text can come from.
  auto other = OpenIndex(dir_ / "b.sqlite", &again);
  ASSERT_TRUE(other->Scan(ctx_, again));
  // The two requests are those of the first index.
  EXPECT_EQ(v2cloud_.ingest.convert_file.requests().size(), 2u);
  // Page 5 is there now: the stored document is whole, while the first conversion lacked that
  // page.
  EXPECT_EQ(Sqlite(dir_ / "b.sqlite",
                   "SELECT number, replace(text, char(10), '/') FROM pages WHERE number > 0 "
                   "ORDER BY number;"),
            "1|## Attachment: relazione.pdf//Relazione uno\n"
            "2|Relazione due\n"
            "3|Relazione tre\n"
            "4|## Attachment: fattura.pdf//Fattura 12\n"
            "5|Totale 100 euro\n");
  EXPECT_EQ(Sqlite(dir_ / "b.sqlite", "SELECT page_count, pages_without_text FROM files;"),
            "6|0\n");
}

// Two copies of a message read in one scan: the second copies the pages of the first, whose
// rows are committed before it is read, so its attachment is not converted again (no store here
// to take the conversion from).
TEST_F(CloudTest, ACopyReadInTheSameScanTakesThePagesOfTheFirst) {
  MakePdf(dir_ / "fattura.pdf", 1);
  std::string script =
      "from email.message import EmailMessage\n"
      "m = EmailMessage(); m['Subject'] = 'Fattura'; m['From'] = 'a@example.com'\n"
      "m['To'] = 'b@example.com'; m.set_content('Vi inviamo la fattura.')\n"
      "m.add_attachment(open('" +
      dir_ / "fattura.pdf" +
      "', 'rb').read(), maintype='application', subtype='pdf', filename='fattura.pdf')\n"
      "for name in ('a.eml', 'b.eml'):\n"
      "  open('" +
      docs_ + "/' + name, 'wb').write(bytes(m))\n";
  WriteFile(dir_ / "mail.py", script);
  ASSERT_EQ(testing::Run("/usr/bin/python3 " + testing::Quote(dir_ / "mail.py")).status, 0);
  PagesByContent cloud;
  cloud.Add(testing::ReadAll(dir_ / "fattura.pdf"), 1, {{0, "Fattura 12"}});
  cloud.Serve(v2cloud_);
  std::string db = dir_ / "a.sqlite";
  // Opened without OpenIndex, which would set a store.
  auto index = Index::Open(db, cloud::Embedder(*client_, Org()),
                           std::make_shared<CloudConverter>(*client_, Org()));
  ASSERT_TRUE(index) << index.error().Message();
  // TearDown closes only what is in this list, so an index opened by hand has to be added to it.
  opened_.push_back(*index);
  auto source = (*index)->AddSource(ctx_, docs_);
  ASSERT_TRUE(source);
  ASSERT_TRUE((*index)->AcceptSource(ctx_, *source));
  ASSERT_TRUE((*index)->Scan(ctx_, *source));

  EXPECT_EQ(v2cloud_.ingest.convert_file.requests().size(), 1u);
  // The filter leaves out the message body, page 0, so each file shows its one attachment page,
  // numbered 1 in both.
  EXPECT_EQ(Sqlite(db,
                   "SELECT f.name, p.number, replace(p.text, char(10), '/') FROM pages p JOIN "
                   "files f ON f.id = p.file_id WHERE p.number > 0 ORDER BY f.name;"),
            "a.eml|1|## Attachment: fattura.pdf//Fattura 12\n"
            "b.eml|1|## Attachment: fattura.pdf//Fattura 12\n");
  ExpectSound(db);
}

TEST_F(CloudTest, LibreOfficePdfsAreConvertedAgainstTheirPageCount) {
  const testing::OfficePdfs& pdfs = testing::LibreOfficePdfs();
  ASSERT_FALSE(pdfs.seven.empty()) << "python-docx or LibreOffice failed";
  // The prefixes a- and b- fix the order of the two files in the scan, on which the expected
  // totals of 3 and then 7 rest.
  std::filesystem::copy_file(pdfs.three, docs_ + "/a-relazione.pdf");
  std::filesystem::copy_file(pdfs.seven, docs_ + "/b-verbale.pdf");
  std::string source;
  auto index = OpenIndex(dir_ / "a.sqlite", &source);
  std::vector<int> totals;  // the page count shown while each file converts
  v2cloud_.ingest.convert_file.Set(
      [&](const base::Context&, const v2::ConvertFileRequest& r,
          rpc::ServerStream<v2::ConvertFileResponse>& stream) -> base::Status {
        // Taken before anything is sent on the stream, so the count shown cannot come from the
        // cloud's reply.
        auto sources = index->Sources(ctx_);
        if (sources && sources->size() == 1) totals.push_back((*sources)[0].scan_page_count);
        // Tells the two files apart by size alone, which works as long as the two PDFs differ in
        // length.
        int count = r.data().size() == std::filesystem::file_size(pdfs.three) ? 3 : 7;
        if (auto s = stream.Send(PageCount(count)); !s) return s;
        for (int i = 0; i < count; ++i) {
          if (auto s = stream.Send(Page(i, "Pagina " + std::to_string(i + 1))); !s) return s;
        }
        return {};
      });
  ASSERT_TRUE(index->Scan(ctx_, source));
  EXPECT_EQ(totals, (std::vector<int>{3, 7}));
  std::string db = dir_ / "a.sqlite";
  // The last column counts the rows in pages, so the page count of the file is checked against
  // what was really stored. The empty field before it is the error.
  EXPECT_EQ(Sqlite(db,
                   "SELECT f.name, f.page_count, f.pages_without_text, f.error, count(p.id) "
                   "FROM files f JOIN pages p ON p.file_id = f.id GROUP BY f.id ORDER BY f.name;"),
            "a-relazione.pdf|3|0||3\nb-verbale.pdf|7|0||7\n");
  ExpectSound(db);
}

TEST_F(CloudTest, AttachmentsGetNoVectorsAndAreNotShared) {
  // Kept outside docs_, so the scan does not meet the letter as a file of the folder as well.
  WriteFile(dir_ / "sent/lettera.txt", "Una lettera allegata alla domanda.\n");
  WriteFile(docs_ + "/a.txt", "Un documento della cartella.\n");
  std::string source;
  auto index = OpenIndex(dir_ / "a.sqlite", &source);
  auto attached = index->Attach(ctx_, dir_ / "sent/lettera.txt");
  ASSERT_TRUE(attached) << attached.error().Message();
  ASSERT_TRUE(index->Scan(ctx_, source));
  std::string db = dir_ / "a.sqlite";
  // The LEFT JOIN keeps pages without chunks, and count(c.page_id) skips nulls, so the attachment
  // shows 0 instead of dropping out. The sort key is 0 for the folder and 1 for the attachments,
  // which puts the folder first whatever its id is.
  EXPECT_EQ(Sqlite(db,
                   "SELECT f.source_id, count(c.page_id) FROM files f JOIN pages p ON "
                   "p.file_id = f.id LEFT JOIN chunks c ON c.page_id = p.id GROUP BY "
                   "f.source_id ORDER BY f.source_id = 'attachments';"),
            source + "|1\nattachments|0\n");
  // The literal must match the text written above byte for byte: with another hash the two checks
  // below would pass without showing anything. They look for ids because the store may well hold
  // the vectors of a.txt.
  std::string hash = ingest::Hash("Una lettera allegata alla domanda.\n");
  EXPECT_FALSE(objects_.contains(ingest::VectorsAddress(kOrg, hash).ID()));
  EXPECT_FALSE(objects_.contains(ingest::CardAddress(kOrg, hash).ID()));
}

TEST_F(CloudTest, AnotherIndexTakesTheStoredVectorsInsteadOfEmbedding) {
  WriteFile(docs_ + "/lettera.txt", "Gentile cliente, la fattura e' allegata.\n");
  std::string first_source, second_source;
  auto first = OpenIndex(dir_ / "first.sqlite", &first_source);
  ASSERT_TRUE(first->Scan(ctx_, first_source));
  int embedded = inference_.inputs;
  // Without this, the comparison after the second scan would also hold if nothing had been
  // embedded at all.
  EXPECT_GT(embedded, 0);
  EXPECT_FALSE(objects_.empty());
  // A second computer of the organization meets the same content.
  auto second = OpenIndex(dir_ / "second.sqlite", &second_source);
  ASSERT_TRUE(second->Scan(ctx_, second_source));
  EXPECT_EQ(inference_.inputs, embedded);
  // Compared as hex, so the vectors must come through the store byte for byte and with the same
  // number of chunks.
  EXPECT_EQ(Sqlite(dir_ / "second.sqlite", "SELECT hex(embedding) FROM chunks;"),
            Sqlite(dir_ / "first.sqlite", "SELECT hex(embedding) FROM chunks;"));
  // Its page waits for vectors no more.
  testing::ExpectCountsOfTheRows(dir_ / "second.sqlite");
  // The figure is kept in a table of its own, so taking vectors from the store has to bring it up
  // to date just as embedding does.
  EXPECT_EQ(Sqlite(dir_ / "second.sqlite",
                   "SELECT pages_without_vectors FROM source_counts WHERE source_id = '" +
                       second_source + "';"),
            "0\n");
}

TEST_F(CloudTest, RefusedAndUnreachedConversions) {
  MakePdf(docs_ + "/bad.pdf", 1);
  // An empty list with a failed status: the stream ends before any page count or page is sent.
  v2cloud_.ingest.convert_file.Events(
      {}, base::Fail(base::Error::Rpc(base::Code::kInvalidArgument, "unreadable pdf")));
  std::string source;
  auto index = OpenIndex(dir_ / "a.sqlite", &source);
  ASSERT_TRUE(index->Scan(ctx_, source));
  std::string db = dir_ / "a.sqlite";
  std::string error = Sqlite(db, "SELECT error FROM files;");
  // rfind from position 0 finds the prefix only at the start, so this checks how the message
  // begins and leaves the rest open.
  EXPECT_EQ(error.rfind("Ostrel Cloud cannot read the file: ", 0), 0u) << error;
  // Refused: not sent again, even when asked to retry.
  index->SendAgain(ctx_, source);
  ASSERT_TRUE(index->Scan(ctx_, source));
  EXPECT_EQ(v2cloud_.ingest.convert_file.requests().size(), 1u);

  // A conversion that fails for another reason waits for a connection.
  MakePdf(docs_ + "/late.pdf", 1);
  v2cloud_.ingest.convert_file.Events(
      {}, base::Fail(base::Error::Rpc(base::Code::kUnavailable, "busy")));
  // The refused bad.pdf is not sent again in this scan, so the new script answers late.pdf alone.
  ASSERT_TRUE(index->Scan(ctx_, source));
  auto files = index->SourceFiles(ctx_, source);
  ASSERT_TRUE(files && files->size() == 2);
  // Files are listed with bad.pdf before late.pdf, so the new one is at index 1.
  EXPECT_EQ((*files)[1].name, "late.pdf");
  EXPECT_EQ((*files)[1].waits_for, "connection");
  // Inside its back-off it is not sent again.
  ASSERT_TRUE(index->Scan(ctx_, source));
  // One request for bad.pdf and one for late.pdf, over four scans.
  EXPECT_EQ(v2cloud_.ingest.convert_file.requests().size(), 2u);
}

TEST_F(CloudTest, RenewsOnceADayAndPutsAgainWhatTheStoreLost) {
  // a.txt and copia.txt have the same bytes and so the same content hash: four files in the
  // folder, but three contents.
  WriteFile(docs_ + "/a.txt", "Primo documento.\n");
  WriteFile(docs_ + "/copia.txt", "Primo documento.\n");
  WriteFile(docs_ + "/b.md", "# Secondo\n\nAltro testo.\n");
  MakePdf(docs_ + "/scan.pdf", 1);
  v2cloud_.ingest.convert_file.Events({PageCount(1), Page(0, "Scansione", std::string(64, 'c'))});
  // The handler reads this list by reference. It starts empty, so the first renewal finds
  // everything in place, and the test fills it later to play a loss.
  std::vector<std::string> lost;
  v2cloud_.ingest.touch_objects.Set(
      [&](const base::Context&,
          const v2::TouchObjectsRequest& r) -> base::Result<v2::TouchObjectsResponse> {
        v2::TouchObjectsResponse resp;
        for (const std::string& id : r.ids()) {
          // The reply names only the ids that are missing; an id left out counts as renewed.
          if (std::find(lost.begin(), lost.end(), id) != lost.end()) resp.add_missing_ids(id);
        }
        return resp;
      });
  std::string source;
  auto index = OpenIndex(dir_ / "a.sqlite", &source);
  auto clock = std::make_shared<base::FakeClock>();
  // Set before the first scan, so the time of the first renewal is already taken from the fake
  // clock.
  index->SetClock(clock);
  ASSERT_TRUE(index->Scan(ctx_, source));
  auto touches = v2cloud_.ingest.touch_objects.requests();
  // The first scan already renews, with all ids in a single request.
  ASSERT_EQ(touches.size(), 1u);
  std::string db = dir_ / "a.sqlite";
  auto hash_of = [&](const std::string& name) {
    std::string h = Sqlite(db, "SELECT content_hash FROM files WHERE name = '" + name + "';");
    h.pop_back();
    return h;
  };
  // One vectors id per content, a document id only for the converted file, its page object.
  std::vector<std::string> ids(touches[0].ids().begin(), touches[0].ids().end());
  // Both lists are sorted, so the check does not depend on the order in which the index sends the
  // ids.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = {ingest::VectorsAddress(kOrg, hash_of("a.txt")).ID(),
                                   ingest::VectorsAddress(kOrg, hash_of("b.md")).ID(),
                                   ingest::VectorsAddress(kOrg, hash_of("scan.pdf")).ID(),
                                   ingest::DocumentAddress(kOrg, hash_of("scan.pdf")).ID(),
                                   ingest::PageAddress(kOrg, std::string(64, 'c')).ID()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  // Within a day nothing is renewed.
  clock->Advance(std::chrono::hours(23));
  ASSERT_TRUE(index->Scan(ctx_, source));
  EXPECT_EQ(v2cloud_.ingest.touch_objects.requests().size(), 1u);

  // A day later the store has lost a file's vectors and a document: the vectors are put again.
  std::string vectors = ingest::VectorsAddress(kOrg, hash_of("b.md")).ID();
  lost = {vectors, ingest::DocumentAddress(kOrg, hash_of("scan.pdf")).ID()};
  {
    // The lock ends with this block. The scan below puts an object, and the handler for that takes
    // the same mutex, so holding it any longer would block the scan.
    std::lock_guard lock(objects_mu_);
    // The object must really go: put_object would answer AlreadyExists for an id still in the map,
    // and the check for its return would hold without a new put.
    ASSERT_EQ(objects_.erase(vectors), 1u);
  }
  size_t puts = v2cloud_.ingest.put_object.requests().size();
  // With the 23 hours before, 25 have passed since the first renewal.
  clock->Advance(std::chrono::hours(2));
  ASSERT_TRUE(index->Scan(ctx_, source));
  EXPECT_EQ(v2cloud_.ingest.touch_objects.requests().size(), 2u);
  EXPECT_TRUE(objects_.contains(vectors));
  // Looks at the puts made since the loss. The document was reported missing too, but no put for
  // it is accepted here, nor one for ids that were not lost.
  for (size_t i = puts; i < v2cloud_.ingest.put_object.requests().size(); ++i) {
    EXPECT_EQ(v2cloud_.ingest.put_object.requests()[i].object_id(), vectors);
  }
}

TEST_F(CloudTest, StoredVectorsOfTheWrongSizeAreRefused) {
  WriteFile(docs_ + "/a.txt", "Testo con vettori rotti.\n");
  std::string source;
  auto index = OpenIndex(dir_ / "a.sqlite", &source);
  std::string hash = ingest::Hash("Testo con vettori rotti.\n");
  // This scan gives the page its row and text hash, which the vectors below have to name.
  ASSERT_TRUE(index->Scan(ctx_, source));
  std::string db = dir_ / "a.sqlite";
  std::string text_hash = Sqlite(db, "SELECT text_hash FROM pages;");
  text_hash.pop_back();
  std::string file_id = Sqlite(db, "SELECT id FROM files;");
  file_id.pop_back();
  // Without its chunks the page waits for vectors again, as the count in vector_waits shows below.
  ASSERT_TRUE(index->database().Exec(ctx_, "DELETE FROM chunks"));
  // One byte short of the 4096 that the second attempt shows to be accepted.
  ingest::Vectors broken{
      1, {ingest::VectorPage{0, text_hash, {ingest::Bytes{std::string(4095, 'x')}}}}};
  auto s = index->TakeStoredVectors(ctx_, file_id, broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "the stored vectors have one of the wrong size");
  // Nothing is written from a refused set, and the page goes on waiting, so it can still get its
  // vectors in another way.
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM chunks;"), "0\n");
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM vector_waits;"), "1\n");
  testing::ExpectCountsOfTheRows(db);
  // Both entries are for page 0, but only the first carries the hash of the text the page has now.
  // The second stands for vectors made from a different text, and it is passed over without
  // failing the call.
  ingest::Vectors good{
      1,
      {ingest::VectorPage{0, text_hash, {ingest::Bytes{std::string(4096, 'y')}}},
       ingest::VectorPage{0, "another text", {ingest::Bytes{std::string(4096, 'z')}}}}};
  ASSERT_TRUE(index->TakeStoredVectors(ctx_, file_id, good));
  // One chunk, beginning with 79, the hex code of 'y'. Had the entry with the other text hash been
  // taken, it would begin with 7A, for 'z'.
  EXPECT_EQ(Sqlite(db, "SELECT count(*), substr(hex(embedding), 1, 2) FROM chunks;"), "1|79\n");
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM vector_waits;"), "0\n");
  testing::ExpectCountsOfTheRows(db);
}

TEST_F(CloudTest, PageFiguresComeFromTheStoredPage) {
  MakePdf(docs_ + "/scan.pdf", 2);
  // This value ties the two sides together: the conversion gives it as the render hash of page 0,
  // and the stored page is sealed under an address made from it.
  std::string render = ingest::Hash("the rendered page");
  v2cloud_.ingest.convert_file.Events(
      {PageCount(2), Page(0, "Pagina con figura", render), Page(1, "Pagina senza")});
  // The figure is given an id and bytes but no media type. The escape \xd8 ends at the j, which is
  // no hex digit; a letter from a to f there would be read as part of it.
  ingest::Page stored{"Pagina con figura",
                      {ingest::Figure{"image", ingest::Bytes{"\xff\xd8jpeg"}}}};
  auto parts = ingest::Seal(ingest::PageAddress(kOrg, render), stored);
  ASSERT_TRUE(parts);
  // In place before the index opens, as if another computer had stored the page.
  for (const ingest::Part& p : *parts) objects_[p.id] = p.data;
  std::string source;
  auto index = OpenIndex(dir_ / "a.sqlite", &source);
  ASSERT_TRUE(index->Scan(ctx_, source));
  auto files = index->SourceFiles(ctx_, source);
  ASSERT_TRUE(files && files->size() == 1);
  auto figures = index->PageFigures(ctx_, (*files)[0].id, 0);
  ASSERT_TRUE(figures) << figures.error().Message();
  ASSERT_EQ(figures->size(), 1u);
  EXPECT_EQ((*figures)[0].id, "image");
  // The type follows from the bytes: FF D8 is how a JPEG begins.
  EXPECT_EQ((*figures)[0].media_type, "image/jpeg");
  EXPECT_EQ((*figures)[0].data, "\xff\xd8jpeg");
  // Page 1 was converted without a render hash, so there is no stored page to look up. That gives
  // an empty list and not an error, and so does a file id the index does not know.
  EXPECT_TRUE(index->PageFigures(ctx_, (*files)[0].id, 1)->empty());
  EXPECT_TRUE(index->PageFigures(ctx_, "unknown", 0)->empty());
}

}  // namespace
}  // namespace ostrel::index
