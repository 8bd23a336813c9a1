/*
 * Builds the engine's API messages from the local index's sources and files and from a document's
 * card. Each function fills a new message and changes nothing else. Counts are narrowed from 64 to
 * 32 bits, page positions move from counting at 0 to counting at 1, and the index's reason and
 * stage words go through the lookups of api_tables.h.
 */
#include "engine/sources/convert.h"

#include <chrono>
#include <cstdint>

#include "engine/api_tables.h"

namespace ostrel::engine::sources {

namespace ev1 = ostrel::engine::v1;

namespace {

// Keeps the low 32 bits without a range check: 2^32 + 5 becomes 5, and -1 would become 4294967295.
uint32_t Count(int64_t n) { return static_cast<uint32_t>(n); }
// Index 0 becomes page 1, which leaves 0 free to mean that there is no page.
uint32_t PageOf(int64_t index) { return static_cast<uint32_t>(index + 1); }

void SetAmount(const ingest::Amount& from, ev1::CardAmount* to) {
  to->set_label(from.label);
  to->set_value(from.value);
  to->set_currency(from.currency);
  to->set_page(PageOf(from.page));
}

}  // namespace

ev1::Source ToSource(const index::Source& s) {
  ev1::Source out;
  out.set_id(s.id);
  out.set_path(s.path);
  out.set_estimated(s.estimated);
  out.set_file_count(Count(s.files));
  out.set_page_count(Count(s.pages));
  out.set_pages_without_text(Count(s.pages_without_text));
  out.set_failed_file_count(Count(s.failed_files));
  out.set_files_past_capacity(Count(s.files_past_capacity));
  out.set_files_without_storage(Count(s.files_without_storage));
  out.set_files_without_connection(Count(s.files_without_connection));
  out.set_pages_without_vectors(Count(s.pages_without_vectors));
  out.set_vectors_wait_reason(WaitReasonOf(s.vectors_wait));
  out.set_files_without_card(Count(s.files_without_card));
  out.set_card_failure(CardFailureOf(s.cards_failure));
  out.set_unavailable(s.unavailable);
  out.set_scanning(s.scanning);
  out.set_scan_stage(ScanStageOf(s.scan_stage));
  out.set_scanned_file_count(Count(s.scan_done));
  out.set_found_file_count(Count(s.scan_total));
  out.set_file_pages_read(Count(s.scan_pages_read));
  out.set_file_page_count(Count(s.scan_page_count));
  return out;
}

ev1::SourceFile ToSourceFile(const index::SourceFile& f) {
  ev1::SourceFile out;
  out.set_id(f.id);
  out.set_path(f.path);
  out.set_name(f.name);
  out.set_size(f.size);
  // The cast drops the part below a millisecond and does not round, so 1,999 microseconds give 1.
  out.set_modified_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(f.modified.time_since_epoch()).count());
  out.set_page_count(Count(f.pages));
  out.set_pages_without_text(Count(f.pages_without_text));
  out.set_failed(f.failed);
  out.set_wait_reason(WaitReasonOf(f.waits_for));
  out.set_type(f.type);
  out.set_title(f.title);
  out.set_date(f.date);
  return out;
}

ev1::FileCard ToFileCard(const ingest::Card& card) {
  ev1::FileCard out;
  out.set_type(card.type);
  out.set_title(card.title);
  out.set_date(card.date);
  // Without a date there is no page to point at, so the field is 0. Passing the index through
  // PageOf regardless would claim page 1.
  out.set_date_page(card.date.empty() ? 0 : PageOf(card.date_page));
  for (const ingest::Party& p : card.parties) {
    ev1::CardParty* party = out.add_parties();
    party->set_name(p.name);
    party->set_kind(p.kind);
    party->set_role(p.role);
    party->set_vat_id(p.vat_id);
    party->set_page(PageOf(p.page));
  }
  for (const ingest::Project& p : card.projects) {
    ev1::CardProject* project = out.add_projects();
    project->set_name(p.name);
    project->set_page(PageOf(p.page));
  }
  // mutable_total creates the field, so it is called only when the card has a total; otherwise the
  // message would report one that is present but empty.
  if (card.total) SetAmount(*card.total, out.mutable_total());
  out.set_reverses(card.reverses);
  // This has to run before the loop, because add_amounts appends. With a net and two amounts the
  // message holds three entries, the net first.
  if (card.net) SetAmount(*card.net, out.add_amounts());
  for (const ingest::Amount& a : card.amounts) SetAmount(a, out.add_amounts());
  for (const ingest::Deadline& d : card.deadlines) {
    ev1::CardDeadline* deadline = out.add_deadlines();
    deadline->set_label(d.label);
    deadline->set_date(d.date);
    deadline->set_page(PageOf(d.page));
  }
  out.set_summary(card.summary);
  return out;
}

}  // namespace ostrel::engine::sources
