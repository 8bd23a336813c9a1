// The sources group: list, add (after its estimate), scan, remove, and pause or resume a cloud
// source.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "manage/manage.h"
#include "manage/paths.h"
#include "manage/source_views.h"

namespace ostrel::manage {

namespace v1 = engine::v1;

namespace {

// One struct decodes the arguments of add_source, scan_source, remove_source and
// pause_cloud_source. Each tool reads the fields it needs, and the flags passed to Decode say
// which strings must not be empty.
struct SourceArguments {
  std::string source_id;
  std::string path;
  bool paused = false;
  bool proposal = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("source_id", &SourceArguments::source_id),
                        json::Field("path", &SourceArguments::path),
                        json::Field("paused", &SourceArguments::paused),
                        json::Field("proposal", &SourceArguments::proposal));
  }
};

struct Status {
  std::string status;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("status", &Status::status));
  }
};

struct Added {
  std::string status;
  std::string source_id;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("status", &Added::status),
                        json::Field("source_id", &Added::source_id));
  }
};

struct Listing {
  std::vector<SourceView> computer_sources;
  std::vector<CloudSourceView> cloud_sources;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("computer_sources", &Listing::computer_sources),
                        json::Field("cloud_sources", &Listing::cloud_sources));
  }
};

// Keys in byte order, as a map is written.
struct Waiting {
  // The figures come from EstimateView, whose keys become the names the model reads.
  std::map<std::string, int64_t> estimate;
  std::string status;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("estimate", &Waiting::estimate),
                        json::Field("status", &Waiting::status));
  }
};

// Fails with the decoder's own error, or with kErrInvalidToolArguments when a needed string is
// empty, so a source_id of "" counts as missing. Callers hand that error on as a failed result
// instead of wrapping it with ManageFailure.
base::Result<SourceArguments> Decode(std::string_view raw, bool needs_id, bool needs_path) {
  SourceArguments args;
  if (auto s = llm::DecodeArguments(raw, &args); !s) return base::Fail(s.error());
  if ((needs_id && args.source_id.empty()) || (needs_path && args.path.empty())) {
    return base::Fail(llm::kErrInvalidToolArguments);
  }
  return args;
}

// HOME comes first, and an empty value counts as unset. The fallback is the password entry of the
// real user ID. The folder is copied into a string at once, since getpwuid's record may be
// overwritten by a later call.
std::optional<std::string> HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

// Only a leading "~/" is expanded: with HOME as /home/u, "~/Papers" is cleaned as
// "/home/u/Papers". A bare "~" or "~name/x" goes to CleanPath as it stands. Nothing here checks
// that the folder exists.
base::Result<std::string> HomePath(std::string_view path) {
  if (path.starts_with("~/")) {
    auto home = HomeFolder();
    // Without a home folder the call ends in a refusal whose text ManageFailure passes on, so the
    // model learns what to ask for.
    if (!home)
      return base::Fail(Refusal(base::Code::kInvalidArgument, "give the folder's absolute path"));
    return CleanPath(*home + "/" + std::string(path.substr(2)));
  }
  return CleanPath(path);
}

// The source of this computer that the arguments name.
base::Result<v1::Source> ComputerSource(const ManageOptions& options, const base::Context& ctx,
                                        std::string_view raw) {
  // A missing ID fails here with kErrInvalidToolArguments, while an unknown one becomes the
  // kNotFound refusal below. The callers treat the two differently.
  auto args = Decode(raw, /*needs_id=*/true, /*needs_path=*/false);
  if (!args) return base::Fail(args.error());
  // The list is fetched anew on each call, so an ID the model remembers from an earlier listing is
  // matched against the sources there are now. Cloud sources are not in this list, and their IDs
  // end as not found.
  auto listed = options.sources->service->ListSources(ctx, v1::ListSourcesRequest());
  if (!listed) return base::Fail(listed.error());
  for (const v1::Source& s : listed->sources()) {
    if (s.id() == args->source_id) return s;
  }
  return base::Fail(Refusal(base::Code::kNotFound,
                            "no source of this computer has this ID; list the sources for theirs"));
}

