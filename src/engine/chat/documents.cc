/*
 * Builds a conversation's document tools from its stored documents and attached pictures.
 * DocumentToolsets reads both and passes them to the writer; if either read fails, it logs that
 * and goes on with an empty list, so the tools are still offered.
 */
#include "engine/chat/documents.h"

#include <filesystem>
#include <set>

#include "base/log.h"
#include "engine/conversation_files.h"
#include "engine/conversations.h"

namespace ostrel::engine::chat {

namespace {

// Judges by the extension alone, in any case: "photo.JPG" counts, "photo.gif" doesn't. The cast to
// unsigned char matters because tolower is undefined for negative values.
bool IsPicture(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

}  // namespace

base::Result<std::vector<std::string>> AttachedPictures(const base::Context& ctx, Store& store,
                                                        const Owner& owner,
                                                        const std::string& conversation_id) {
  auto files = ConversationFiles(ctx, store, owner, conversation_id);
  if (!files) return base::Fail(std::move(files.error()));
  std::vector<std::string> pictures;
  std::set<std::string> seen;
  // The set drops repeated paths while the vector keeps first-seen order: a.png, b.txt, a.png
  // gives just a.png.
  for (const AttachedFile& f : *files) {
    if (IsPicture(f.path) && seen.insert(f.path).second) pictures.push_back(f.path);
  }
  return pictures;
}

agent::Toolset DocumentToolsets(const base::Context& ctx, Store& store, const Owner& owner,
                                const std::string& conversation_id, DocumentWriter& writer) {
  auto documents = ConversationDocuments(ctx, store, owner, conversation_id);
  if (!documents) {
    base::LogWarn("document tools without the conversation's documents",
                  {{"error", documents.error().Message()}});
    // Replaces the error with a value, which the dereference at the end relies on.
    documents = std::vector<agent::Document>();
  }
  auto pictures = AttachedPictures(ctx, store, owner, conversation_id);
  if (!pictures) {
    base::LogWarn("document tools without attached pictures",
                  {{"error", pictures.error().Message()}});
    pictures = std::vector<std::string>();
  }
  return writer.Toolset(std::move(*pictures), std::move(*documents), base::Clock::Real());
}

}  // namespace ostrel::engine::chat
