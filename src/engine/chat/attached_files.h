// The tool over the files attached to a conversation: read_file_pages reads their pages from
// the organization's index, where each sent file was read when its question came.
//
//   if (auto tools = chat::FilesToolset(index, files, turn_id, vision)) sets.push_back(*tools);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.h"
#include "conversationfile/conversationfile.h"
#include "engine/conversation_files.h"
#include "index/index.h"

namespace ostrel::engine::chat {

// The conversation's pages out of the index: only the attached files, within their pages.
class FileReader : public conversationfile::Reader {
 public:
  FileReader(std::shared_ptr<index::Index> index, std::vector<AttachedFile> files)
      : index_(std::move(index)), files_(std::move(files)) {}

  base::Result<std::vector<conversationfile::Page>> ReadPages(
      const base::Context& ctx, std::string_view file_id, const std::vector<int32_t>& page_indices,
      bool images) override;

 private:
  const std::shared_ptr<index::Index> index_;
  const std::vector<AttachedFile> files_;
};

// None without an index or without files. Each file once, as first attached; the files of
// this turn are the ones sent with its question.
std::optional<agent::Toolset> FilesToolset(std::shared_ptr<index::Index> index,
                                           const std::vector<AttachedFile>& files,
                                           const std::string& turn_id, bool vision);

}  // namespace ostrel::engine::chat
