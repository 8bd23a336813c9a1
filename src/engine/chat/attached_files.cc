/*
 * Lets the agent read pages of the files attached to a conversation out of the index. FilesToolset
 * lists the files and hands them to a FileReader, whose ReadPages refuses ids that are not
 * attached and pages outside the file. An unknown file, a page out of range and a file the index
 * lost all give the same "unavailable" error; other index errors are passed on unchanged.
 */
#include "engine/chat/attached_files.h"

#include <algorithm>
#include <set>

#include "index/errors.h"

namespace ostrel::engine::chat {

namespace {

base::Error Unavailable() { return base::Error(conversationfile::kErrPagesUnavailable); }

}  // namespace

base::Result<std::vector<conversationfile::Page>> FileReader::ReadPages(
    const base::Context& ctx, std::string_view file_id, const std::vector<int32_t>& page_indices,
    bool images) {
  auto attached = std::find_if(files_.begin(), files_.end(),
                               [&](const AttachedFile& f) { return f.id == file_id; });
  if (attached == files_.end()) return base::Fail(Unavailable());
  for (int32_t page : page_indices) {
    // Indices count from 0: a file of 3 pages takes 0 to 2. One bad index fails the whole call
    // before the index is asked.
    if (page < 0 || page >= attached->page_count) return base::Fail(Unavailable());
  }
  // The index may have forgotten the file since it was attached.
  auto file = index_->GetFile(ctx, file_id);
  if (!file) {
    if (file.error().Is(index::kErrNotFound)) return base::Fail(Unavailable());
    return base::Fail(std::move(file.error()));
  }
  auto texts = index_->PageTexts(ctx, file_id, page_indices);
  if (!texts) {
    if (texts.error().Is(index::kErrNotFound)) return base::Fail(Unavailable());
    return base::Fail(std::move(texts.error()));
  }
  std::vector<conversationfile::Page> pages;
  for (size_t i = 0; i < page_indices.size(); ++i) {
    conversationfile::Page& p = pages.emplace_back();
    p.source.citation = {std::string(file_id), page_indices[i]};
    p.source.kind = "file";
    p.source.document_name = attached->name;
    // Texts are matched to pages by position, so PageTexts has to return one text per asked page,
    // in the same order.
    p.source.markdown = (*texts)[i];
    p.source.page_count = static_cast<int32_t>(attached->page_count);
    // A page without text counts as unread only if the index recorded pages without text in this
    // file; otherwise it is taken as blank.
    p.unread = p.source.markdown.empty() && file->pages_without_text > 0;
    if (!images) continue;
    auto figures = index_->PageFigures(ctx, file_id, page_indices[i]);
    if (!figures) return base::Fail(std::move(figures.error()));
    for (index::PageFigure& f : *figures) {
      if (f.id != "image") continue;
      p.image = llm::Image{std::move(f.media_type), std::move(f.data)};
      break;
    }
  }
  return pages;
}

std::optional<agent::Toolset> FilesToolset(std::shared_ptr<index::Index> index,
                                           const std::vector<AttachedFile>& files,
                                           const std::string& turn_id, bool vision) {
  if (!index || files.empty()) return std::nullopt;
  conversationfile::ToolsetOptions options{.vision = vision};
  std::set<std::string> listed, sent;
  for (const AttachedFile& f : files) {
    if (listed.insert(f.id).second) {
      options.files.push_back({f.id, f.name, static_cast<int32_t>(f.page_count)});
    }
    // A file first attached in an earlier turn and sent again now is listed once, under its first
    // name, and still counts as sent with this question.
    if (f.turn_id == turn_id && sent.insert(f.id).second) options.sent.push_back(f.id);
  }
  return conversationfile::Toolset(std::make_shared<FileReader>(std::move(index), files), options);
}

}  // namespace ostrel::engine::chat
