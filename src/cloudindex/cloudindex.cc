/*
 * Answers the index's searches, listings and page reads from the cloud's search service instead of
 * a local index. Each call copies its arguments into a request for one organization, sends it and
 * rebuilds the answer in the index's own types. Ids are the thread through all of it: outside they
 * carry the cloud prefix, which is taken off before a request and put back on whatever returns.
 * The methods that take an id refuse one without the prefix as not found, without asking the
 * cloud.
 */
#include "cloudindex/cloudindex.h"

#include <filesystem>
#include <map>
#include <utility>

#include "base/utf8.h"
#include "cloud/cloud_storage.h"
#include "index/entity.h"
#include "index/errors.h"
#include "index/find.h"
#include "ingest/card.h"
#include "json/json.h"
#include "ostrel/v2/cloud_search_service.connect.h"

namespace ostrel::cloudindex {
namespace {

// A cloud NotFound as the index's kErrNotFound, the cloud's error kept beside it.
base::Error NotFound(base::Error error) {
  if (error.code() != base::Code::kNotFound) return error;
  return base::Error::Join({base::Error(index::kErrNotFound), std::move(error)});
}

// One document of a listing page.
struct Entry {
  std::string document_id;
  std::string name;
  std::string folder;
  int32_t page_count = 0;
  std::string added;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("document_id", &Entry::document_id), json::Field("name", &Entry::name),
        json::Field("folder", &Entry::folder, json::kOmitEmpty),
        json::Field("page_count", &Entry::page_count), json::Field("added", &Entry::added));
  }
};

// The folder and the name joined by "/", cleaned, without a trailing slash.
std::string JoinedPath(const std::string& folder, const std::string& name) {
  // Without a folder no slash is put in front, which would turn the name into an absolute path.
  std::string joined = folder.empty() ? name : folder + "/" + name;
  // Works on the text alone and touches no disk: folder "a/../b" and name "c.pdf" give "b/c.pdf".
  // The loop after it stops at one character, so a bare "/" survives.
  std::string path = std::filesystem::path(joined).lexically_normal().generic_string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A template because the requests share add_source_ids but no common type. An empty list adds
// nothing, and the request then names no source.
template <typename Request>
void AddSources(Request& request, const std::vector<std::string>& source_ids) {
  for (const std::string& id : source_ids) request.add_source_ids(id);
}

}  // namespace

base::Result<std::vector<index::Searchable>> Sources(const base::Context& ctx,
                                                     const cloud::Client& client,
                                                     std::string_view organization_id) {
  v2::ListCloudScopeRequest req;
  req.set_organization_id(std::string(organization_id));
  auto resp = client.CloudSearch().ListCloudScope(ctx, req);
  if (!resp) return base::Fail(std::move(resp.error()));
  std::vector<index::Searchable> out;
  out.reserve(resp->sources_size());
  for (const v2::CloudScopeSource& s : resp->sources()) {
    // Only the INDEXING state sets the flag; a source in any other state is listed as not
    // indexing.
    out.push_back({.id = cloud::WithCloudPrefix(s.id()),
                   .name = s.name(),
                   .indexing = s.state() == v2::CLOUD_SOURCE_STATE_INDEXING});
  }
  return out;
}

// The source ids are expected without the cloud prefix, as they go into the requests unchanged.
// New takes the prefix off.
Retrieval::Retrieval(cloud::Client client, std::string organization_id,
                     std::vector<std::string> source_ids)
    : client_(std::move(client)),
      organization_id_(std::move(organization_id)),
      source_ids_(std::move(source_ids)) {}

std::unique_ptr<Retrieval> New(cloud::Client client, std::string organization_id,
                               std::string_view source_id) {
  std::vector<std::string> bound;
  // An empty or local id binds nothing, so the searches of this Retrieval then name no source.
  if (index::IsCloudID(source_id)) bound.push_back(cloud::WithoutCloudPrefix(source_id));
  return std::make_unique<Retrieval>(std::move(client), std::move(organization_id),
                                     std::move(bound));
}

base::Result<index::SearchResults> Retrieval::Search(const base::Context& ctx,
                                                     const index::SearchArguments& arguments) {
  v2::SearchCloudRequest req;
  req.set_organization_id(organization_id_);
  req.set_query(arguments.query);
  req.set_date_from(arguments.period.date_from);
  req.set_date_to(arguments.period.date_to);
  req.set_folder(arguments.folder);
  AddSources(req, source_ids_);
  req.set_limit(index::kSearchLimit);
  auto resp = client_.CloudSearch().SearchCloud(ctx, req);
  if (!resp) return base::Fail(std::move(resp.error()));
  index::SearchResults out;
  for (const v2::CloudSearchHit& h : resp->hits()) {
    index::SearchHit hit;
    hit.source_id = cloud::WithCloudPrefix(h.source_id());
    hit.document_id = cloud::WithCloudPrefix(h.document_id());
    hit.name = h.name();
    hit.folder = h.path();
    hit.page_index = h.page_index();
    hit.page_count = h.page_count();
    hit.added = cloud::UtcDay(h.modified_at());
    hit.excerpt = h.excerpt();
    hit.provider = cloud::ProviderName(h.provider());
    hit.url = h.web_url();
    out.hits.push_back(std::move(hit));
  }
  for (const v2::SkippedSource& s : resp->skipped()) {
    // Skipped sources are all reported under the one cloud location, with the reason translated to
    // the index's wording.
    out.skipped.push_back({std::string(kCloudLocation), cloud::SkippedAs(s.reason())});
  }
  return out;
}

