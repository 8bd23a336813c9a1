// The agent's answer as the app reads it: the Finished message with its blocks, citations
// (where each cited page lives, and for pages of this computer its path), what waits for the
// user and the documents written.
//
//   v1::Finished f = FinishedMessage(ctx, answer, locate, {});
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/types.h"
#include "base/context.h"
#include "engine/studio/studio_files.h"
#include "ostrel/engine/v1/chat_service.pb.h"

namespace ostrel::engine::chat {

// Sources of one step that become citations; rows of one scan that a block may cite.
inline constexpr size_t kMaxStepDocuments = 25;
inline constexpr size_t kMaxScanCitations = 50;

// Fills path and page count of a citation of this computer (see Locate of the chat service);
// may be empty.
using Locator = std::function<void(const base::Context& ctx, v1::Citation& citation)>;
// The path and name of a file proposed for upload; nullopt when it does not resolve.
using ResolvedFile = studio::ResolvedFile;
using FileNamer = std::function<std::optional<ResolvedFile>(const base::Context& ctx,
                                                            const std::string& file_id)>;

// WEB for the agent's kind "web", else CLOUD for an id of more than 5 characters that begins
// "cloud:", else LOCAL.
v1::SourceLocation Location(std::string_view kind, std::string_view document_id);

// The Finished message of an answer, documents whole. `namer` may be empty (no proposed file
// resolves).
v1::Finished FinishedMessage(const base::Context& ctx, const agent::Answer& answer,
                             const Locator& locate, const FileNamer& namer);

// A document as the engine API carries it, whole.
v1::Document DocumentMessage(const agent::Document& document);

// The documents cut to id, name, title and slides, as the app's stream carries them.
void CutDocuments(v1::Finished& finished);

// The citations of a step's sources: of the first 25 sources, one citation per page number.
google::protobuf::RepeatedPtrField<v1::Citation> StepSources(
    const base::Context& ctx, const std::vector<agent::EventSource>& sources,
    const Locator& locate);

// Whether the answer waits for the user: a pending call, choices, a form, a review or an upload.
bool Waits(const agent::Answer& answer);

}  // namespace ostrel::engine::chat
