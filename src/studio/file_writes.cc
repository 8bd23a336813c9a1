/*
 * Three tools change one file: its annotations, the text of a document page, or the state of its
 * text extraction. SaveAnnotations makes all its own checks before the first write, then creates,
 * updates and deletes in that order with one cloud call per annotation. Deleting annotations waits
 * for approval, and so does a new extraction when ReadThirdParty holds for the context. Requests
 * that create something or start work carry a request id made from the tool's name and the raw
 * arguments.
 */
#include "studio/file_writes.h"

#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/run.h"
#include "studio/file_tools.h"
#include "studio/schema.h"
#include "studio/views.h"

namespace ostrel::studio {
namespace {

using toolcatalog::Schema;

// What the cloud takes of a polygon: 3 to 5000 vertices as flat x, y numbers.
constexpr size_t kMinPolygonNumbers = 6;
// The polygon's schema in ShapeProperties repeats this number, so the two have to change together.
constexpr size_t kMaxPolygonNumbers = 10000;

// ---- save_annotations ----

// A shape part counts as given when its key holds anything but null; [] is a given polygon.
struct Shape {
  std::optional<BoxView> bounding_box;
  std::optional<std::vector<float>> polygon;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("bounding_box", &Shape::bounding_box),
                        json::Field("polygon", &Shape::polygon));
  }
};

// The shape is embedded, so bounding_box and polygon sit beside label_id in the same JSON object.
struct Created {
  std::string label_id;
  Shape shape;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("label_id", &Created::label_id), json::Embed(&Created::shape));
  }
};

// What is left out stays as it is: an empty label_id keeps the label, and a shape without parts
// keeps the drawing.
struct Updated {
  std::string id;
  std::string label_id;
  Shape shape;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Updated::id),
                        json::Field("label_id", &Updated::label_id), json::Embed(&Updated::shape));
  }
};

struct SaveAnnotationsArguments {
  std::string dataset_id;
  std::string file_id;
  std::vector<Created> create;
  std::vector<Updated> update;
  // The JSON key is "delete", which C++ reserves as a keyword, hence the different member name.
  std::vector<std::string> delete_ids;
  static constexpr auto JsonFields() {
    using A = SaveAnnotationsArguments;
    return json::Fields(json::Field("dataset_id", &A::dataset_id),
                        json::Field("file_id", &A::file_id), json::Field("create", &A::create),
                        json::Field("update", &A::update), json::Field("delete", &A::delete_ids));
  }
};

struct AnnotationsSaved {
  // The new ids in the order of the create list, so the model can match each to what it asked for.
  std::vector<std::string> created;
  int32_t updated = 0;
  int32_t deleted = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("created", &AnnotationsSaved::created),
                        json::Field("updated", &AnnotationsSaved::updated),
                        json::Field("deleted", &AnnotationsSaved::deleted));
  }
};

// Whether the cloud takes the shape's given parts; checked for every annotation before the
// first write, so that a bad one cannot stop the call halfway.
bool Drawable(const Shape& s) {
  // Written as a negated "greater than zero" so that NaN is refused too; a plain "<= 0" would let
  // it through. The position is not checked.
  if (s.bounding_box && !(s.bounding_box->width > 0 && s.bounding_box->height > 0)) return false;
  // Counts numbers, not vertices: two vertices are 4 numbers and are refused, three are 6 and
  // pass.
  if (s.polygon &&
      (s.polygon->size() < kMinPolygonNumbers || s.polygon->size() > kMaxPolygonNumbers)) {
    return false;
  }
  return true;
}

template <typename Request>
void SetShape(const Shape& s, Request* req) {
  // Serves both the create and the update request. CheckShapes has ruled out two parts at once, so
  // the order of the branches decides nothing; with no part given the request's shape stays unset.
  if (s.bounding_box) {
    auto* box = req->mutable_bounding_box();
    box->set_x(s.bounding_box->x);
    box->set_y(s.bounding_box->y);
    box->set_width(s.bounding_box->width);
    box->set_height(s.bounding_box->height);
  } else if (s.polygon) {
    for (float p : *s.polygon) req->mutable_polygon()->add_points(p);
  }
}

