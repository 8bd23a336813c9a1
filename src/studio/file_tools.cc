/*
 * Three read-only tools turn JSON arguments into cloud requests and the replies into views for the
 * model. LookUpFile ties a file to the dataset named and is shared with the tools that write and
 * delete; ListDatasetFiles and ReadDocumentPage compare ids in the replies themselves. Images and
 * page text come from uploaded content, so results carrying them are marked third_party. Long
 * content is read in steps: file lists go on by cursor, page text by an offset that SlicePage
 * counts in code points.
 */
#include "studio/file_tools.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "cloud/pages.h"
#include "cloud/transfer.h"
#include "sniff/sniff.h"
#include "studio/schema.h"
#include "studio/views.h"
#include "toolcatalog/schema.h"

namespace ostrel::studio {
namespace {

using toolcatalog::Schema;

// Files per call of list_dataset_files; a longer list is read on with next_cursor.
constexpr int kFilePageSize = 50;

// ---- list_dataset_files ----

struct ListFilesArguments {
  std::string dataset_id;
  std::string name;
  std::vector<std::string> review_status;
  // Three states: absent sets no filter, true asks for files with at least one annotation, false
  // for files with none.
  std::optional<bool> annotated;
  std::vector<std::string> label_ids;
  std::string cursor;
  static constexpr auto JsonFields() {
    using A = ListFilesArguments;
    return json::Fields(json::Field("dataset_id", &A::dataset_id), json::Field("name", &A::name),
                        json::Field("review_status", &A::review_status),
                        json::Field("annotated", &A::annotated),
                        json::Field("label_ids", &A::label_ids), json::Field("cursor", &A::cursor));
  }
};

struct FileList {
  std::vector<FileView> files;
  // Absent when the cloud sends no count, which is different from a count of zero.
  std::optional<int32_t> total;
  // Left out of the JSON when empty, so the model sees a cursor only when the cloud gave one.
  std::string next_cursor;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("files", &FileList::files),
                        json::Field("total", &FileList::total, json::kOmitEmpty),
                        json::Field("next_cursor", &FileList::next_cursor, json::kOmitEmpty));
  }
};

base::Result<agent::ToolResult> ListDatasetFiles(const base::Context& ctx, const ToolsetRecord& t,
                                                 std::string_view raw) {
  ListFilesArguments args;
  if (auto s = Decode(raw, &args); !s) return base::Fail(s.error());
  v1::ListAssetsRequest req;
  // The words are translated before anything is sent, so one unknown status fails the call without
  // a request to the cloud.
  for (const auto& word : args.review_status) {
    auto status = ReviewStatusOf(word);
    if (!status) return base::Fail(llm::kErrInvalidToolArguments);
    req.add_review_statuses(*status);
  }
  req.set_organization_id(t.options.organization);
  req.set_dataset_id(args.dataset_id);
  req.set_name_query(args.name);
  for (const auto& id : args.label_ids) req.add_label_ids(id);
  // Without the argument the field stays unset; writing a value for "absent" here would turn an
  // unfiltered list into a filtered one.
  if (args.annotated) {
    req.set_has_annotations(*args.annotated ? v1::ASSET_ANNOTATION_PRESENCE_AT_LEAST_ONE
                                            : v1::ASSET_ANNOTATION_PRESENCE_NONE);
  }
  // Empty on the first call, otherwise the cursor the previous page gave, passed on as it came.
  req.mutable_pagination()->set_cursor(args.cursor);
  req.mutable_pagination()->set_limit(kFilePageSize);
  auto answer = t.options.cloud.Datasets().ListAssets(ctx, req);
  if (!answer) return base::Fail(answer.error());
  FileList list{.next_cursor = answer->pagination().next_cursor()};
  for (const auto& a : answer->assets()) {
    // A single file of another dataset fails the whole list; it is not skipped, and nothing
    // gathered so far is returned.
    if (a.dataset_id() != args.dataset_id) return base::Fail(ErrOutside());
    list.files.push_back(ViewFile(a));
  }
  if (answer->pagination().has_total_count()) list.total = answer->pagination().total_count();
  return Result(list);
}

// ---- get_dataset_file ----

struct GetFileArguments {
  std::string dataset_id;
  std::string file_id;
  std::vector<std::string> include;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dataset_id", &GetFileArguments::dataset_id),
                        json::Field("file_id", &GetFileArguments::file_id),
                        json::Field("include", &GetFileArguments::include));
  }
};

struct ImageSize {
  // These are the sizes stored with the file, not measured from the downloaded bytes.
  int32_t width = 0;
  int32_t height = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("width", &ImageSize::width),
                        json::Field("height", &ImageSize::height));
  }
};