// Returns a JSON object with "documents" and, when more files remain, "next_offset". The page is
// bounded twice: by the number of files asked for and by the length of the text written.
base::Result<std::string> Retrieval::Index(const base::Context& ctx,
                                           const index::IndexArguments& arguments) {
  if (!index::IsCloudID(arguments.source_id)) return base::Fail(index::kErrNotFound);
  v2::ListCloudFilesRequest req;
  req.set_organization_id(organization_id_);
  req.set_source_id(cloud::WithoutCloudPrefix(arguments.source_id));
  req.set_text(arguments.text);
  req.set_date_from(arguments.period.date_from);
  req.set_date_to(arguments.period.date_to);
  req.set_offset(arguments.offset);
  req.set_limit(kFilesPerIndexRead);
  auto resp = client_.CloudSearch().ListCloudFiles(ctx, req);
  if (!resp) return base::Fail(NotFound(std::move(resp.error())));

  json::Writer w;
  w.BeginObject();
  w.Key("documents");
  int64_t entries = 0;
  size_t runes = 0;
  for (const v2::CloudFile& f : resp->files()) {
    // Filled by position, so the order here must follow the declaration of Entry.
    Entry e{cloud::WithCloudPrefix(f.document_id()), f.name(), f.path(), f.page_count(),
            cloud::UtcDay(f.modified_at())};
    auto text = json::Marshal(e);
    if (!text) return base::Fail(text.error());
    // Measured in characters, not bytes, and for the entries alone; the brackets and commas around
    // them are not counted.
    size_t length = base::RuneCount(*text);
    // The first entry is written however long it is. Otherwise a single oversized one would give
    // an empty page and the listing could not move past it. Files left out here are fetched again
    // by the next read.
    if (entries > 0 && runes + length > static_cast<size_t>(index::kIndexPageRunes)) break;
    // Opened only with the first entry, so that an empty listing can still be written as null
    // below.
    if (entries == 0) w.BeginArray();
    w.Raw(*text);
    runes += length;
    ++entries;
  }
  if (entries > 0) {
    w.EndArray();
  } else {
    w.Null();
  }
  // The offset of a cloud listing counts files.
  int64_t next = static_cast<int64_t>(arguments.offset) + entries;
  // With offset 20, 12 entries written and a total of 100, the next offset is 32. A next offset of
  // 0 would send the caller back to the page just read, so it is left out.
  if (next < resp->total() && next != 0) {
    w.Key("next_offset");
    w.Write(next);
  }
  w.EndObject();
  return std::move(w).Finish();
}

base::Result<std::string> Retrieval::Document(const base::Context& ctx,
                                              std::string_view document_id) {
  if (!index::IsCloudID(document_id)) return base::Fail(index::kErrNotFound);
  v2::GetCloudDocumentRequest req;
  req.set_organization_id(organization_id_);
  req.set_document_id(cloud::WithoutCloudPrefix(document_id));
  auto resp = client_.CloudSearch().GetCloudDocument(ctx, req);
  if (!resp) return base::Fail(NotFound(std::move(resp.error())));
  // Only the top level is decoded and the values stay raw, so fields this code does not know are
  // handed on as the cloud wrote them.
  std::map<std::string, json::RawValue> description;
  if (auto d = json::Decode(resp->text(), &description); !d) return base::Fail(d.error());
  auto id = json::Marshal(std::string(document_id));
  if (!id) return base::Fail(id.error());
  // Puts in the id the caller used, prefix included, so that it can be passed straight back to the
  // other methods.
  description["document_id"] = json::RawValue{std::move(*id)};
  return json::Marshal(description);
}