// Looks at the arguments alone and sends nothing, so a malformed call costs no request.
base::Status CheckShapes(const SaveAnnotationsArguments& a) {
  if (a.create.empty() && a.update.empty() && a.delete_ids.empty()) {
    return base::Fail(Refusal(kInvalidArguments, "Give annotations to create, change, or delete."));
  }
  for (const auto& c : a.create) {
    // Equal means both or neither: true == true when both parts are given, false == false when
    // none is. A new annotation needs exactly one.
    if (c.shape.bounding_box.has_value() == c.shape.polygon.has_value()) {
      return base::Fail(Refusal(kInvalidArguments,
                                "Give each new annotation either a bounding_box or a polygon."));
    }
  }
  for (const auto& u : a.update) {
    // Unlike a new annotation, a changed one may have no shape at all, as when only its label
    // changes.
    if (u.shape.bounding_box && u.shape.polygon) {
      return base::Fail(Refusal(
          kInvalidArguments, "Give a changed annotation a bounding_box or a polygon, not both."));
    }
  }
  const std::string_view undrawable =
      "Give each polygon 3 to 5000 vertices and each bounding_box a width and a height above "
      "zero.";
  for (const auto& c : a.create) {
    if (!Drawable(c.shape)) return base::Fail(Refusal(kInvalidArguments, std::string(undrawable)));
  }
  for (const auto& u : a.update) {
    if (!Drawable(u.shape)) return base::Fail(Refusal(kInvalidArguments, std::string(undrawable)));
  }
  return {};
}

// The order matters: shapes, file, known ids, approval and model version all come before the first
// write, so a refusal from any of them leaves the file's annotations unchanged.
base::Result<agent::ToolResult> SaveAnnotations(const base::Context& ctx, const ToolsetRecord& t,
                                                std::string_view raw, bool allowed) {
  SaveAnnotationsArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  if (auto s = CheckShapes(a); !s) return base::Fail(s.error());
  auto file = LookUpFile(ctx, t, a.dataset_id, a.file_id);
  if (!file) return base::Fail(file.error());
  // Update and delete requests name an annotation by id alone, so this list is what ties those ids
  // to the file.
  auto existing = LookUpAnnotations(ctx, t, file->id());
  if (!existing) return base::Fail(existing.error());
  auto known = [&](const std::string& id) {
    for (const auto& e : *existing) {
      if (e.id() == id) return true;
    }
    return false;
  };
  // All ids are checked before any is used; one unknown id refuses the whole call, including its
  // creations.
  for (const auto& u : a.update) {
    if (!known(u.id)) return base::Fail(ErrOutside());
  }
  for (const auto& id : a.delete_ids) {
    if (!known(id)) return base::Fail(ErrOutside());
  }
  // Deletions make the entire call wait, creations and updates with it, because the raw arguments
  // are passed on whole. Calls that delete nothing go straight on.
  if (!a.delete_ids.empty() && !allowed) {
    return Pending("save_annotations", "Save annotations", raw, file->name(), true, std::nullopt);
  }
  std::string model_version;
  // Only new annotations carry a model version, so it is not looked up for a call that just
  // changes or deletes.
  if (!a.create.empty()) {
    auto version = ModelVersion(ctx, t);
    if (!version) return base::Fail(version.error());
    model_version = std::move(*version);
  }
  auto datasets = t.options.cloud.Datasets();
  AnnotationsSaved saved;
  for (size_t i = 0; i < a.create.size(); ++i) {
    v1::CreateAnnotationRequest req;
    req.set_asset_id(file->id());
    req.set_label_id(a.create[i].label_id);
    req.set_source(v1::ANNOTATION_SOURCE_AI);
    req.set_model_version(model_version);
    // The index sets apart two identical entries of one create list, which would otherwise have
    // the same parts for their request ids.
    req.set_request_id(t.RequestID({"save_annotations", raw, std::to_string(i)}));
    SetShape(a.create[i].shape, &req);
    auto answer = datasets.CreateAnnotation(ctx, req);
    // A failed write ends the call with its error; annotations written before it stay, and their
    // ids are not returned.
    if (!answer) return base::Fail(answer.error());
    saved.created.push_back(answer->annotation().id());
  }
  for (const auto& u : a.update) {
    v1::UpdateAnnotationRequest req;
    req.set_annotation_id(u.id);
    // An unset label leaves the current one; sending the empty string would be a different
    // request.
    if (!u.label_id.empty()) req.set_label_id(u.label_id);
    SetShape(u.shape, &req);
    if (auto answer = datasets.UpdateAnnotation(ctx, req); !answer) {
      return base::Fail(answer.error());
    }
    ++saved.updated;
  }
  // Reached with ids only when the user has approved, because of the check above.
  for (const auto& id : a.delete_ids) {
    v1::DeleteAnnotationRequest req;
    req.set_annotation_id(id);
    if (auto answer = datasets.DeleteAnnotation(ctx, req); !answer) {
      return base::Fail(answer.error());
    }
    ++saved.deleted;
  }
  return Result(saved);
}

