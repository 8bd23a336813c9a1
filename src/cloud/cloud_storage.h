// How the engine reads the cloud-storage services (CloudSearchService, CloudSourceService):
// identifiers carry the prefix "cloud:" inside the engine and go without it to the cloud;
// providers, skipped parts of a search and file days as the engine shows them.
//
//   request.set_source_id(cloud::WithoutCloudPrefix(id));
//   hit.id = cloud::WithCloudPrefix(found.document_id());
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <string>
#include <string_view>

namespace ostrel::cloud {

inline constexpr std::string_view kCloudPrefix = "cloud:";

// The id as the engine shows it: "cloud:" + id.
std::string WithCloudPrefix(std::string_view id);
// The id as the cloud knows it: the prefix removed when it is there.
std::string WithoutCloudPrefix(std::string_view id);

// "google" (1), "microsoft" (2), empty for any other provider number.
std::string ProviderName(int provider);

// A skipped part of a search as the engine reports it for the location "Cloud storage":
// "timeout" when the reason ends with "timeout", else "failed".
std::string SkippedAs(std::string_view reason);

// The UTC calendar day (YYYY-MM-DD) of a time; an absent time is the Unix epoch, 1970-01-01.
std::string UtcDay(const google::protobuf::Timestamp& t);

}  // namespace ostrel::cloud