// Build calls this with the other groups. Without a sources service the group is empty, and none
// of its tools is offered.
std::vector<ManageTool> SourceTools(const ManageOptions& options) {
  if (!options.sources) return {};
  // The run functions are kept after this call returns, when the options reference may be gone, so
  // they capture a shared pointer or a copy of the options.
  std::shared_ptr<Sources> sources = options.sources;
  std::vector<ManageTool> tools;

  tools.push_back(
      {.name = "list_sources",
       .title = "List sources",
       .description = "List the sources Ostrel reads: the folders of this computer and its NAS, "
                      "with their files, pages and what waits, and the organization's cloud "
                      "sources the user sees.",
       .arguments = Once([&] { return Arguments(); }),
       .run = [sources](const base::Context& ctx, std::string_view,
                        bool) -> base::Result<agent::ToolResult> {
         // Both lists must arrive: if either call fails, the answer is the failure and no half
         // list is shown as the whole.
         auto local = sources->service->ListSources(ctx, v1::ListSourcesRequest());
         if (!local) return ManageFailure(local.error());
         auto cloud = sources->service->ListCloudSources(ctx, v1::ListCloudSourcesRequest());
         if (!cloud) return ManageFailure(cloud.error());
         Listing out;
         for (const v1::Source& s : local->sources()) out.computer_sources.push_back(ViewSource(s));
         for (const v1::CloudSource& s : cloud->sources()) {
           out.cloud_sources.push_back(ViewCloudSource(s));
         }
         return ManageResult(out);
       }});

  toolcatalog::Schema path = Property(
      "string", "The folder's absolute path, or one starting with ~/ for the user's home folder.");
  // The schema tells the model what Decode enforces anyway: an empty path is refused.
  path.min_length = 1;
  tools.push_back(
      {.name = "add_source",
       .title = "Add source",
       .description = "Add a folder of this computer or of a NAS mounted on it as a source, so "
                      "Ostrel reads its files and answers about them. The user first sees how "
                      "many pages it has, how many the organization's pages a month cover, and "
                      "what the rest costs in credits.",
       .arguments = Once([&] {
         // Only path is required. A call without proposal is an ordinary request, which still
         // waits for approval in this tool.
         return Arguments({{"path", path}, {"proposal", ProposalProperty()}}, {"path"});
       }),
       .run = [sources](const base::Context& ctx, std::string_view raw,
                        bool approved) -> base::Result<agent::ToolResult> {
         auto args = Decode(raw, /*needs_id=*/false, /*needs_path=*/true);
         if (!args) return base::Fail(args.error());
         // The path is resolved before the branch on approved, so the check, the estimate, the
         // pending call's target and AddSource all use the same form of it. The approved run
         // resolves it again from the raw arguments.
         auto folder = HomePath(args->path);
         if (!folder) return ManageFailure(folder.error());
         // The tool runs twice for one source. The first run measures the folder and ends in a
         // pending call; the second comes with the same arguments after the user agrees, and adds
         // it. ChangeWait is not asked, because even a plain request must wait for the estimate to
         // be seen.
         if (!approved) {
           // The check comes before the estimate, so a folder that is refused is not measured and
           // no card is raised for it.
           if (auto s = sources->check_new_source(ctx, *folder); !s)
             return ManageFailure(s.error());
           auto estimate = sources->estimate_folder(ctx, *folder);
           if (!estimate) return ManageFailure(estimate.error());
           // The proposal argument only chooses the kind of card; neither value lets this branch
           // add the source.
           agent::ToolResult r =
               ManagePending(raw, *folder, args->proposal ? kProposal : kApproval);
           // ManagePending's plain status is replaced by the estimate and a status, so the model
           // can tell the user the figures while the call waits. The pending call itself stays in
           // the result.
           auto content = llm::ContentJSON(
               Waiting{EstimateView(estimate->estimate()), "waiting for the user's decision"});
           if (!content) return base::Fail(content.error());
           r.content = std::move(*content);
           return r;
         }
         // The user has agreed by now, so the check and the estimate of the first run are not
         // repeated, and an error from AddSource decides whether the folder is taken.
         v1::AddSourceRequest add;
         add.set_path(*folder);
         auto added = sources->service->AddSource(ctx, add);
         if (!added) return ManageFailure(added.error());
         // The user already accepted the estimate with the card, so the new source is accepted in
         // the same run. The ID is known only from AddSource's answer, which fixes the order of
         // the two calls.
         v1::AcceptSourceRequest accept;
         accept.set_id(added->source().id());
         if (auto s = sources->service->AcceptSource(ctx, accept); !s) {
           return ManageFailure(s.error());
         }
         // The ID goes back with the status, so the model can scan or remove the source later
         // without listing first.
         return ManageResult(
             Added{"added; Ostrel reads its files now, and answers find them as they are read",
                   added->source().id()});
       }});

  // The approved flag is left unnamed because a scan never waits for the user.
  tools.push_back({.name = "scan_source",
                   .title = "Scan source",
                   .description =
                       "Read a source of this computer again now, for files added or changed "
                       "since its last scan.",
                   .arguments = Once([&] {
                     return Arguments({{"source_id", Property("string")}}, {"source_id"});
                   }),
                   .run = [options](const base::Context& ctx, std::string_view raw,
                                    bool) -> base::Result<agent::ToolResult> {
                     // ComputerSource proves that the ID belongs to a source of this computer
                     // before anything is asked of the service.
                     auto source = ComputerSource(options, ctx, raw);
                     if (!source) {
                       // Bad arguments stay an error, which AgentToolOf also passes through
                       // unchanged. Other failures, such as an unknown ID, become an answer the
                       // model can read.
                       if (source.error().Is(llm::kErrInvalidToolArguments))
                         return base::Fail(source.error());
                       return ManageFailure(source.error());
                     }
                     v1::ScanSourceRequest req;
                     req.set_id(source->id());
                     if (auto s = options.sources->service->ScanSource(ctx, req); !s) {
                       return ManageFailure(s.error());
                     }
                     return ManageResult(Status{"scanning"});
                   }});

  tools.push_back({.name = "remove_source",
                   .title = "Remove source",
                   .description =
                       "Stop reading a source of this computer: its files leave the answers, and "
                       "stay where they are.",
                   .arguments = Once([&] {
                     return Arguments({{"source_id", Property("string")}}, {"source_id"});
                   }),
                   .run = [options](const base::Context& ctx, std::string_view raw,
                                    bool approved) -> base::Result<agent::ToolResult> {
                     // The lookup comes before the approval step: an unknown ID is refused at
                     // once, and the pending call can show the source's path instead of its ID. It
                     // runs again once approved, so a source that has gone in the meantime is
                     // reported as not found.
                     auto source = ComputerSource(options, ctx, raw);
                     if (!source) {
                       if (source.error().Is(llm::kErrInvalidToolArguments))
                         return base::Fail(source.error());
                       return ManageFailure(source.error());
                     }
                     // Removal waits whoever had the idea, so neither proposal nor ChangeWait is
                     // consulted. kRemoval makes ManagePending mark the call destructive.
                     if (!approved) return ManagePending(raw, source->path(), kRemoval);
                     v1::RemoveSourceRequest req;
                     req.set_id(source->id());
                     if (auto s = options.sources->service->RemoveSource(ctx, req); !s) {
                       return ManageFailure(s.error());
                     }
                     return ManageResult(Status{"removed"});
                   }});

  toolcatalog::Schema paused =
      Property("boolean", "true pauses reading the cloud source, false resumes it.");
  // Unlike scan and remove, this tool does not look the source up first. The ID goes straight to
  // the service, whose error is the answer for one it does not accept.
  tools.push_back({.name = "pause_cloud_source",
                   .title = "Pause cloud source",
                   .description =
                       "Pause or resume reading one of the user's own cloud sources. Its files "
                       "already read stay in the answers.",
                   .arguments = Once([&] {
                     return Arguments({{"source_id", Property("string")}, {"paused", paused}},
                                      {"source_id", "paused"});
                   }),
                   .run = [sources](const base::Context& ctx, std::string_view raw,
                                    bool approved) -> base::Result<agent::ToolResult> {
                     auto args = Decode(raw, /*needs_id=*/true, /*needs_path=*/false);
                     if (!args) return base::Fail(args.error());
                     // No value means the change runs now; otherwise the result is a pending call
                     // of the kind ChangeWait chose. No lookup has been made, so the target is the
                     // ID.
                     if (auto wait = ChangeWait(ctx, args->proposal, approved)) {
                       return ManagePending(raw, args->source_id, *wait);
                     }
                     v1::SetCloudSourcePausedRequest req;
                     req.set_id(args->source_id);
                     req.set_paused(args->paused);
                     if (auto s = sources->service->SetCloudSourcePaused(ctx, req); !s) {
                       return ManageFailure(s.error());
                     }
                     // The word follows the argument, not a state read back: a successful call
                     // with paused false answers "resumed".
                     return ManageResult(Status{args->paused ? "paused" : "resumed"});
                   }});
  return tools;
}

}  // namespace ostrel::manage