// ---- update_document_page ----

struct UpdatePageArguments {
  std::string dataset_id;
  std::string file_id;
  int32_t page_index = 0;
  std::string markdown;
  static constexpr auto JsonFields() {
    using A = UpdatePageArguments;
    return json::Fields(
        json::Field("dataset_id", &A::dataset_id), json::Field("file_id", &A::file_id),
        json::Field("page_index", &A::page_index), json::Field("markdown", &A::markdown));
  }
};

struct PageUpdated {
  int32_t updated_page_index = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("updated_page_index", &PageUpdated::updated_page_index));
  }
};

// A single request carries the organization, dataset, file and page, so nothing is read
// beforehand. The text given replaces the page's text; it is not merged with it.
base::Result<agent::ToolResult> UpdateDocumentPage(const base::Context& ctx, const ToolsetRecord& t,
                                                   std::string_view raw) {
  UpdatePageArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  v1::UpdateDocumentPageRequest req;
  req.set_organization_id(t.options.organization);
  req.set_dataset_id(a.dataset_id);
  req.set_asset_id(a.file_id);
  req.set_page_index(a.page_index);
  // The text can be large, so it is moved; a.markdown must not be read after this.
  req.set_markdown(std::move(a.markdown));
  auto answer = t.options.cloud.Automation().UpdateDocumentPage(ctx, req);
  if (!answer) return base::Fail(answer.error());
  // The index comes from the cloud's reply, not from the arguments.
  return Result(PageUpdated{answer->page().page_index()});
}

// ---- retry_ocr ----

struct RetryOcrArguments {
  std::string dataset_id;
  std::string file_id;
  // An empty list adds no page to the request, which the tool's schema describes as all unfinished
  // pages.
  std::vector<int32_t> page_indices;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dataset_id", &RetryOcrArguments::dataset_id),
                        json::Field("file_id", &RetryOcrArguments::file_id),
                        json::Field("page_indices", &RetryOcrArguments::page_indices));
  }
};

struct OcrRetried {
  std::optional<OcrView> text_extraction;  // null when the answer holds no job
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("text_extraction", &OcrRetried::text_extraction));
  }
};

// Starts the extraction at once unless ReadThirdParty holds for the context and the call is not
// yet approved; in that case it only asks the cloud for an estimate and returns a card with the
// cost.
base::Result<agent::ToolResult> RetryOcr(const base::Context& ctx, const ToolsetRecord& t,
                                         std::string_view raw, bool allowed) {
  RetryOcrArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  // Ties the file to the dataset before either path, and supplies the name shown on the card.
  auto file = LookUpFile(ctx, t, a.dataset_id, a.file_id);
  if (!file) return base::Fail(file.error());
  auto automation = t.options.cloud.Automation();
  if (!allowed && agent::ReadThirdParty(ctx)) {
    v1::PreviewRetryOcrRequest req;
    req.set_organization_id(t.options.organization);
    req.set_dataset_id(a.dataset_id);
    req.add_asset_ids(a.file_id);
    // The same pages as in the retry below, so the estimate is for the work the approved call will
    // request.
    for (int32_t p : a.page_indices) req.add_page_indices(p);
    auto preview = automation.PreviewRetryOcr(ctx, req);
    if (!preview) return base::Fail(preview.error());
    return Pending("retry_ocr", "Extract a document's text again", raw, file->name(), false,
                   agent::Cost{.credit_units = preview->estimated_credit_units()});
  }
  v1::RetryOcrJobRequest req;
  req.set_organization_id(t.options.organization);
  req.set_dataset_id(a.dataset_id);
  req.set_asset_id(file->id());
  for (int32_t p : a.page_indices) req.add_page_indices(p);
  // Made from the raw arguments, so a repeat with the same text passes the same parts.
  req.set_request_id(t.RequestID({"retry_ocr", raw}));
  auto answer = automation.RetryOcrJob(ctx, req);
  if (!answer) return base::Fail(answer.error());
  return Result(OcrRetried{ViewOCR(answer->has_job() ? &answer->job() : nullptr)});
}

// The two shape parts, the same in new and changed annotations.
std::map<std::string, Schema> ShapeProperties() {
  // Returns a new map each time because both callers add their own keys to it. A box needs all
  // four numbers once it is given, but neither shape is marked as required; CheckShapes enforces
  // which combinations are allowed.
  return {{"bounding_box", toolcatalog::Object({{"x", NumberArgument("Left edge.")},
                                                {"y", NumberArgument("Top edge.")},
                                                {"width", NumberArgument("Width, above zero.")},
                                                {"height", NumberArgument("Height, above zero.")}},
                                               {"x", "y", "width", "height"})},
          {"polygon", ListArgument("Vertices as x1, y1, x2, y2 and so on: 3 to 5000 of them.",
                                   10000, NumberArgument(""))}};
}

}  // namespace

