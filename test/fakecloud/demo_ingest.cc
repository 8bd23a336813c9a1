/*
 * Serves the demo cloud's ingest and catalog calls from this process alone. ConvertFile passes the
 * request's bytes through pdftotext, then streams a page count followed by one message per page,
 * each rendered by PdfPageMarkdown. The get, put and touch calls share one in-memory map and take
 * its mutex for their whole body; conversion and estimates use no shared state. The catalog
 * handlers build their single model afresh for each call.
 */
#include "fakecloud/demo_ingest.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace ostrel::fakecloud {

namespace {

// Get, put and touch must all build the map key here, or they would miss each other's entries:
// organization "acme" and id "x1" give "acme/x1".
std::string Key(const std::string& organization, const std::string& id) {
  return organization + "/" + id;
}

// Marks a problem with the caller's input, either the media type or a PDF that pdftotext rejects.
// Failures of the local machine use kInternal instead.
base::Error Refused(const std::string& why) {
  return base::Error::Rpc(base::Code::kInvalidArgument, why);
}

// The file's pages as pdftotext prints them, split at its form feeds.
base::Result<std::vector<std::string>> PdfText(const base::Context& ctx, const std::string& data) {
  // mkstemp overwrites the X's in place, so this must be a writable array. Afterwards it holds the
  // real file name, which the command and the cleanup both use.
  char path[] = "/tmp/ostrel-demo-pdf-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return base::Fail(base::Error::Rpc(base::Code::kInternal, "no temporary file"));
  bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  // Unlinks the file on each way out below, early returns included. It keeps only a pointer to
  // path, which is declared earlier and so outlives it.
  struct Remove {
    const char* p;
    ~Remove() { ::unlink(p); }
  } remove{path};
  if (!written) return base::Fail(base::Error::Rpc(base::Code::kInternal, "the PDF not saved"));
  if (ctx.Done()) return base::Fail(base::Error::Rpc(base::Code::kCanceled, "the call ended"));
  // The final "-" makes pdftotext write to standard output, which popen hands back as p. The path
  // is made of the fixed template and mkstemp's letters, nothing from the request.
  std::string command = std::string("pdftotext -q -enc UTF-8 '") + path + "' -";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return base::Fail(base::Error::Rpc(base::Code::kInternal, "pdftotext not started"));
  std::string out;
  char buf[65536];
  // Reads to the end of the output before pclose, so that the child does not block on a full pipe
  // while this side waits for it to exit.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  // popen runs the command in a shell, so a pdftotext that is not installed also shows up here as
  // a nonzero status, not as a null p. Text already read is dropped.
  if (status != 0) return base::Fail(Refused("the PDF cannot be read"));
  std::vector<std::string> pages;
  size_t at = 0;
  // "A\fB\f" gives the pages "A" and "B". Two form feeds in a row give an empty page, so a blank
  // page keeps its place and later indices do not shift.
  while (at <= out.size()) {
    size_t ff = out.find('\f', at);
    if (ff == std::string::npos) {
      // pdftotext ends every page with a form feed; what follows the last one is no page.
      break;
    }
    pages.push_back(out.substr(at, ff - at));
    at = ff + 1;
  }
  return pages;
}

}  // namespace

// Gathers lines into a paragraph and flushes it at a sentence end, a blank line or the end of the
// text. "Results\nCosts fell.\nSales rose." becomes "# Results", "Costs fell." and "Sales rose.",
// with blank lines between them.
std::string PdfPageMarkdown(std::string_view text) {
  std::string out, paragraph;
  auto end_paragraph = [&] {
    if (paragraph.empty()) return;
    if (!out.empty()) out += "\n\n";
    out += paragraph;
    paragraph.clear();
  };
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) {
      end_paragraph();
      continue;
    }
    char last = line.back();
    // A comma or semicolon keeps a short line from becoming a heading but does not close its
    // paragraph below, so "Apples, pears," is joined with the line after it.
    bool ends =
        last == '.' || last == '?' || last == '!' || last == ':' || last == ';' || last == ',';
    // A short line that starts a paragraph and ends no sentence is a heading.
    if (paragraph.empty() && !ends && std::count(line.begin(), line.end(), ' ') < 8) {
      paragraph = "# " + std::string(line);
      end_paragraph();
      continue;
    }
    if (!paragraph.empty()) paragraph += ' ';
    paragraph += line;
    if (last == '.' || last == '?' || last == '!' || last == ':') end_paragraph();
  }
  // Flushes text that stops without a sentence end; with nothing pending it does nothing.
  end_paragraph();
  return out;
}

