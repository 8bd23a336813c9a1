// The Studio tools that read the files of one dataset: list_dataset_files, get_dataset_file
// (with its annotations, its text extraction and the image itself) and read_document_page, and
// the lookups of one file and its annotations.
//
//   auto asset = LookUpFile(ctx, *toolset, dataset_id, file_id);  // ErrOutside() for another's
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/message.h"
#include "ostrel/v1/annotation.pb.h"
#include "ostrel/v1/asset.pb.h"
#include "studio/toolset.h"

namespace ostrel::studio {

// The most annotations read of one file (the last page is kept whole).
inline constexpr int kAnnotationLimit = 1000;
// The largest image handed to the model, in bytes.
inline constexpr size_t kMaxImageBytes = 20 * 1024 * 1024;
// The most code points of a page's text that one read_document_page call gives.
inline constexpr int64_t kPageTextLimit = 16000;

// The file, refused with ErrOutside() when it belongs to another dataset.
base::Result<v1::Asset> LookUpFile(const base::Context& ctx, const ToolsetRecord& toolset,
                                   const std::string& dataset_id, const std::string& file_id);
// The file's annotations, up to about kAnnotationLimit, in the cloud's order.
base::Result<std::vector<v1::Annotation>> LookUpAnnotations(const base::Context& ctx,
                                                            const ToolsetRecord& toolset,
                                                            const std::string& file_id);

// An image for the model with the size stored with the file, or only a note saying why not.
struct ImageRead {
  std::optional<llm::Image> image;
  int32_t width = 0;
  int32_t height = 0;
  std::string note;
};

// Downloads the file's image from the cloud's own address, at most kMaxImageBytes; its media
// type is sniffed from the bytes. A download that fails is told only in the note.
ImageRead ViewImage(const base::Context& ctx, const ToolsetRecord& toolset, const v1::Asset& file);

// A slice of a page's text in code points, each invalid byte one U+FFFD.
struct PageSlice {
  std::string text;
  int64_t next_offset = 0;
  bool has_more = false;
};

// From `offset`, at most kPageTextLimit code points; an offset past the end is refused.
base::Result<PageSlice> SlicePage(std::string_view markdown, int64_t offset);

StudioTool MakeListDatasetFiles();
StudioTool MakeGetDatasetFile();
StudioTool MakeReadDocumentPage();

}  // namespace ostrel::studio
