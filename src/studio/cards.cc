/*
 * Turns a tool call into a card for the user; neither tool changes the dataset or uploads anything
 * itself. Both handlers decode the arguments, drop repeated ids, check their number and look up
 * the dataset before they check the files. Files that do not fit are gathered and refused in one
 * message, so the model can correct them all at once. On success the card's data travels in the
 * result's review or upload, and the content is only a short status.
 */
#include "studio/cards.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/task_group.h"
#include "studio/dataset_tools.h"
#include "studio/file_tools.h"
#include "studio/schema.h"

namespace ostrel::studio {
namespace {

// Shared by both tools: the schema of ask_review requires both fields, that of ask_upload only
// dataset_id.
struct CardArguments {
  std::string dataset_id;
  std::vector<std::string> file_ids;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dataset_id", &CardArguments::dataset_id),
                        json::Field("file_ids", &CardArguments::file_ids));
  }
};

// The ids without repeats, each kept where it first appears.
std::vector<std::string> Distinct(const std::vector<std::string>& ids) {
  // A search through the output rather than a sorted set keeps the caller's order, which is the
  // order of the review: b, a, b gives b, a.
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += between;
    out += parts[i];
  }
  return out;
}

// The ids of the files that cannot be reviewed in the dataset: another dataset's, unknown, or
// without an image to show. Any other failed read fails the call, all of them joined in id order.
base::Result<std::vector<std::string>> Unreviewable(const base::Context& ctx,
                                                    const ToolsetRecord& t,
                                                    const std::string& dataset_id,
                                                    const std::vector<std::string>& ids) {
  // One slot per id, sized up front. Each task writes only its own slot, so no lock is needed as
  // long as the vector is not resized while tasks run.
  std::vector<std::optional<base::Result<v1::Asset>>> reads(ids.size());
  base::TaskGroup group(ctx, kReviewReads);
  for (size_t i = 0; i < ids.size(); ++i) {
    // Each task keeps its own outcome and never fails the group, so every read is awaited.
    group.Go([&, i](const base::Context& c) -> base::Status {
      reads[i] = LookUpFile(c, t, dataset_id, ids[i]);
      return {};
    });
  }
  // The tasks themselves report success, so an error here is the group's own and not that of a
  // file's read. It must be handled before the loop below, which dereferences every slot.
  if (auto waited = group.Wait(); !waited) return base::Fail(waited.error());

  std::vector<std::string> unreviewable;
  std::vector<base::Error> failures;
  // Going by index makes the outcome follow the order of the ids, whichever read finished first.
  for (size_t i = 0; i < ids.size(); ++i) {
    const base::Result<v1::Asset>& read = *reads[i];
    if (read) {
      if (read->url().empty()) unreviewable.push_back(ids[i]);
      continue;
    }
    const base::Error& err = read.error();
    // These two errors mean the model named a wrong file, which it can correct. Any other error
    // says nothing about the file, so it must not be reported as unreviewable.
    if (err.Is(kOutsideScope) || err.code() == base::Code::kNotFound) {
      unreviewable.push_back(ids[i]);
    } else {
      failures.push_back(err);
    }
  }
  // Failed reads take precedence over unreviewable files, since the list of those may be
  // incomplete. A single error is passed on as it is, without being wrapped in a join.
  if (failures.size() == 1) return base::Fail(failures[0]);
  if (!failures.empty()) return base::Fail(base::Error::Join(std::move(failures)));
  return unreviewable;
}

base::Result<agent::ToolResult> AskReview(const base::Context& ctx, const ToolsetRecord& t,
                                          std::string_view raw) {
  CardArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  std::vector<std::string> ids = Distinct(a.file_ids);
  // Counted after repeats are dropped: 60 ids of which 20 are repeats leave 40 and pass the limit
  // of 50. A review without files is refused, as there would be nothing to show.
  if (ids.empty() || ids.size() > kCardFiles) return base::Fail(llm::kErrInvalidToolArguments);
  auto dataset = LookUpDataset(ctx, t, a.dataset_id);
  if (!dataset) return base::Fail(dataset.error());
  // Checked before the files, so a dataset of the wrong type costs no file reads.
  if (dataset->type() != v1::DATASET_TYPE_IMAGE) {
    return base::Fail(
        Refusal(kNotImageDataset, "Only the files of an image dataset can be reviewed."));
  }
  auto unreviewable = Unreviewable(ctx, t, dataset->id(), ids);
  if (!unreviewable) return base::Fail(unreviewable.error());
  if (!unreviewable->empty()) {
    return base::Fail(Refusal(
        kOutsideScope, "These are not image files of the dataset: " + Joined(*unreviewable, ", ") +
                           ". List the dataset's files again."));
  }
  agent::ToolResult r;
  r.content = R"({"status":"the review is shown below your answer"})";
  // Moves the ids out, so nothing after this may use them.
  r.review = agent::Review{.dataset_id = a.dataset_id, .file_ids = std::move(ids)};
  return r;
}

