/*
 * Reads single fields and small messages into answers that callers share: enum comparisons for
 * sharing and sign-in, decimal text for credits and saturating milliseconds for times. The
 * functions keep no state, and PermissionInForce asks ChosenByPerson, so both agree on what counts
 * as a choice.
 */
#include "cloud/readings.h"

#include <limits>

#include "ostrel/v1/billing.pb.h"

namespace ostrel::cloud {

bool SharedWithOrganization(v1::OrganizationAccess access) {
  return access == v1::ORGANIZATION_ACCESS_VIEW || access == v1::ORGANIZATION_ACCESS_EDIT;
}

bool OwnItem(v1::AccessLevel access) { return access == v1::ACCESS_LEVEL_OWNER; }

bool NeedsSignIn(v1::ConnectorAuthentication authentication) {
  return authentication != v1::CONNECTOR_AUTHENTICATION_NONE;
}

v1::ConnectorToolPermission PermissionInForce(const v1::ConnectorTool& tool) {
  return ChosenByPerson(tool) ? tool.permission() : tool.default_permission();
}

bool ChosenByPerson(const v1::ConnectorTool& tool) {
  return tool.permission() != v1::CONNECTOR_TOOL_PERMISSION_UNSPECIFIED;
}

std::string CreditsText(int64_t units) {
  constexpr int64_t kScale = v1::CREDIT_SCALE_UNITS_PER_CREDIT;
  // Whole and tenths apart, so no floating point rounds the figure.
  bool negative = units < 0;
  // Subtracting in unsigned arithmetic keeps the smallest int64_t defined: its magnitude, 2^63,
  // does not fit the signed type.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / kScale);
  // A scale of ten leaves a remainder of one digit, so no zero padding is needed: -15 gives 1 and
  // 5, hence "-1.5".
  if (uint64_t tenths = magnitude % kScale; tenths != 0) text += "." + std::to_string(tenths);
  return text;
}

int64_t UnixMillis(const google::protobuf::Timestamp& t) {
  // A time far outside the valid range saturates instead of overflowing.
  int64_t ms = 0;
  if (__builtin_mul_overflow(t.seconds(), int64_t{1000}, &ms)) {
    return t.seconds() < 0 ? std::numeric_limits<int64_t>::min()
                           : std::numeric_limits<int64_t>::max();
  }
  int64_t out = 0;
  if (__builtin_add_overflow(ms, int64_t{t.nanos() / 1'000'000}, &out)) {
    return std::numeric_limits<int64_t>::max();
  }
  return out;
}

}  // namespace ostrel::cloud