// A model set in the toolset's options wins and costs no request. Otherwise the organization's
// default chat model is used, and having none is a refusal, so SaveAnnotations never creates an
// annotation with an empty model version.
base::Result<std::string> ModelVersion(const base::Context& ctx, const ToolsetRecord& toolset) {
  if (!toolset.options.model.empty()) return toolset.options.model;
  v1::ListCatalogModelsRequest req;
  req.set_organization_id(toolset.options.organization);
  auto answer = toolset.options.cloud.Models().ListCatalogModels(ctx, req);
  if (!answer) return base::Fail(answer.error());
  if (answer->default_chat_model_id().empty()) {
    return base::Fail(Refusal(kStudioUnavailable,
                              "The organization has no chat model to mark the annotations with."));
  }
  // Moved out of the reply, which ends with this function.
  return std::move(*answer->mutable_default_chat_model_id());
}

StudioTool MakeSaveAnnotations() {
  // The two property maps are completed first and then moved into the definition. They differ in
  // what is required: a new annotation needs its label_id, a changed one only the id.
  static const toolcatalog::Definition kDefinition = [] {
    auto created = ShapeProperties();
    created["label_id"] = TextArgument("The annotation's label, of the file's dataset.");
    auto updated = ShapeProperties();
    updated["id"] = TextArgument("The annotation to change.");
    updated["label_id"] = TextArgument("Its new label.");
    return toolcatalog::Definition{
        .name = "save_annotations",
        .title = "Save annotations",
        .description =
            "Create, change, and delete the annotations of one image file: each a "
            "bounding box or a polygon, in pixels of the original image, with a label of "
            "the file's dataset. Annotations you create are marked as drawn by AI.",
        .arguments = toolcatalog::Object(
            {{"dataset_id", TextArgument("The dataset's ID.")},
             {"file_id", TextArgument("The ID of the dataset's file.")},
             {"create",
              ListArgument("Annotations to create, each with a bounding_box or a polygon.", 200,
                           toolcatalog::Object(std::move(created), {"label_id"}))},
             {"update", ListArgument("Annotations to change: a new label, a new shape, or both.",
                                     200, toolcatalog::Object(std::move(updated), {"id"}))},
             {"delete", ListArgument("Annotations to delete.", 200, TextArgument(""))}},
            {"dataset_id", "file_id"})};
  }();
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool allowed) { return SaveAnnotations(ctx, *toolset, raw, allowed); }};
}

StudioTool MakeUpdateDocumentPage() {
  // Every argument is required, as a page can only be replaced by its complete text. The highest
  // page index, 999, is the same as in read_document_page and retry_ocr.
  static const toolcatalog::Definition kDefinition{
      .name = "update_document_page",
      .title = "Correct a document page",
      .description =
          "Replace the whole text of one page of a document file with its "
          "correction, as Markdown. The file's review status stays as it is.",
      .arguments = toolcatalog::Object(
          {{"dataset_id", TextArgument("The dataset's ID.")},
           {"file_id", TextArgument("The ID of the dataset's file.")},
           {"page_index", CountArgument("The page, from 0.", 999)},
           {"markdown", TextArgument("The page's whole corrected text, up to 1 MiB.")}},
          {"dataset_id", "file_id", "page_index", "markdown"})};
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return UpdateDocumentPage(ctx, *toolset, raw); }};
}

StudioTool MakeRetryOcr() {
  // page_indices is not among the required arguments, because leaving it out has a meaning of its
  // own.
  static const toolcatalog::Definition kDefinition{
      .name = "retry_ocr",
      .title = "Extract a document's text again",
      .description =
          "Extract again the text of a document file's unfinished or failed "
          "pages, all or those given; pages already extracted stay.",
      .arguments = toolcatalog::Object(
          {{"dataset_id", TextArgument("The dataset's ID.")},
           {"file_id", TextArgument("The ID of the dataset's file.")},
           {"page_indices",
            ListArgument("The pages to extract again, from 0; all unfinished ones when "
                         "left out.",
                         1000, CountArgument("", 999))}},
          {"dataset_id", "file_id"})};
  // The approval flag is passed on here, unlike in update_document_page, since this tool can
  // return a card.
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool allowed) { return RetryOcr(ctx, *toolset, raw, allowed); }};
}

}  // namespace ostrel::studio
