/*
 * Turns the engine's source and estimate messages into the plain structs and the map that the
 * source tools write as JSON. The functions keep no state, and cloud source enums pass through
 * EnumName so that the model reads short words.
 */
#include "manage/source_views.h"

#include <algorithm>

namespace ostrel::manage {

namespace v1 = engine::v1;

SourceView ViewSource(const v1::Source& s) {
  return {.id = s.id(),
          .path = s.path(),
          .files = s.file_count(),
          .pages = s.page_count(),
          .pages_without_text = s.pages_without_text(),
          .failed_files = s.failed_file_count(),
          .files_waiting = s.files_past_capacity(),
          .files_no_storage = s.files_without_storage(),
          .scanning = s.scanning(),
          .waits_for_estimate = s.estimated()};
}

CloudSourceView ViewCloudSource(const v1::CloudSource& s) {
  // Protobuf gives an empty name for a value this build does not know. Its number is used instead,
  // so 9 would become "9", which EnumName leaves as it is.
  std::string provider = v1::CloudProvider_Name(s.provider());
  if (provider.empty()) provider = std::to_string(static_cast<int>(s.provider()));
  std::string state = v1::CloudSourceState_Name(s.state());
  if (state.empty()) state = std::to_string(static_cast<int>(s.state()));
  return {.id = s.id(),
          .name = s.name(),
          .provider = EnumName(provider, "CLOUD_PROVIDER_"),
          .state = EnumName(state, "CLOUD_SOURCE_STATE_"),
          .files = s.file_count(),
          .pages = s.page_count(),
          .paused = s.paused(),
          .mine = s.mine()};
}

std::map<std::string, int64_t> EstimateView(const v1::IndexEstimate& e) {
  return {{"files", e.files()},
          {"pages", e.pages()},
          {"pages_already_in_index", e.indexed_pages()},
          {"pages_repeated_in_source", e.repeated_pages()},
          {"pages_in_month_pages", e.covered_pages()},
          {"pages_paid_with_credits", e.credit_pages()},
          {"pages_waiting_for_credits", e.pages_past_capacity()}};
}

// With the prefix "PRE_", "PRE_TWO_WORDS" becomes "two_words". A name without the prefix is only
// put in lower case.
std::string EnumName(std::string_view name, std::string_view prefix) {
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  std::string out(name);
  // Taking unsigned char keeps tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace ostrel::manage