base::Result<agent::ToolResult> AskUpload(const base::Context& ctx, const ToolsetRecord& t,
                                          std::string_view raw) {
  CardArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  std::vector<std::string> ids = Distinct(a.file_ids);
  // Unlike in AskReview, an empty list is allowed: the card then opens with nothing picked and the
  // user chooses the files.
  if (ids.size() > kCardFiles) return base::Fail(llm::kErrInvalidToolArguments);
  auto dataset = LookUpDataset(ctx, t, a.dataset_id);
  if (!dataset) return base::Fail(dataset.error());
  agent::Upload upload{.dataset_id = dataset->id(), .dataset_name = dataset->name()};
  std::vector<std::string> refused;
  for (const std::string& id : ids) {
    // Dereferences the toolset's sources for each id, so this tool may be offered only where they
    // are set. The names are looked up one after another, in the order proposed.
    auto name = t.options.sources->Name(ctx, id);
    if (name) {
      upload.files.push_back({.id = id, .name = std::move(*name)});
    } else {
      // The loop goes on after a refusal so that the message can give each refused id with its own
      // reason.
      refused.push_back(id + ": " + name.error().Message());
    }
  }
  if (!refused.empty()) {
    return base::Fail(
        Refusal(kUnknownFiles, "These files cannot be proposed: " + Joined(refused, " ") +
                                   " Propose only files of the organization's sources on this "
                                   "computer."));
  }
  agent::ToolResult r;
  r.content = R"({"status":"the upload card is shown below your answer"})";
  r.upload = std::move(upload);
  return r;
}

}  // namespace

StudioTool MakeAskReview() {
  // Built once, on the first call, and shared by later ones; the language makes that first
  // initialization thread-safe.
  static const toolcatalog::Definition kDefinition{
      .name = "ask_review",
      .title = "Ask for a review",
      .description =
          "Show the user a card below your answer to review image files of a "
          "dataset one at a time: they approve or reject each file and correct "
          "its annotations. This ends your turn; the user sends the outcome "
          "when done.",
      .arguments = toolcatalog::Object(
          {{"dataset_id", TextArgument("The dataset's ID.")},
           {"file_ids", ListArgument("The dataset's image files, in the order to review "
                                     "them.",
                                     kCardFiles, TextArgument(""))}},
          {"dataset_id", "file_ids"})};
  // The function captures nothing and receives its toolset with each call, so one tool can serve
  // several toolsets. The pointer is dereferenced at once and must not be null; the last argument
  // is ignored.
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return AskReview(ctx, *toolset, raw); }};
}

StudioTool MakeAskUpload() {
  // Leaves file_ids out of the required names to agree with AskUpload, which accepts an empty
  // list. The limit kCardFiles stands both here and in the handler, so the two change together.
  static const toolcatalog::Definition kDefinition{
      .name = "ask_upload",
      .title = "Ask to upload files",
      .description =
          "Show the user a card below your answer to upload files of their computer to a "
          "dataset, with the files you propose already picked; they add or remove files and "
          "start the upload. Image datasets take images; document datasets take documents, "
          "PDFs, PNG and JPEG images, and recordings, whose pages read by OCR and minutes of "
          "audio use the organization's credits: say so before proposing them. This ends "
          "your turn; the user sends the outcome when done.",
      .arguments = toolcatalog::Object(
          {{"dataset_id", TextArgument("The dataset's ID.")},
           {"file_ids", ListArgument("Files of the sources on this computer to propose, by "
                                     "the IDs the search tools return; empty when the user "
                                     "picks them.",
                                     kCardFiles, TextArgument(""))}},
          {"dataset_id"})};
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return AskUpload(ctx, *toolset, raw); }};
}

}  // namespace ostrel::studio
