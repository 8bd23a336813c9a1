// How the source tools show sources and a folder's estimate to the model.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "ostrel/engine/v1/sources_service.pb.h"

namespace ostrel::manage {

struct SourceView {
  std::string id;
  std::string path;
  uint32_t files = 0;
  uint32_t pages = 0;
  uint32_t pages_without_text = 0;
  uint32_t failed_files = 0;
  uint32_t files_waiting = 0;
  uint32_t files_no_storage = 0;
  bool scanning = false;
  bool waits_for_estimate = false;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("source_id", &SourceView::id), json::Field("path", &SourceView::path),
        json::Field("files", &SourceView::files), json::Field("pages", &SourceView::pages),
        json::Field("pages_not_read_yet", &SourceView::pages_without_text, json::kOmitEmpty),
        json::Field("failed_files", &SourceView::failed_files, json::kOmitEmpty),
        json::Field("files_waiting_for_pages_or_credits", &SourceView::files_waiting,
                    json::kOmitEmpty),
        json::Field("files_waiting_for_storage", &SourceView::files_no_storage, json::kOmitEmpty),
        json::Field("scanning", &SourceView::scanning, json::kOmitEmpty),
        json::Field("waits_for_the_user_to_accept_its_estimate", &SourceView::waits_for_estimate,
                    json::kOmitEmpty));
  }
};

struct CloudSourceView {
  std::string id;
  std::string name;
  std::string provider;
  std::string state;
  uint32_t files = 0;
  uint32_t pages = 0;
  bool paused = false;
  bool mine = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("source_id", &CloudSourceView::id),
                        json::Field("name", &CloudSourceView::name),
                        json::Field("provider", &CloudSourceView::provider),
                        json::Field("state", &CloudSourceView::state),
                        json::Field("files", &CloudSourceView::files),
                        json::Field("pages", &CloudSourceView::pages),
                        json::Field("paused", &CloudSourceView::paused, json::kOmitEmpty),
                        json::Field("mine", &CloudSourceView::mine));
  }
};

SourceView ViewSource(const engine::v1::Source& s);
CloudSourceView ViewCloudSource(const engine::v1::CloudSource& s);

// The seven figures of a folder's estimate the person sees before adding it.
std::map<std::string, int64_t> EstimateView(const engine::v1::IndexEstimate& e);

// An enum value's name without its prefix, in lower case; a value without a name is its number.
std::string EnumName(std::string_view name, std::string_view prefix);

// A "~/" path in the home folder, any other cleaned; InvalidArgument "give the folder's
// absolute path" when the home folder cannot be found.
base::Result<std::string> HomePath(std::string_view path);

}  // namespace ostrel::manage