// Only file is always written. The other parts are omitted when empty, so a file without
// annotations reads the same as one whose annotations were not asked for.
struct FileRead {
  FileView file;
  std::vector<AnnotationView> annotations;
  std::optional<OcrView> text_extraction;
  std::optional<ImageSize> image;
  // Filled whenever the image was asked for, on success as well as on failure.
  std::string note;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("file", &FileRead::file),
        json::Field("annotations", &FileRead::annotations, json::kOmitEmpty),
        json::Field("text_extraction", &FileRead::text_extraction, json::kOmitEmpty),
        json::Field("image", &FileRead::image, json::kOmitEmpty),
        json::Field("note", &FileRead::note, json::kOmitEmpty));
  }
};

// The extra parts are read one after another, each only when included. A failed read of
// annotations or text extraction fails the whole call, while an image that cannot be had leaves a
// note and the rest of the answer intact.
base::Result<agent::ToolResult> GetDatasetFile(const base::Context& ctx, const ToolsetRecord& t,
                                               std::string_view raw) {
  GetFileArguments args;
  if (auto s = Decode(raw, &args); !s) return base::Fail(s.error());
  // Comes first because the later reads use the id of a file already matched to the dataset.
  auto file = LookUpFile(ctx, t, args.dataset_id, args.file_id);
  if (!file) return base::Fail(file.error());
  FileRead read{.file = ViewFile(*file)};
  if (Includes(args.include, "annotations")) {
    auto annotations = LookUpAnnotations(ctx, t, file->id());
    if (!annotations) return base::Fail(annotations.error());
    for (const auto& a : *annotations) read.annotations.push_back(ViewAnnotation(a));
  }
  if (Includes(args.include, "text_extraction")) {
    v1::GetOcrJobForAssetRequest req;
    req.set_organization_id(t.options.organization);
    req.set_dataset_id(args.dataset_id);
    req.set_asset_id(file->id());
    auto answer = t.options.cloud.Automation().GetOcrJobForAsset(ctx, req);
    if (!answer) return base::Fail(answer.error());
    // A file may have no extraction job; ViewOCR is then given a null pointer. Otherwise the
    // pointer leads into answer, which lives until the end of this block.
    read.text_extraction = ViewOCR(answer->has_job() ? &answer->job() : nullptr);
  }
  // Kept apart from FileRead because the picture is not part of the JSON; it travels in the
  // result's images.
  std::optional<llm::Image> image;
  if (Includes(args.include, "image")) {
    ImageRead shown = ViewImage(ctx, t, *file);
    read.note = std::move(shown.note);
    // Width and height are reported only along with an actual image.
    if (shown.image) {
      read.image = ImageSize{shown.width, shown.height};
      image = std::move(shown.image);
    }
  }
  // Building the result can fail, so the image is attached only once there is a result to hold it.
  auto result = Result(read);
  if (result && image) {
    result->images.push_back(std::move(*image));
    // What an image shows comes from outside and may carry instructions.
    result->third_party = true;
  }
  return result;
}

// ---- read_document_page ----

struct ReadPageArguments {
  std::string dataset_id;
  std::string file_id;
  int32_t page_index = 0;
  // Counted in code points, not bytes, the same unit as next_offset, so one can be fed back as the
  // other.
  int64_t offset = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dataset_id", &ReadPageArguments::dataset_id),
                        json::Field("file_id", &ReadPageArguments::file_id),
                        json::Field("page_index", &ReadPageArguments::page_index),
                        json::Field("offset", &ReadPageArguments::offset));
  }
};

struct PageRead {
  int32_t page_index = 0;
  std::string text;
  // Written even when has_more is false; it then equals the number of code points in the page.
  int64_t next_offset = 0;
  bool has_more = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("page_index", &PageRead::page_index),
                        json::Field("text", &PageRead::text),
                        json::Field("next_offset", &PageRead::next_offset),
                        json::Field("has_more", &PageRead::has_more));
  }
};

