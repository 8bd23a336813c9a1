/*
 * Builds the protobuf messages the app reads from the agent's answer, step sources and documents.
 * FinishedMessage writes the answer's own citations first, because blocks refer to citations by
 * position, and then lets each block append the pages its scans add. Each citation gets its
 * location before the locator sees it, since only local ones are passed on. Parts the answer lacks
 * are left unset in the message.
 */
#include "engine/chat/answer.h"

#include <algorithm>
#include <chrono>

#include "agent/builder.h"

namespace ostrel::engine::chat {

namespace {

constexpr std::string_view kCloudPrefix = "cloud:";

void Place(const base::Context& ctx, const Locator& locate, v1::Citation& c) {
  // An empty locator is allowed, and calling an empty std::function would throw, hence the first
  // test.
  if (locate && c.location() == v1::SOURCE_LOCATION_LOCAL) locate(ctx, c);
}

v1::PendingCall PendingMessage(const agent::PendingToolCall& call) {
  v1::PendingCall p;
  p.set_connector_id(call.connector_id);
  p.set_connector_name(call.connector_name);
  p.set_tool(call.tool);
  p.set_title(call.title);
  p.set_arguments(call.arguments);
  p.set_destructive(call.destructive);
  p.set_proposal(call.proposal);
  p.set_target(call.target);
  p.set_sign_in(call.sign_in);
  for (const auto& s : call.scopes) p.add_scopes(s);
  // Touching mutable_input marks the field as present, so it happens only when the call has an
  // input; the cost below follows the same rule.
  if (call.input) {
    v1::PendingInput* in = p.mutable_input();
    in->set_key(call.input->key);
    in->set_mode(call.input->mode);
    in->set_message(call.input->message);
    in->set_schema(call.input->schema);
    in->set_url(call.input->url);
    in->set_request_state(call.input->request_state);
  }
  if (call.cost) {
    p.mutable_cost()->set_credit_units(call.cost->credit_units);
    p.mutable_cost()->set_per_minute(call.cost->per_minute);
  }
  return p;
}

// Adds the citations of the scan's first rows that the block may cite, appending pages not
// cited yet, and joins their positions to the block's citations.
void CiteScanRows(const base::Context& ctx, v1::Finished& f, v1::AnswerBlock& block,
                  const agent::Scan& scan, const Locator& locate) {
  // Rows past the first 50 add no citation, which bounds how far one scan can grow the message.
  size_t rows = std::min(scan.rows.size(), kMaxScanCitations);
  for (size_t r = 0; r < rows; ++r) {
    const agent::ScanRow& row = scan.rows[r];
    // The agent counts pages from 0 and the message from 1, so page_index 4 becomes page 5. The
    // search below compares this converted number with the pages already stored.
    uint32_t page = static_cast<uint32_t>(row.citation.page_index + 1);
    int found = -1;
    for (int i = 0; i < f.citations_size(); ++i) {
      if (f.citations(i).file_id() == row.citation.document_id && f.citations(i).page() == page) {
        found = i;
        break;
      }
    }
    if (found < 0) {
      v1::Citation* c = f.add_citations();
      c->set_file_id(row.citation.document_id);
      c->set_name(row.document_name);
      c->set_page(page);
      // The kind is passed empty, so a scan row is either CLOUD or LOCAL, never WEB.
      c->set_location(Location("", row.citation.document_id));
      Place(ctx, locate, *c);
      // The new citation is the last one: with 3 present before, it gets position 3.
      found = f.citations_size() - 1;
    }
    auto& cited = block.citations();
    // Several rows may sit on one page, and the block may already cite it; its position is listed
    // once.
    if (std::find(cited.begin(), cited.end(), static_cast<uint32_t>(found)) == cited.end()) {
      block.add_citations(static_cast<uint32_t>(found));
    }
  }
}

}  // namespace

v1::SourceLocation Location(std::string_view kind, std::string_view document_id) {
  if (kind == agent::kSourceWeb) return v1::SOURCE_LOCATION_WEB;
  // The prefix alone is 6 characters and does not count: "cloud:" is LOCAL and "cloud:7" is CLOUD.
  // The web kind is tested first and wins whatever the id.
  if (document_id.size() > kCloudPrefix.size() && document_id.starts_with(kCloudPrefix)) {
    return v1::SOURCE_LOCATION_CLOUD;
  }
  return v1::SOURCE_LOCATION_LOCAL;
}

v1::Document DocumentMessage(const agent::Document& d) {
  v1::Document m;
  m.set_id(d.id);
  m.set_name(d.name);
  m.set_title(d.title);
  m.set_markdown(d.markdown);
  m.set_slides(d.slides);
  m.set_accent(d.accent);
  m.set_logo(d.logo);
  for (const auto& [name, data] : d.pictures) (*m.mutable_pictures())[name] = data;
  // A default time point means no creation time is known, and the field then stays unset instead
  // of naming 1970.
  if (d.created != std::chrono::system_clock::time_point{}) {
    m.set_created_at_ms(
        std::chrono::duration_cast<std::chrono::milliseconds>(d.created.time_since_epoch())
            .count());
  }
  return m;
}

void CutDocuments(v1::Finished& f) {
  for (v1::Document& d : *f.mutable_documents()) {
    // Copies what is kept rather than clearing the rest, so a field later added to Document is cut
    // unless it is copied here. The original is replaced last, after its fields are read.
    v1::Document cut;
    cut.set_id(d.id());
    cut.set_name(d.name());
    cut.set_title(d.title());
    cut.set_slides(d.slides());
    d = std::move(cut);
  }
}

v1::Finished FinishedMessage(const base::Context& ctx, const agent::Answer& answer,
                             const Locator& locate, const FileNamer& namer) {
  v1::Finished f;
  f.set_answer(agent::HistoryText(answer));
  // One citation per entry, in order and without merging duplicates, so that the positions held by
  // the blocks stay right.
  for (const agent::AnswerCitation& a : answer.citations) {
    v1::Citation* c = f.add_citations();
    c->set_file_id(a.citation.document_id);
    c->set_name(a.document_name);
    c->set_page(static_cast<uint32_t>(a.citation.page_index + 1));
    c->set_url(a.url);
    c->set_provider(a.provider);
    c->set_location(Location(a.kind, a.citation.document_id));
    // Only the first excerpt becomes the quote; without excerpts it stays empty.
    if (!a.excerpts.empty()) c->set_quote(a.excerpts.front());
    Place(ctx, locate, *c);
  }
  for (const agent::AnswerBlock& b : answer.blocks) {
    v1::AnswerBlock block;
    for (int64_t n : b.citations) block.add_citations(static_cast<uint32_t>(n));
    for (int64_t s : b.scans) {
      // Scan numbers outside the answer's scans are skipped: with 2 scans, 0 and 1 are used, -1
      // and 2 are not.
      if (s >= 0 && static_cast<size_t>(s) < answer.scans.size()) {
        CiteScanRows(ctx, f, block, answer.scans[static_cast<size_t>(s)], locate);
      }
    }
    block.set_markdown(agent::PlainMarkdown(b));
    *f.add_blocks() = std::move(block);
  }
  if (answer.choices) {
    for (const auto& o : answer.choices->options) f.mutable_choices()->add_options(o);
    f.mutable_choices()->set_multiple(answer.choices->multiple);
  }
  if (answer.form) f.mutable_form()->set_schema(answer.form->schema);
  if (answer.review) {
    f.mutable_review()->set_dataset_id(answer.review->dataset_id);
    for (const auto& id : answer.review->file_ids) f.mutable_review()->add_file_ids(id);
  }
  if (answer.upload) {
    v1::Upload* u = f.mutable_upload();
    u->set_dataset_id(answer.upload->dataset_id);
    u->set_dataset_name(answer.upload->dataset_name);
    for (const agent::UploadFile& file : answer.upload->files) {
      std::optional<ResolvedFile> resolved = namer ? namer(ctx, file.id) : std::nullopt;
      // An unresolved file is left out, but the upload itself stays, possibly with no files.
      if (!resolved) continue;
      v1::ProposedFile* p = u->add_files();
      p->set_path(resolved->path);
      p->set_name(resolved->name);
    }
  }
  for (const agent::Chart& chart : answer.charts) {
    v1::Chart* c = f.add_charts();
    c->set_type(chart.type);
    c->set_title(chart.title);
    for (const auto& l : chart.labels) c->add_labels(l);
    for (const agent::ChartSeries& s : chart.series) {
      v1::ChartSeries* series = c->add_series();
      series->set_name(s.name);
      for (double v : s.values) series->add_values(v);
    }
  }
  if (answer.pending) *f.mutable_pending() = PendingMessage(*answer.pending);
  for (const agent::PlanStep& s : answer.plan) {
    v1::PlanStep* p = f.add_plan();
    p->set_title(s.title);
    p->set_status(s.status);
  }
  for (const agent::Document& d : answer.documents) *f.add_documents() = DocumentMessage(d);
  return f;
}

google::protobuf::RepeatedPtrField<v1::Citation> StepSources(
    const base::Context& ctx, const std::vector<agent::EventSource>& sources,
    const Locator& locate) {
  google::protobuf::RepeatedPtrField<v1::Citation> out;
  // The limit counts sources before those without pages are skipped: of 30 sources whose first 5
  // have no pages, the 20 from the 6th to the 25th are cited.
  size_t n = std::min(sources.size(), kMaxStepDocuments);
  for (size_t i = 0; i < n; ++i) {
    const agent::EventSource& s = sources[i];
    if (s.page_numbers.empty()) continue;
    v1::Citation tmpl;
    tmpl.set_file_id(s.document_id);
    tmpl.set_name(s.document_name);
    tmpl.set_url(s.url);
    tmpl.set_location(Location(s.kind, s.document_id));
    tmpl.set_provider(s.provider);
    // Placed once per source and then copied for each page, so the locator runs once however many
    // pages there are. It sees a citation whose page is not set yet.
    Place(ctx, locate, tmpl);
    for (int64_t page : s.page_numbers) {
      v1::Citation* c = out.Add();
      *c = tmpl;
      // These are page numbers already, so unlike page_index they get no + 1.
      c->set_page(static_cast<uint32_t>(page));
    }
  }
  return out;
}

// Plans, charts and documents do not count, as they ask nothing of the user.
bool Waits(const agent::Answer& a) {
  return a.pending || a.choices || a.form || a.review || a.upload;
}

}  // namespace ostrel::engine::chat
