/*
 * Copies the cloud's protobuf records field by field into the engine's own messages, translating
 * enums through the engine's tables. The functions are pure: they keep no state, cannot fail, and
 * pass unset scalar fields on as their defaults.
 */
#include "engine/sources/cloud_messages.h"

#include <cstdint>

#include "cloud/cloud_storage.h"
#include "engine/api_tables.h"

namespace ostrel::engine::sources {

namespace ev1 = ostrel::engine::v1;
namespace v2 = ostrel::v2;

namespace {

// Keeps n modulo 2^32: 4294967297 becomes 1, and -1 would become 4294967295.
uint32_t Count(int64_t n) { return static_cast<uint32_t>(n); }

}  // namespace

ev1::CloudSource CloudSourceOf(const v2::CloudSource& source) {
  ev1::CloudSource out;
  // Only the source's own id gets the prefix; account_id below stays as the cloud wrote it.
  out.set_id(cloud::WithCloudPrefix(source.id()));
  out.set_name(source.name());
  out.set_provider(CloudProviderOf(source.provider()));
  out.set_state(CloudSourceStateOf(source.state()));
  out.set_account_id(source.account_id());
  out.set_web_url(source.web_url());
  out.set_failure_code(source.failure_code());
  out.set_file_count(Count(source.files()));
  out.set_counted_file_count(Count(source.counted_files()));
  out.set_indexed_file_count(Count(source.indexed_files()));
  out.set_failed_file_count(Count(source.failed_files()));
  out.set_page_count(Count(source.pages()));
  // Copied only when present, so has_estimate() on the result still tells "no estimate" from an
  // estimate of zeros.
  if (source.has_estimate()) *out.mutable_estimate() = IndexEstimateOf(source.estimate());
  out.set_paused(source.paused());
  out.set_mine(source.mine());
  out.set_owner_name(source.owner_name());
  out.set_shared(source.shared());
  return out;
}

ev1::CloudAccount CloudAccountOf(const v2::CloudAccount& account) {
  ev1::CloudAccount out;
  out.set_id(account.id());
  out.set_provider(CloudProviderOf(account.provider()));
  out.set_email(account.email());
  // Every other state, the unspecified one included, reads as not failing.
  out.set_failing(account.state() == v2::CLOUD_ACCOUNT_STATE_FAILING);
  return out;
}

ev1::CloudFolder CloudFolderOf(const v2::CloudPlace& place) {
  ev1::CloudFolder out;
  out.set_id(place.id());
  out.set_name(place.name());
  out.set_selectable(place.selectable());
  out.set_web_url(place.web_url());
  return out;
}

// Nothing is computed here. A figure added to both messages stays at its default in the engine's
// until it is copied here too.
ev1::IndexEstimate IndexEstimateOf(const v2::IndexEstimate& from) {
  ev1::IndexEstimate to;
  to.set_files(from.files());
  to.set_pages(from.pages());
  to.set_indexed_pages(from.indexed_pages());
  to.set_covered_pages(from.covered_pages());
  to.set_pages_past_capacity(from.pages_past_capacity());
  to.set_credit_pages(from.credit_pages());
  to.set_credit_units(from.credit_units());
  to.set_ocr_pages(from.ocr_pages());
  to.set_audio_minutes(from.audio_minutes());
  to.set_repeated_pages(from.repeated_pages());
  return to;
}

}  // namespace ostrel::engine::sources
