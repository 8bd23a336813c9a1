// A folder through the sources screen end to end: the engine binary started as the app starts
// it, the scripted cloud on loopback, and the app played by a connect-node client
// (sources_client.mjs) and buf curl over the engine's socket. The folder holds a Word document
// and a workbook made by python3-docx and python3-openpyxl, and a PDF made by LibreOffice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/engine_process_test.h"
#include "engine/scripted_cloud_test.h"
#include "engine_peer.h"
#include "fakecloud/v2_cloud.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
namespace cv1 = ostrel::v1;
namespace cv2 = ostrel::v2;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kOrgA;
using testing::Org;
using testing::Quote;
using testing::Ran;
using testing::Shell;

// Starting the engine is left to each test, because one must script the cloud and make its folder
// first and another stops and starts the engine again. peer_ is declared last and so is destroyed
// before the clouds it talks to.
class SourcesPeerTest : public ::testing::Test {
 protected:
  // The addresses are handed to the engine only after the cloud has started; the services are
  // registered before that.
  void SetUp() override {
    scripted_.Mount(cloud_);
    v2_.Register(cloud_.rpc());
    ASSERT_TRUE(cloud_.Start());
    scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER)});
    peer_.Configure(cloud_.issuer(), cloud_.url());
  }

  // The folder: contract.docx, customers.xlsx and contract.pdf (the document through LibreOffice).
  std::string MakeFolder() {
    // Everything is made under the peer's own directory, but the script, the office profile and
    // the first PDF stay outside docs, so the folder holds exactly the three files that the counts
    // below rely on.
    fs::path docs = peer_.dir() / "docs";
    fs::create_directories(docs);
    // The paths are pasted into Python string literals as they stand, so they must hold no single
    // quote or backslash. The temporary stream closes the script before Python runs it.
    std::ofstream(peer_.dir() / "make.py")
        << "import docx, openpyxl\n"
           "d = docx.Document(); d.add_heading('Supply contract', 1)\n"
           "d.add_paragraph('The supplier delivers the goods by March.')\n"
           "d.save('"
        << (docs / "contract.docx").string()
        << "')\n"
           "w = openpyxl.Workbook(); s = w.active; s.append(['Customer', 'Amount'])\n"
           "s.append(['ACME', 1200]); w.save('"
        << (docs / "customers.xlsx").string() << "')\n";
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a string.
    EXPECT_EQ(Shell("/usr/bin/python3 " + Quote((peer_.dir() / "make.py").string())).status, 0);
    // A profile directory of its own keeps this conversion apart from any other LibreOffice
    // running for the same user. The error output is joined in so that a failure can be shown.
    Ran pdf =
        Shell("libreoffice -env:UserInstallation=file://" + (peer_.dir() / "office").string() +
              " --headless --convert-to pdf --outdir " + Quote((peer_.dir() / "pdf").string()) +
              " " + Quote((docs / "contract.docx").string()) + " 2>&1");
    EXPECT_EQ(pdf.status, 0) << pdf.output;
    // LibreOffice names its result after the source, so contract.docx gives contract.pdf in the
    // output directory. If the conversion made nothing, this rename throws.
    fs::rename(peer_.dir() / "pdf" / "contract.pdf", docs / "contract.pdf");
    return docs.string();
  }

  fakecloud::FakeCloud cloud_;
  testing::ScriptedCloud scripted_;
  fakecloud::V2Cloud v2_;
  testing::EnginePeer peer_{{.name = "sources-peer",
                             .peer_dir = PEER_DIR,
                             .client = "sources_client.mjs",
                             .service = "ostrel.engine.v1.SourcesService/"}};
};

