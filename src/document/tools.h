// The document tools of a turn: create_document makes a document (or a new version of one)
// from Markdown and proves it renders; read_document gives a document of the conversation back
// to the model. Both are deferred: the model finds them through the tool search. A made
// document travels in the tool result's document; the toolset keeps it so that a later call of
// the same turn can read it or version it.
//
//   agent::Toolset ts = document::Toolset({.pictures = attached, .documents = stored});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "json/json.h"

namespace ostrel::document {

inline constexpr int64_t kMaxMarkdownBytes = 65536;
inline constexpr size_t kMaxPictures = 20;
inline constexpr int64_t kMaxPicturesBytes = 512000;
inline constexpr int64_t kMaxPictureBytes = 20971520;

struct ToolsetOptions {
  std::vector<std::string> pictures;       // paths of the pictures attached in the conversation
  std::vector<agent::Document> documents;  // the conversation's documents, oldest first
  std::shared_ptr<base::Clock> now;        // none: the real clock
};

// The tools are built once and shared by every turn; the turn's documents and pictures reach
// them through the context the toolset's `bind` makes.
agent::Toolset Toolset(ToolsetOptions options);

// A document tool called with no turn's documents in its context.
inline constexpr base::ErrorKind kErrNoTurn{"document tool called outside a turn"};

// The arguments of both tools.
struct DocumentArguments {
  std::string name;
  std::string title;
  std::string markdown;
  bool slides = false;
  std::string accent;
  std::string logo;
  std::string version_of;
  std::string document_id;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &DocumentArguments::name),
                        json::Field("title", &DocumentArguments::title),
                        json::Field("markdown", &DocumentArguments::markdown),
                        json::Field("slides", &DocumentArguments::slides),
                        json::Field("accent", &DocumentArguments::accent),
                        json::Field("logo", &DocumentArguments::logo),
                        json::Field("version_of", &DocumentArguments::version_of),
                        json::Field("document_id", &DocumentArguments::document_id));
  }
};

// The documents of one turn and the pictures they may show.
class DocumentTools {
 public:
  explicit DocumentTools(ToolsetOptions options);

  // create_document of decoded arguments: the made document, or a refusal.
  base::Result<agent::Document> Create(const base::Context& ctx, const DocumentArguments& args);
  // The stored bytes of an attached picture at a path as the model wrote it, or a bad_image
  // refusal.
  base::Result<std::string> LoadPicture(const base::Context& ctx, std::string_view path) const;

  const std::vector<std::string>& pictures() const { return pictures_; }
  const std::vector<agent::Document>& documents() const { return documents_; }
  const agent::Document* Find(std::string_view id) const;

 private:
  std::vector<std::string> pictures_;  // clean absolute paths
  std::vector<agent::Document> documents_;
  std::shared_ptr<base::Clock> clock_;
};

// Go-style lexical cleaning of a slash-separated path: repeated separators, "." and ".."
// elements resolved, no trailing separator ("" becomes ".").
std::string CleanPath(std::string_view path);

}  // namespace ostrel::document