base::Result<std::vector<agent::SourcePage>> Retrieval::ReadPages(
    const base::Context& ctx, std::string_view document_id,
    const std::vector<int32_t>& page_indices) {
  if (!index::IsCloudID(document_id)) return base::Fail(index::kErrNotFound);
  const std::string cloud_id = cloud::WithoutCloudPrefix(document_id);
  v2::ReadCloudPagesRequest req;
  req.set_organization_id(organization_id_);
  req.set_document_id(cloud_id);
  for (int32_t i : page_indices) req.add_page_indices(i);
  auto resp = client_.CloudSearch().ReadCloudPages(ctx, req);
  if (!resp) {
    // Only a page out of range needs more work; other errors go back at once.
    if (resp.error().code() != base::Code::kOutOfRange) {
      return base::Fail(NotFound(std::move(resp.error())));
    }
    // The refusal does not give the number of pages, so the document is asked for as well and the
    // error can name the valid range. If this second request fails, its error is the one returned.
    v2::GetCloudDocumentRequest doc_req;
    doc_req.set_organization_id(organization_id_);
    doc_req.set_document_id(cloud_id);
    auto doc = client_.CloudSearch().GetCloudDocument(ctx, doc_req);
    if (!doc) return base::Fail(NotFound(std::move(doc.error())));
    return base::Fail(index::PageRangeError(doc->page_count()));
  }
  std::vector<agent::SourcePage> pages;
  pages.reserve(resp->pages_size());
  for (const v2::CloudPage& p : resp->pages()) {
    agent::SourcePage page;
    // Cites the caller's prefixed id. The name, source and address below belong to the document
    // and are the same on each page.
    page.citation = {std::string(document_id), p.page_index()};
    page.kind = std::string(agent::kSourceIndex);
    page.index_source_id = cloud::WithCloudPrefix(resp->source_id());
    page.document_name = resp->name();
    page.markdown = p.markdown();
    page.page_count = resp->page_count();
    page.url = resp->web_url();
    page.provider = cloud::ProviderName(resp->provider());
    pages.push_back(std::move(page));
  }
  return pages;
}

// The cloud does the filtering, while the grouping is done here: group_by is not sent and takes
// effect when the rows are built from the cards.
base::Result<index::FoundDocuments> Retrieval::FindDocuments(
    const base::Context& ctx, const index::FindArguments& arguments) {
  v2::FindCloudDocumentsRequest req;
  req.set_organization_id(organization_id_);
  req.set_type(arguments.type);
  req.set_party(arguments.party);
  req.set_party_role(arguments.party_role);
  req.set_text(arguments.text);
  req.set_folder(arguments.folder);
  req.set_date_from(arguments.period.date_from);
  req.set_date_to(arguments.period.date_to);
  req.set_deadline_from(arguments.deadline_from);
  req.set_deadline_to(arguments.deadline_to);
  AddSources(req, source_ids_);
  auto resp = client_.CloudSearch().FindCloudDocuments(ctx, req);
  if (!resp) return base::Fail(std::move(resp.error()));
  index::FoundDocuments out;
  out.matches.reserve(resp->documents_size());
  for (const v2::FoundCloudDocument& d : resp->documents()) {
    ingest::Card card;
    // Unknown fields are allowed, so a card with additional fields still reads. A card that cannot
    // be decoded fails the whole search instead of dropping one match.
    if (auto s = json::Decode(d.card_json(), &card, {.allow_unknown_fields = true}); !s) {
      return base::Fail(s.error());
    }
    agent::ScanRow base;
    base.citation = {cloud::WithCloudPrefix(d.document_id()), 0};
    base.index_source_id = cloud::WithCloudPrefix(d.source_id());
    base.document_name = d.name();
    index::Match m;
    m.row = index::CardRow(base, card, arguments.group_by);
    // A document without a file id gets its own prefixed id in its place, so the field is not left
    // empty.
    m.file = d.file_id().empty() ? m.row.citation.document_id : d.file_id();
    m.path = JoinedPath(d.folder(), d.name());
    out.matches.push_back(std::move(m));
  }
  // Has to follow the loop, as the scan is built from the finished matches.
  out.scan = index::FindScan(arguments, out.matches);
  out.truncated = resp->truncated();
  return out;
}

base::Result<index::FoundDocuments> Retrieval::Entity(const base::Context& ctx,
                                                      const index::EntityArguments& arguments) {
  v2::GetCloudEntityRequest req;
  req.set_organization_id(organization_id_);
  req.set_name(arguments.name);
  AddSources(req, source_ids_);
  auto resp = client_.CloudSearch().GetCloudEntity(ctx, req);
  if (!resp) return base::Fail(std::move(resp.error()));
  std::vector<agent::ScanRow> rows;
  rows.reserve(resp->relations_size());
  for (const v2::CloudEntityRelation& r : resp->relations()) {
    index::EntityRow row{
        .entity = r.entity(),
        .relation = r.relation(),
        .name = r.name(),
        .type = r.type(),
        .also_named = {r.also_named().begin(), r.also_named().end()},
        .vat_id = r.vat_id(),
        .documents = r.documents(),
        .last_date = r.last_date(),
        .document_id = cloud::WithCloudPrefix(r.document_id()),
        .source_id = cloud::WithCloudPrefix(r.source_id()),
        .document_name = r.document_name(),
        .page_index = r.page_index(),
    };
    rows.push_back(row.Row());
  }
  // Only the scan is filled; the matches stay empty, because the rows describe relations and not
  // found files.
  index::FoundDocuments out;
  out.scan = index::EntityScan(arguments, std::move(rows));
  return out;
}

// Gives no figures for any document or page, as a success and without a request, so callers need
// no special case for cloud documents.
base::Result<std::vector<index::Figure>> Retrieval::Figures(const base::Context&, std::string_view,
                                                            int32_t) {
  return std::vector<index::Figure>{};
}

}  // namespace ostrel::cloudindex