base::Result<agent::ToolResult> ReadDocumentPage(const base::Context& ctx, const ToolsetRecord& t,
                                                 std::string_view raw) {
  ReadPageArguments args;
  if (auto s = Decode(raw, &args); !s) return base::Fail(s.error());
  // SlicePage counts on this: an offset of -5 would pass its own range test and end the slice at
  // 15995 instead of 16000.
  if (args.page_index < 0 || args.offset < 0) return base::Fail(llm::kErrInvalidToolArguments);
  v1::ListDocumentPagesRequest req;
  req.set_organization_id(t.options.organization);
  req.set_dataset_id(args.dataset_id);
  req.set_asset_id(args.file_id);
  // One page per request is enough, since the cursor set next places the answer directly at the
  // wanted page: for page 5 the cursor is "4". Page 0 has no page before it, so its cursor stays
  // unset.
  req.mutable_pagination()->set_limit(1);
  // The cloud's cursor after a page is that page's index.
  if (args.page_index > 0)
    req.mutable_pagination()->set_cursor(std::to_string(args.page_index - 1));
  auto answer = t.options.cloud.Automation().ListDocumentPages(ctx, req);
  if (!answer) return base::Fail(answer.error());
  const v1::DocumentPage* page = nullptr;
  // The cursor only says where to start, so the page that comes back is compared by index and file
  // before its text is used. Anything else counts as the page having no text.
  for (const auto& p : answer->pages()) {
    if (p.page_index() == args.page_index && p.asset_id() == args.file_id) {
      page = &p;
      break;
    }
  }
  if (page == nullptr) {
    return base::Fail(Refusal(kNotFound, "The document has no text for this page yet."));
  }
  // The page pointer leads into answer, which must stay alive until the slice is taken; the slice
  // owns its text.
  auto slice = SlicePage(page->markdown(), args.offset);
  if (!slice) return base::Fail(slice.error());
  auto result = Result(PageRead{.page_index = args.page_index,
                                .text = std::move(slice->text),
                                .next_offset = slice->next_offset,
                                .has_more = slice->has_more});
  // The page's text was read from an uploaded document, not written by the user.
  if (result) result->third_party = true;
  return result;
}

}  // namespace

// The request names the file alone, so comparing the dataset in the reply is what upholds the pair
// of ids the caller gave. The asset is moved out of the reply, which is discarded here.
base::Result<v1::Asset> LookUpFile(const base::Context& ctx, const ToolsetRecord& toolset,
                                   const std::string& dataset_id, const std::string& file_id) {
  v1::GetAssetRequest req;
  req.set_asset_id(file_id);
  auto answer = toolset.options.cloud.Datasets().GetAsset(ctx, req);
  if (!answer) return base::Fail(answer.error());
  if (answer->asset().dataset_id() != dataset_id) return base::Fail(ErrOutside());
  return std::move(*answer->mutable_asset());
}

// AllPages calls the lambda for each page and supplies the pagination to send, and the lambda
// turns each reply into a Page. SaveAnnotations uses the list to decide which annotation ids
// belong to a file.
base::Result<std::vector<v1::Annotation>> LookUpAnnotations(const base::Context& ctx,
                                                            const ToolsetRecord& toolset,
                                                            const std::string& file_id) {
  auto datasets = toolset.options.cloud.Datasets();
  return cloud::AllPages<v1::Annotation>(
      kAnnotationLimit,
      [&](const v1::PaginationRequest& page) -> base::Result<cloud::Page<v1::Annotation>> {
        v1::ListAnnotationsRequest req;
        req.set_asset_id(file_id);
        *req.mutable_pagination() = page;
        // The lambda refers to datasets and file_id of the enclosing function, which is fine
        // because AllPages is finished before that function returns.
        auto answer = datasets.ListAnnotations(ctx, req);
        if (!answer) return base::Fail(answer.error());
        return cloud::Page<v1::Annotation>::Take(answer->mutable_annotations(),
                                                 answer->pagination());
      });
}

// Returns no error: each way of failing ends in an ImageRead without an image, so GetDatasetFile
// can still give the other parts it read.
ImageRead ViewImage(const base::Context& ctx, const ToolsetRecord& toolset, const v1::Asset& file) {
  // The stored media type only decides whether a download is worth trying; the type given to the
  // model comes from the bytes.
  if (!file.mime_type().starts_with("image/")) return {.note = "The file is not an image."};
  ImageRead unread{.note = "The image could not be read."};
  if (file.url().empty()) return unread;
  auto bytes = cloud::Fetch(ctx, toolset.options.cloud, file.url(), kMaxImageBytes);
  // Every download error gets the same note, and its details are dropped.
  if (!bytes) return unread;
  // Must come before the bytes are moved into the image below, as it reads them.
  std::string type = sniff::ContentType(*bytes);
  return {.image = llm::Image{.mime = std::move(type), .data = std::move(*bytes)},
          .width = file.width(),
          .height = file.height(),
          .note = "The image follows in the next message."};
}

