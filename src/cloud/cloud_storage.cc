/*
 * Translates between the engine's and the cloud's forms of ids, and turns provider numbers, skip
 * reasons and timestamps into the short texts the engine shows; no function here keeps state.
 */
#include "cloud/cloud_storage.h"

#include <chrono>
#include <cstdio>

#include "ostrel/v2/cloud_source_service.pb.h"

namespace ostrel::cloud {

std::string WithCloudPrefix(std::string_view id) {
  return std::string(kCloudPrefix) + std::string(id);
}

std::string WithoutCloudPrefix(std::string_view id) {
  // Removes one prefix at most: "cloud:cloud:a" becomes "cloud:a".
  if (id.starts_with(kCloudPrefix)) id.remove_prefix(kCloudPrefix.size());
  return std::string(id);
}

std::string ProviderName(int provider) {
  switch (provider) {
    case v2::CLOUD_PROVIDER_GOOGLE:
      return "google";
    case v2::CLOUD_PROVIDER_MICROSOFT:
      return "microsoft";
    default:
      return "";
  }
}

std::string SkippedAs(std::string_view reason) {
  return reason.ends_with("timeout") ? "timeout" : "failed";
}

std::string UtcDay(const google::protobuf::Timestamp& t) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so a time before 1970 keeps its own day: -1 second gives
  // 1969-12-31.
  sys_days day = floor<days>(sys_seconds(seconds(t.seconds())));
  year_month_day ymd(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

}  // namespace ostrel::cloud
