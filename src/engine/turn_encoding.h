// How a turn's result and steps are kept in the columns `finished` and `steps` of `turns`, and
// travel inside synced turn records.
//
// `finished`: the canonical protobuf JSON of Finished (lower camel case names, empty fields left
// out) without `answer` and `failed`, which have columns of their own; "{}" for an unanswered
// turn. `steps`: a JSON array, one object per step with the keys "number", "stage", "detail",
// "result", "failed", "failure_code" and "sources" in that order (the last five only when not
// empty), each source a Citation's own canonical JSON object; HTML-sensitive characters escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrel/engine/v1/chat_service.pb.h"

namespace ostrel::engine {

// The stored form of a turn's result: `finished` with answer and failed cleared.
base::Result<std::string> StoredFinished(const ostrel::engine::v1::Finished& finished);

// Reads a stored result, ignoring unknown fields; malformed JSON fails.
base::Result<ostrel::engine::v1::Finished> ReadStoredFinished(std::string_view text);

// The steps column; no steps give "[]". The done flag is not kept.
base::Result<std::string> EncodeSteps(const std::vector<ostrel::engine::v1::Step>& steps);
template <typename Steps>
base::Result<std::string> EncodeSteps(const Steps& steps) {
  return EncodeSteps(std::vector<ostrel::engine::v1::Step>(steps.begin(), steps.end()));
}

// Reads the steps column leniently as to keys (unknown ones ignored, missing ones empty); every
// step reads back done. Anything but an array of such objects fails.
base::Result<std::vector<ostrel::engine::v1::Step>> DecodeSteps(std::string_view text);
// The same, appending to `steps` (left partly filled on failure).
base::Status DecodeSteps(std::string_view text,
                         google::protobuf::RepeatedPtrField<ostrel::engine::v1::Step>* steps);

}  // namespace ostrel::engine