base::Status DemoIngest::ConvertFile(const base::Context& ctx,
                                     const v2::ConvertFileRequest& request,
                                     rpc::ServerStream<v2::ConvertFileResponse>& stream) {
  if (request.media_type() != "application/pdf") {
    return base::Fail(Refused("the demo cloud reads PDF files only, not " + request.media_type()));
  }
  auto pages = PdfText(ctx, request.data());
  if (!pages) return base::Fail(pages.error());
  // Sent before any page, and counts the whole file even when the request names only a few pages.
  v2::ConvertFileResponse count;
  count.set_page_count(static_cast<int32_t>(pages->size()));
  if (auto s = stream.Send(count); !s) return s;
  std::vector<int32_t> wanted(request.page_indices().begin(), request.page_indices().end());
  // An empty list of indices means every page, in file order.
  if (wanted.empty()) {
    for (int32_t i = 0; i < static_cast<int32_t>(pages->size()); ++i) wanted.push_back(i);
  }
  for (int32_t i : wanted) {
    // Indices start at zero. One outside the file is skipped without an error, and one named twice
    // is sent twice.
    if (i < 0 || i >= static_cast<int32_t>(pages->size())) continue;
    v2::ConvertFileResponse r;
    v2::ConvertedPage* page = r.mutable_page();
    page->set_index(i);
    page->set_markdown(PdfPageMarkdown((*pages)[static_cast<size_t>(i)]));
    page->set_source(v2::PAGE_SOURCE_TEXT);
    if (auto s = stream.Send(r); !s) return s;
  }
  return {};
}

base::Result<v2::GetObjectResponse> DemoIngest::GetObject(const base::Context&,
                                                          const v2::GetObjectRequest& request) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(Key(request.organization_id(), request.id()));
  if (it == objects_.end()) {
    return base::Fail(base::Error::Rpc(base::Code::kNotFound, "object not found"));
  }
  v2::GetObjectResponse resp;
  resp.set_data(it->second);
  return resp;
}

base::Result<v2::PutObjectResponse> DemoIngest::PutObject(const base::Context&,
                                                          const v2::PutObjectRequest& request) {
  std::lock_guard lock(mu_);
  // A second put under the same organization and id replaces the earlier data.
  objects_[Key(request.organization_id(), request.id())] = request.data();
  return v2::PutObjectResponse();
}

base::Result<v2::TouchObjectsResponse> DemoIngest::TouchObjects(
    const base::Context&, const v2::TouchObjectsRequest& request) {
  std::lock_guard lock(mu_);
  v2::TouchObjectsResponse resp;
  for (const std::string& id : request.ids()) {
    // Touching changes nothing in the map; the call only reports which ids are absent, in the
    // order of the request.
    if (!objects_.contains(Key(request.organization_id(), id))) resp.add_missing_ids(id);
  }
  return resp;
}

base::Result<v2::EstimateObjectsResponse> DemoIngest::EstimateObjects(
    const base::Context&, const v2::EstimateObjectsRequest& request) {
  v2::EstimateObjectsResponse resp;
  v2::IndexEstimate* e = resp.mutable_estimate();
  // The demo cloud has room for every page and charges nothing.
  for (const v2::ObjectWork& w : request.objects()) {
    // Each counter starts at protobuf's default of zero and grows by one object's work per round.
    // Covered pages grow by the same amount as pages, so the two totals stay equal.
    e->set_files(e->files() + 1);
    e->set_pages(e->pages() + w.pages());
    e->set_covered_pages(e->covered_pages() + w.pages());
    e->set_ocr_pages(e->ocr_pages() + w.ocr_pages());
    e->set_audio_minutes(e->audio_minutes() + w.audio_minutes());
  }
  return resp;
}

namespace {

// Both catalog calls build their answer here, so the listed model and the one fetched by id cannot
// differ.
v1::CatalogModel DemoCatalogModel() {
  v1::CatalogModel m;
  m.set_id(std::string(kDemoModelId));
  m.set_name("Demo model (quotes passages)");
  m.set_author("Ostrel demo cloud");
  m.mutable_description()->set_en(
      "A stand-in for a language model: it answers by quoting the passages that share the most "
      "words with the question.");
  m.mutable_description()->set_it(
      "Un sostituto di un modello linguistico: risponde citando i passaggi che condividono piu' "
      "parole con la domanda.");
  m.add_input_modalities("text");
  m.add_output_modalities("text");
  m.set_context_length(128000);
  m.set_max_output_tokens(8192);
  m.set_tools(true);
  m.set_chat(true);
  return m;
}

}  // namespace

base::Result<v1::ListCatalogModelsResponse> DemoCatalog::ListCatalogModels(
    const base::Context&, const v1::ListCatalogModelsRequest&) {
  v1::ListCatalogModelsResponse resp;
  *resp.add_models() = DemoCatalogModel();
  resp.set_default_chat_model_id(std::string(kDemoModelId));
  return resp;
}

base::Result<v1::GetCatalogModelResponse> DemoCatalog::GetCatalogModel(
    const base::Context&, const v1::GetCatalogModelRequest& request) {
  if (request.model_id() != kDemoModelId) {
    return base::Fail(base::Error::Rpc(base::Code::kNotFound, "model not found"));
  }
  v1::GetCatalogModelResponse resp;
  *resp.mutable_model() = DemoCatalogModel();
  return resp;
}

}  // namespace ostrel::fakecloud