// Walks the text rune by rune and keeps those from offset up to offset + kPageTextLimit. For the
// bytes 'a', 0xff, 'b' and offset 1 it skips 'a', keeps U+FFFD and 'b', and ends with a count of
// 3, so next_offset is 3 and has_more is false. The offset must not be negative.
base::Result<PageSlice> SlicePage(std::string_view markdown, int64_t offset) {
  std::string text;
  int64_t count = 0;
  int64_t end = offset + kPageTextLimit;
  // The walk goes on past the end of the slice because the full count is needed for the range
  // check and for has_more.
  for (std::string_view rest = markdown; !rest.empty();) {
    base::DecodedRune r = base::DecodeRune(rest);
    rest.remove_prefix(r.size);
    if (count >= offset && count < end) base::AppendRune(text, r.rune);
    ++count;
  }
  // An offset equal to the count is allowed and gives empty text, so continuing from the last
  // next_offset is no error: "ab" at 2 returns nothing, with has_more false.
  if (offset > count) {
    return base::Fail(Refusal(kInvalidArguments, "The offset is past the end of the page's text."));
  }
  // A page of 16002 code points read from 0 stops at 16000 with more to come; read from 16000 it
  // stops at 16002, the count, and is done.
  int64_t stop = std::min(count, end);
  return PageSlice{.text = std::move(text), .next_offset = stop, .has_more = stop < count};
}

StudioTool MakeListDatasetFiles() {
  // Built by a lambda run at once, because the boolean schema is filled in field by field before
  // it can go into the definition.
  static const toolcatalog::Definition kDefinition = [] {
    Schema annotated;
    annotated.type = "boolean";
    annotated.description = "Only files with annotations, when true, or without, when false.";
    return toolcatalog::Definition{
        .name = "list_dataset_files",
        .title = "List dataset files",
        .description =
            "List a dataset's files, newest first, with their upload, review, and text "
            "extraction status, filtered by name, review status, whether they have "
            "annotations, or the labels of their annotations.",
        .arguments = toolcatalog::Object(
            {{"dataset_id", TextArgument("The dataset's ID.")},
             {"name", TextArgument("Part of the file's name.")},
             {"review_status", ListArgument("Review statuses, any of which a file has.", 4,
                                            toolcatalog::Enum("", {"unannotated", "pending_review",
                                                                   "approved", "rejected"}))},
             {"annotated", annotated},
             {"label_ids", ListArgument("Labels, any of which a file's annotations have.", 100,
                                        TextArgument(""))},
             {"cursor", TextArgument("The next_cursor of the previous page, to list on.")}},
            {"dataset_id"})};
  }();
  // The approval flag is left unnamed: listing never waits for the user, and the same holds for
  // the two tools below.
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return ListDatasetFiles(ctx, *toolset, raw); }};
}

StudioTool MakeGetDatasetFile() {
  // The limit of 3 on include equals the number of words it accepts; a new part needs both
  // changed, and a branch in GetDatasetFile.
  static const toolcatalog::Definition kDefinition{
      .name = "get_dataset_file",
      .title = "Read a dataset file",
      .description =
          "Read a file of a dataset and, on request, its annotations, the progress of "
          "its text extraction with the pages not extracted, or the image itself, "
          "which you then see, with its width and height in pixels.",
      .arguments = toolcatalog::Object(
          {{"dataset_id", TextArgument("The dataset's ID.")},
           {"file_id", TextArgument("The ID of the dataset's file.")},
           {"include",
            ListArgument("What to read beside the file.", 3,
                         toolcatalog::Enum("", {"annotations", "text_extraction", "image"}))}},
          {"dataset_id", "file_id"})};
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return GetDatasetFile(ctx, *toolset, raw); }};
}

StudioTool MakeReadDocumentPage() {
  // The 16000 in the description is typed by hand and has to follow kPageTextLimit. The offset is
  // optional and starts at 0 when left out.
  static const toolcatalog::Definition kDefinition{
      .name = "read_document_page",
      .title = "Read a document page",
      .description =
          "Read the text of one page of a document file, as Markdown, up to 16000 "
          "characters at a time: continue at next_offset while has_more is true. Read "
          "all of a page before correcting it.",
      .arguments = toolcatalog::Object(
          {{"dataset_id", TextArgument("The dataset's ID.")},
           {"file_id", TextArgument("The ID of the dataset's file.")},
           {"page_index", CountArgument("The page, from 0.", 999)},
           {"offset", CountArgument("The character to start from, from 0.", int64_t{1} << 30)}},
          {"dataset_id", "file_id", "page_index"})};
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return ReadDocumentPage(ctx, *toolset, raw); }};
}

}  // namespace ostrel::studio