TEST_F(SourcesPeerTest, AFolderIsEstimatedAcceptedScannedReadAndRemoved) {
  std::string docs = MakeFolder();
  cv2::EstimateObjectsResponse estimate;
  // Figures for the cloud to answer with; the 7 is looked for again in the last message of the
  // estimate.
  estimate.mutable_estimate()->set_files(3);
  estimate.mutable_estimate()->set_pages(3);
  estimate.mutable_estimate()->set_credit_units(7);
  v2_.ingest.estimate_objects.Answer(estimate);
  // The cloud reads the PDF slowly, so the app sees the scan running.
  v2_.ingest.convert_file.Set([](const base::Context& ctx, const cv2::ConvertFileRequest&,
                                 rpc::ServerStream<cv2::ConvertFileResponse>&) -> base::Status {
    // The delay holds the scan in its reading stage long enough for a client to see it. The call
    // then fails, so the rest of the test also shows what a scan does with a file that could not
    // be converted.
    ctx.SleepFor(1500ms);
    return base::Fail(base::Error::Rpc(base::Code::kUnavailable, "converter busy"));
  });
  // The engine starts only now, when the answers are in place and the folder is complete.
  peer_.Start();
  ASSERT_EQ(peer_.App({"signin"}).value("email", ""), "ada@example.com") << peer_.Log();

  // The estimate: progress with the two counts only, then the cloud's figures.
  json estimated = peer_.App({"estimate", docs});
  const json& messages = estimated["messages"];
  // At least one progress message and the closing one are needed, which also keeps the index of
  // the last but one message below from wrapping round.
  ASSERT_GE(messages.size(), 2u) << estimated.dump();
  EXPECT_EQ(messages[0]["countedFiles"], 1) << estimated.dump();
  // Covers every message but the last. The found count is already 3 in the first of them, while
  // the counted files still grow from 1, so the walk ends before the counting is reported.
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["foundFiles"], 3) << estimated.dump();
    EXPECT_FALSE(messages[i].contains("estimate")) << estimated.dump();
  }
  // The last progress message has counted all three files; the closing message repeats that count
  // and adds the estimate.
  EXPECT_EQ(messages[messages.size() - 2]["countedFiles"], 3) << estimated.dump();
  const json& last = messages.back();
  EXPECT_EQ(last["countedFiles"], 3);
  // Protobuf's JSON form writes 64-bit integers as strings, hence "7" and not 7.
  EXPECT_EQ(last["estimate"]["creditUnits"], "7");
  auto asked = v2_.ingest.estimate_objects.requests();
  // One request carries all three files, rather than one request for each.
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].objects_size(), 3);
  // Walked in byte order: the document, its PDF (one page, read by OCR), the workbook.
  EXPECT_EQ(asked[0].objects(1).pages(), 1);
  // Index 1 is the PDF: contract.docx sorts before contract.pdf because d comes before p, and both
  // come before customers.xlsx because n comes before u.
  EXPECT_EQ(asked[0].objects(1).ocr_pages(), 1);
  EXPECT_EQ(asked[0].objects(0).ocr_pages(), 0);
  // A file given as the folder is refused before a single progress message is sent.
  json file = peer_.App({"estimate", docs + "/contract.pdf"});
  EXPECT_EQ(file["code"], "InvalidArgument");
  EXPECT_EQ(file["message"], "the path is a file, not a folder");
  EXPECT_TRUE(file["messages"].empty());

  // Added: waiting for the person's decision, written in JSON with its late field numbers.
  json added = peer_.Call("addSource", {{"path", docs + "/"}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  std::string id = added["ok"]["source"]["id"];
  EXPECT_EQ(added["ok"]["source"]["path"], docs + "/");
  EXPECT_EQ(added["ok"]["source"]["estimated"], true);
  Ran listed = peer_.BufCurl("ListSources", "{}");
  ASSERT_EQ(listed.status, 0) << listed.output;
  json listed_json = json::parse(listed.output);
  EXPECT_EQ(listed_json["sources"][0]["path"], docs);
  EXPECT_EQ(listed_json["sources"][0]["estimated"], true);

  // The folder must exist for the overlap case below. It stays empty, so the scan still finds
  // three files.
  fs::create_directories(docs + "/inner");
  struct Refusal {
    std::string path;
    std::string code;
    std::string message;
  };
  // Overlap is refused both ways with one message: for the parent, which holds the source, and for
  // inner, which lies inside it. The source is still undecided here, so a folder counts as taken
  // before it is accepted.
  const Refusal refusals[] = {
      {docs, "AlreadyExists", "source_exists: the folder is already a source"},
      {peer_.dir().string(), "FailedPrecondition",
       "source_overlaps: the folder is inside a source, or holds one"},
      {docs + "/inner", "FailedPrecondition",
       "source_overlaps: the folder is inside a source, or holds one"},
      {"docs", "InvalidArgument", "the folder must be an absolute path"},
  };
  for (const Refusal& r : refusals) {
    json refused = peer_.Call("addSource", {{"path", r.path}});
    EXPECT_EQ(refused["code"], r.code) << r.path;
    EXPECT_EQ(refused["message"], r.message) << r.path;
  }
  json unknown = peer_.Call("acceptSource", {{"id", "no-such-source"}});
  EXPECT_EQ(unknown["code"], "NotFound");
  EXPECT_EQ(unknown["message"], "source not found");

  // Accepted: the scan runs with its stages shown, then the files are there.
  json watched = peer_.App({"accept-and-watch", id});
  // The answer of the accept call, the stages seen and the final source come back in one object.
  ASSERT_TRUE(watched["accepted"].contains("ok")) << watched.dump();
  // The enum names as the app's generated code spells them: reading, then preparing search.
  std::vector<std::string> stages = watched["stages"];
  auto reading = std::find(stages.begin(), stages.end(), "READING");
  auto preparing = std::find(stages.begin(), stages.end(), "PREPARING_SEARCH");
  EXPECT_NE(reading, stages.end()) << watched.dump();
  EXPECT_LT(reading, preparing) << watched.dump();
  // The PDF is among the three, although the cloud refused to convert it.
  EXPECT_EQ(watched["source"]["fileCount"], 3) << watched.dump();
  // A false value is left out of protobuf's JSON form, so after the decision the key itself is
  // gone.
  EXPECT_FALSE(watched["source"].contains("estimated"));

  json files = peer_.Call("listSourceFiles", {{"sourceId", id}});
  ASSERT_EQ(files["ok"]["files"].size(), 3u) << files.dump();
  // The files come in the order docx, PDF, workbook, so index 1, the unconverted PDF, is passed
  // over here.
  const json& docx = files["ok"]["files"][0];
  const json& xlsx = files["ok"]["files"][2];
  EXPECT_EQ(docx["name"], "contract.docx");
  EXPECT_EQ(xlsx["name"], "customers.xlsx");
  json page = peer_.Call("getPage", {{"fileId", docx["id"]}, {"page", 1}});
  EXPECT_THAT(page["ok"].value("text", ""), HasSubstr("The supplier delivers the goods by March."))
      << page.dump();
  json sheet = peer_.Call("getPage", {{"fileId", xlsx["id"]}, {"page", 1}});
  EXPECT_THAT(sheet["ok"].value("text", ""), HasSubstr("ACME")) << sheet.dump();
  // The document has the one page read above, so 0 and 2 are the nearest numbers on either side of
  // what exists; pages count from 1.
  for (int bad : {0, 2}) {
    json refused = peer_.Call("getPage", {{"fileId", docx["id"]}, {"page", bad}});
    EXPECT_EQ(refused["code"], "NotFound") << bad;
    EXPECT_EQ(refused["message"], "page not found") << bad;
  }
  // The describer is not reachable: no card, and no error.
  json card = peer_.Call("getFileCard", {{"fileId", docx["id"]}});
  EXPECT_EQ(card["ok"], json::object()) << card.dump();
  // An id of a cloud file with page 0 gets the same refusal as a local file. buf curl prints the
  // code as not_found where the connect-node client gives NotFound.
  Ran cloud_page = peer_.BufCurl(
      "GetPage", R"({"fileId":"cloud:e0000000-0000-4000-8000-000000000001","page":0})");
  EXPECT_THAT(cloud_page.output, HasSubstr("not_found")) << cloud_page.output;
  EXPECT_THAT(cloud_page.output, HasSubstr("page not found")) << cloud_page.output;

  ASSERT_TRUE(peer_.Call("removeSource", {{"id", id}}).contains("ok"));
  // An empty list is left out of the JSON, so no sources at all reads as an empty object.
  EXPECT_EQ(peer_.Call("listSources", json::object())["ok"], json::object());
  // Removing is not repeatable: the second call no longer finds the source.
  EXPECT_EQ(peer_.Call("removeSource", {{"id", id}})["code"], "NotFound");
  // A file that the cloud could not convert must not be logged as a failed scan.
  EXPECT_EQ(peer_.Log().find("source scan failed"), std::string::npos) << peer_.Log();
}

// Sets the engine's verdict beside protovalidate's on both sides of each bound: 0 and 1 paths,
// then 1000 and 1001. Both must agree at every length.
TEST_F(SourcesPeerTest, AFileEstimateTakesOneToAThousandPathsAsProtovalidateDoes) {
  fs::create_directories(peer_.dir() / "files");
  std::ofstream(peer_.dir() / "files" / "note.txt") << "a short note";
  peer_.Start();
  ASSERT_EQ(peer_.App({"signin"}).value("email", ""), "ada@example.com") << peer_.Log();
  json validated = peer_.App({"validate", (peer_.dir() / "files" / "note.txt").string()});
  const json expected = json::parse(R"([
    {"n": 0, "protovalidate": "invalid", "engine": "InvalidArgument"},
    {"n": 1, "protovalidate": "valid", "engine": "ok"},
    {"n": 1000, "protovalidate": "valid", "engine": "ok"},
    {"n": 1001, "protovalidate": "invalid", "engine": "InvalidArgument"}
  ])");
  // The arrays are compared whole, so the order of the results and the absence of further ones are
  // checked too.
  EXPECT_EQ(validated["results"], expected) << validated.dump();
  // The first path is absolute and the second is not: one relative path is enough to refuse the
  // whole request.
  Ran relative = peer_.BufCurl("EstimateFiles", R"({"paths":["/tmp","notes.txt"]})");
  EXPECT_THAT(relative.output, HasSubstr("invalid_argument")) << relative.output;
  EXPECT_THAT(relative.output, HasSubstr("the files must be absolute paths")) << relative.output;
}

