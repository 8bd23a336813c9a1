/*
 * Takes the tag from the RPC error's own message, so phrases added by wraps cannot hide it.
 */
#include "base/failure_tag.h"

#include <re2/re2.h>

namespace ostrel::base {

std::string FailureTag(const Error& err) {
  static const RE2* re = new RE2("^([a-z]+(?:_[a-z]+)+)(?::|$)");
  if (err.FindRpc() == nullptr) return "";
  std::string tag;
  if (RE2::PartialMatch(err.rpc_message(), *re, &tag)) return tag;
  return "";
}

}  // namespace ostrel::base
