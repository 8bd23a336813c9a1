#include "agent/types.h"

#include <array>

namespace ostrel::agent {

namespace {

constexpr std::array<const base::ErrorKind*, 7> kCodes = {
    &kCodeInferenceFailed, &kCodeToolFailed,      &kCodeInvalidCompletion,    &kCodeEmptyAnswer,
    &kCodeAnswerTooLong,   &kCodeInvalidToolCall, &kCodeRetrievalAfterFinish,
};

bool IsCode(const base::ErrorKind* kind) {
  for (const base::ErrorKind* k : kCodes) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace

base::Error AgentError(const base::ErrorKind& code, base::Error cause) {
  std::string text = cause.Message();
  return base::Error::Caused(code, std::move(text), std::move(cause));
}

std::string_view AgentErrorCode(const base::Error& error) {
  if (IsCode(error.kind())) return error.kind()->name();
  if (const base::Error* cause = error.cause()) {
    if (std::string_view code = AgentErrorCode(*cause); !code.empty()) return code;
  }
  for (const base::Error& e : error.joined()) {
    if (std::string_view code = AgentErrorCode(e); !code.empty()) return code;
  }
  return {};
}

}  // namespace ostrel::agent