TEST_F(SourcesPeerTest, AnIndexOpenedAfterARestartScansItsAcceptedSources) {
  fs::path notes = peer_.dir() / "notes";
  fs::create_directories(notes);
  std::ofstream(notes / "a.txt") << "The first note.";
  peer_.Start();
  ASSERT_EQ(peer_.App({"signin"}).value("email", ""), "ada@example.com") << peer_.Log();
  json added = peer_.Call("addSource", {{"path", notes.string()}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  std::string id = added["ok"]["source"]["id"];
  // Accepting answers without waiting for the files to be there, which is why the loop below asks
  // again and again.
  ASSERT_TRUE(peer_.Call("acceptSource", {{"id", id}}).contains("ok"));
  for (int i = 0; i < 100; ++i) {
    json files = peer_.Call("listSourceFiles", {{"sourceId", id}});
    // An empty list is left out of the JSON, so the key appears only once at least one file is
    // listed. The waits add up to 2.5 seconds at most.
    if (files["ok"].contains("files")) break;
    std::this_thread::sleep_for(25ms);
  }
  peer_.Stop();

  // Changed while the engine was stopped: the first request opens the index, which scans.
  std::ofstream(notes / "b.txt") << "The second note.";
  // Nothing is added or accepted again: the id from before the stop is used below, so the source
  // must have outlived the process.
  peer_.Start();
  size_t seen = 0;
  // Ends as soon as both notes are listed, or after 100 tries. A reply without files counts as 0,
  // so the early answers of a scan still running do no harm.
  for (int i = 0; i < 100 && seen < 2; ++i) {
    json files = peer_.Call("listSourceFiles", {{"sourceId", id}});
    seen = files["ok"].value("files", json::array()).size();
    if (seen < 2) std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(seen, 2u) << peer_.Log();
}

}  // namespace
}  // namespace ostrel::engine
