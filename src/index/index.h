// One organization's local index: a SQLite database of the person's folder sources, their
// files, pages, chunk vectors and document cards, with the collaborators that fill it.
//
//   auto index = index::Index::Open(data_dir + "/index-" + org + ".sqlite", embedder, converter);
//   if (!index) return base::Fail(index.error());
//   auto id = (*index)->AddSource(ctx, "/home/me/Documents");
//   ...
//   (void)(*index)->Close();
//
// The index is shared by every request and task of its organization; background work holds it
// by shared ownership. Closing does not wait for that work, whose calls then fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "index/card_cache.h"
#include "index/converter.h"
#include "index/errors.h"
#include "index/estimate.h"
#include "index/extracted.h"
#include "index/retrieval.h"
#include "index/scan_progress.h"
#include "index/store.h"
#include "index/sync_map.h"
#include "index/vectors.h"
#include "index/walk.h"
#include "ingest/document_page.h"
#include "ingest/markers.h"
#include "ingest/records.h"
#include "llm/model.h"

namespace ostrel::index {

// Why files or pages of a source wait: "index_pages", "storage", "connection", or empty.
using WaitReason = std::string;
// Why files lack a card after the last card run: "connection", "credits", "failed", or empty.
using CardFailure = std::string;

// The card failure an error means: "credits", "failed" or "connection".
CardFailure CardFailureOf(const base::Error& error);

// The card pipeline of every card written now; a card of another pipeline counts as missing.
inline constexpr std::string_view kCardPipeline = "cards-v37/deepseek-v4.1-flash-1017";

// The reason a failure text names, by the first of "index_capacity", "storage_limit" and
// "no_connection" it contains, else fallback.
WaitReason WaitReasonOf(std::string_view failure, std::string_view fallback);

// The status of one folder source.
struct Source {
  std::string id;
  std::string path;
  bool estimated = false;
  int64_t files = 0;
  int64_t pages = 0;
  int64_t pages_without_text = 0;
  int64_t failed_files = 0;
  int64_t files_past_capacity = 0;
  int64_t files_without_storage = 0;
  int64_t files_without_connection = 0;
  int64_t pages_without_vectors = 0;
  WaitReason vectors_wait;
  int64_t files_without_card = 0;
  CardFailure cards_failure;
  bool unavailable = false;
  bool scanning = false;
  ScanStage scan_stage;
  int scan_done = 0;
  int scan_total = 0;
  int scan_pages_read = 0;
  int scan_page_count = 0;
  // Zero before the first scan.
  std::chrono::system_clock::time_point scanned_at;
};

// One file of a source.
struct SourceFile {
  std::string id;
  std::string path;
  std::string name;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
  int64_t pages = 0;
  int64_t pages_without_text = 0;
  bool failed = false;
  WaitReason waits_for;
  std::string type;
  std::string title;
  std::string date;
};

// A stored file as callers read it.
struct File {
  std::string path;  // "attachment:" and the content hash for a chat attachment
  int64_t page_count = 0;
  int64_t pages_without_text = 0;
};

// A figure of a stored page: its id ("image" for the whole page) and its picture.
struct PageFigure {
  std::string id;
  std::string media_type;
  std::string data;
};

// A file attached to a question, as the conversation records it.
struct Attachment {
  std::string id;
  int64_t page_count = 0;
};

// The limits of one attachment.
inline constexpr int64_t kAttachmentMaxBytes = 32 << 20;
inline constexpr int kAttachmentMaxPages = 100;
inline constexpr int kAttachmentMaxMinutes = 60;

// The last sending of a file to the cloud, for its back-off.
struct Send {
  std::chrono::system_clock::time_point at;
  int failures = 0;
};

// A scan commits the files it read together, once this many wait or the first has waited this
// long; a process killed mid-scan loses at most those of the open batch, read again next time.
inline constexpr size_t kScanBatchFiles = 100;
inline constexpr std::chrono::milliseconds kScanBatchTime{250};
// And once the texts it holds reach this size, so large files do not pile up in memory.
inline constexpr size_t kScanBatchBytes = 16 << 20;

// Cloud readings are not sent again within an hour of the last, doubling per failure to a day.
inline constexpr std::chrono::hours kResendAfter{1};
inline constexpr std::chrono::hours kResendAtMost{24};

class Index {
 public:
  // Opens (creating and migrating) the database at path. The embedder and converter may be
  // null; without a converter only files read on this computer are supported.
  static base::Result<std::shared_ptr<Index>> Open(const std::string& path,
                                                   std::shared_ptr<llm::Embedder> embedder,
                                                   std::shared_ptr<Converter> converter);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Closes the database; later calls fail.
  base::Status Close();

  // Sources and files.
  base::Result<std::vector<Source>> Sources(const base::Context& ctx);
  // Adds a folder, waiting for acceptance of its estimate; the new source's id.
  base::Result<std::string> AddSource(const base::Context& ctx, std::string_view path);
  base::Status AcceptSource(const base::Context& ctx, std::string_view id);
  base::Status RemoveSource(const base::Context& ctx, std::string_view id);
  base::Result<File> GetFile(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<SourceFile>> SourceFiles(const base::Context& ctx,
                                                    std::string_view source_id);
  // The texts of the pages asked, in the order asked; kErrNotFound for an index outside the
  // file.
  base::Result<std::vector<std::string>> PageTexts(const base::Context& ctx,
                                                   std::string_view file_id,
                                                   std::span<const int32_t> pages);

  // Brings the index up to date with one accepted folder source: reads what is new, changed or
  // due again, deletes what is gone, then gives pages their vectors. kErrNotFound for the
  // attachments, an unknown or an estimated source; kErrScanning while another scan of it runs;
  // kErrUnavailable when its folder cannot be walked, or is walked empty while files of it are
  // known.
  base::Status Scan(const base::Context& ctx, std::string_view source_id);

  // The figures of a page's stored picture; empty without a store, a rendered page or its
  // object.
  base::Result<std::vector<PageFigure>> PageFigures(const base::Context& ctx,
                                                    std::string_view file_id, int32_t page);

  // Reads a file sent with a question into the index, or takes the reading of its content
  // made before. kErrUnsupported, "the file is empty", kErrAttachmentTooLong, kErrNoUsage, or
  // the failure text stored for the file.
  base::Result<Attachment> Attach(const base::Context& ctx, const std::string& path);
  // Deletes every attachment whose id is not in keep.
  base::Status ForgetAttachments(const base::Context& ctx, std::span<const std::string> keep);

  // Forgets the send records of every file under the source's folder, so due files are retried
  // at the next scan.
  void SendAgain(const base::Context& ctx, std::string_view source_id);

  // Gives the index the organization's object store of derived data and the organization id
  // its objects and file ids are formed with. Called once, right after Open.
  void UseStore(std::shared_ptr<Store> store, std::string organization_id);
  // The organization the object store came with; empty without a store.
  const std::string& StoreOrganization() const { return store_organization_; }
  // Gives the index the model that fills document cards. Called once, right after Open.
  void UseDescriber(std::shared_ptr<llm::Completer> describer);

  // The cloud work that indexing the folder would cost, walked as a scan walks it; counted is
  // told (files handled, files to count) after each file.
  base::Result<FolderCount> CountFolder(const base::Context& ctx, const std::string& root,
                                        const std::function<void(int, int)>& counted) const;
  // The work of one file; data: its bytes when the caller has read them already.
  base::Result<FileWork> CountFile(const std::string& path,
                                   const std::string* data = nullptr) const;

  // The wait reason of the last embedding run.
  WaitReason VectorsWait() const {
    auto w = vectors_wait_.load();
    return w ? *w : WaitReason();
  }

  // The database, for the readers of the index.
  db::Database& database() { return *db_; }
  // The parsed cards of the documents table, for the card queries.
  CardCache& cards() { return cards_; }
  llm::Embedder* embedder() const { return embedder_.get(); }
  Converter* converter() const { return converter_.get(); }

  // The texts of the pages asked, without the range check.
  base::Result<std::vector<std::string>> PageTextsUnchecked(const base::Context& ctx,
                                                            std::string_view file_id,
                                                            std::span<const int32_t> pages);
  // The folder of an accepted source; kErrNotFound for an unknown or estimated one.
  base::Result<std::string> SourcePath(const base::Context& ctx, std::string_view id);
  // Gives the pages of deleted rows back to the file system.
  base::Status FreeSpace(const base::Context& ctx);

  // Whether the file at path was sent to the cloud within its back-off.
  bool SentRecently(const std::string& path) const;
  // Records a reading that involved the cloud.
  void NoteSend(const std::string& path, int64_t pages_without_text, bool read_pages,
                const std::optional<base::Error>& error);
  void MarkSent(const std::string& path, bool failed);
  // The clock of the back-off; the system clock unless a test sets one.
  void SetClock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }
  // Drops the in-memory cache of chunk vectors; a search holding the old list goes on with it.
  void DropVectors();

  // The cached chunk vectors, every row of chunks in the order the database gives them, loaded
  // first when absent; a failed load caches nothing.
  base::Result<std::shared_ptr<const ChunkVectors>> LoadedVectors(const base::Context& ctx);

 private:
  struct Copy {
    Extracted pages;
    bool found = false;
  };
  struct Extract {
    Extracted pages;
    std::vector<ingest::Attachment> attachments;
  };
  struct Reading {
    Extracted pages;
    std::optional<ingest::Vectors> vectors;  // the file's stored vectors
    std::optional<base::Error> error;        // may come with pages
  };
  struct Indexed {
    std::string id;
    bool share = false;  // the file counts as indexed for sharing
  };
  struct AttachmentReading {
    std::vector<ingest::DocumentPage> pages;
    int missing = 0;
    bool read_pages = false;
    std::optional<base::Error> error;
  };
  struct PageChunk {
    int64_t page_id = 0;
    int64_t number = 0;
    std::string text_hash;
  };
  struct MissingCardRef {
    std::string id;
    std::string path;
    std::string source_path;  // folder and name, from the source folder's own name
    std::string content_hash;
  };
  struct FileVectors {
    std::string content_hash;
    ingest::Vectors vectors;
    bool complete = false;
  };
  struct Batch {
    std::vector<std::string> inputs;
    std::vector<PageChunk> places;
    std::vector<ingest::IndexedPage> pages;
    int64_t last_page = 0;  // the last page id the batch took or passed over
    bool more = false;      // pages after last_page may still lack vectors
    // The embedder's, one an input.
    std::vector<std::vector<float>> vectors;
  };

 public:
  // Indexes one file into its rows: the given id or a new one, and whether it counts as indexed
  // for sharing. A failed reading is stored with the file, not returned. data: the bytes
  // content_hash was taken of, when the caller has read them.
  base::Result<Indexed> IndexFile(const base::Context& ctx, const std::string& source_id,
                                  std::string file_id, const FoundFile& found,
                                  std::string content_hash, const std::string& stored_path,
                                  const std::string& folder, const std::string* data = nullptr);
  // A file read and ready for its rows.
  struct Prepared {
    std::string file_id;
    std::string source_id;
    std::string stored_path;
    std::string name;
    std::string folder;
    std::string content_hash;
    int64_t size = 0;
    int64_t modified = 0;
    Extracted pages;
    // By page, made while reading so a batch's transaction only writes.
    std::vector<std::string> text_hashes;
    std::vector<std::string> stems;
    std::string failure_text;
    std::optional<ingest::Vectors> stored_vectors;
    // Its id was made for it and no rows of it were committed yet: nothing stored to replace.
    bool fresh = false;
    // The bytes the batch holds for it.
    size_t Bytes() const;
  };
  // Reads one file for IndexFile without writing it. before_read is told the content hash
  // before the pages are read, so a caller holding unwritten files can write them first; its
  // failure is returned.
  base::Result<Prepared> PrepareFile(
      const base::Context& ctx, const std::string& source_id, std::string file_id,
      const FoundFile& found, std::string content_hash, const std::string& stored_path,
      const std::string& folder, const std::string* data = nullptr,
      const std::function<base::Status(const std::string&)>& before_read = {});
  // Writes the rows of files read by PrepareFile in one transaction; once it is committed the
  // files are no longer fresh, so writing them again replaces their rows.
  base::Status StoreFiles(const base::Context& ctx, std::span<Prepared> files);
  // What follows a file's committed rows: its card shared, its stored vectors taken.
  base::Result<Indexed> FinishFile(const base::Context& ctx, const Prepared& file);
  // Stores the card of a file, replacing an earlier one.
  base::Status SaveCard(const base::Context& ctx, const std::string& file_id,
                        const ingest::Card& card);
  // Stores the cards of files in one transaction: a card run's workers save together, so they
  // do not queue for a commit of their own each.
  base::Status SaveCards(const base::Context& ctx,
                         std::span<const std::pair<std::string, ingest::Card>> cards);
  // The card of an e-invoice at path, read on this computer.
  static std::optional<ingest::Card> InvoiceCardOf(const std::string& path);
  // Makes the missing cards of the whole index; progress is told (done, total). Fails only when
  // the files cannot be listed or the context ended.
  base::Status DescribeMissing(const base::Context& ctx,
                               const std::function<void(int, int)>& progress);
  // The stored card of a file, or none.
  base::Result<std::optional<ingest::Card>> FileCard(const base::Context& ctx,
                                                     std::string_view file_id);
  // Why files lack a card after the last card run.
  CardFailure CardsFailure() const {
    auto f = cards_failure_.load();
    return f ? *f : CardFailure();
  }
  // Gives every page with text but no vectors its vectors; embedder failures leave the pages
  // waiting with the reason kept.
  base::Status EmbedMissing(const base::Context& ctx);

 private:
  base::Result<Copy> CopyPages(const base::Context& ctx, std::string_view file_id,
                               std::string_view content_hash);
  // data: the file's bytes when the caller has read them already, so they are read once.
  static base::Result<Extract> ExtractFile(const std::string& path, const ingest::Type& type,
                                           const std::string* data = nullptr);
  Reading Read(const base::Context& ctx, const std::string& path, const std::string& file_id,
               const std::string& content_hash, const std::string* data = nullptr);
  std::optional<base::Error> Convert(const base::Context& ctx, const std::string& path,
                                     Extracted& pages, const std::string* data = nullptr);
  AttachmentReading ReadAttachment(const base::Context& ctx, const ingest::Attachment& attachment);
  std::pair<bool, std::optional<base::Error>> ReadAttachments(
      const base::Context& ctx, Extracted& pages,
      const std::vector<ingest::Attachment>& attachments);
  base::Result<bool> CopyCard(const base::Context& ctx, const std::string& file_id,
                              const std::string& content_hash);
  base::Result<ingest::Card> ReadCard(const base::Context& ctx, const std::string& file_id,
                                      const std::string& source_path);
  base::Result<ingest::Card> FillCard(const base::Context& ctx, std::string_view input,
                                      std::span<const ingest::CardPage> pages);
  // The card to save for the file, or none when another file's card was copied to it.
  base::Result<std::optional<ingest::Card>> Describe(const base::Context& ctx,
                                                     const MissingCardRef& file);
  template <typename T>
  bool OpenStored(const base::Context& ctx, const ingest::Address& address, T* value);
  std::optional<ingest::Document> StoredDocument(const base::Context& ctx,
                                                 const std::string& content_hash);
  std::optional<ingest::Vectors> StoredVectors(const base::Context& ctx,
                                               const std::string& content_hash);
  std::optional<ingest::Card> StoredCard(const base::Context& ctx, const std::string& content_hash);
  base::Status PutParts(const base::Context& ctx, const std::vector<ingest::Part>& parts,
                        const ingest::FilePages& file);
  base::Result<FileVectors> GatherVectors(const base::Context& ctx, const std::string& file_id);
  void ReshareCard(const base::Context& ctx, const std::string& file_id);

 public:
  // Seals and puts the vectors of each file whose pages all have them.
  void Share(const base::Context& ctx, const std::vector<std::string>& file_ids);
  // Seals and puts a new card under its content.
  void ShareCard(const base::Context& ctx, const std::string& content_hash,
                 const ingest::Card& card);
  // Takes a file's stored vectors for its pages whose text hash still matches.
  base::Status TakeStoredVectors(const base::Context& ctx, const std::string& file_id,
                                 const ingest::Vectors& vectors);
  // Renews, once a day, every stored object the index relies on; puts again what was lost.
  void Touch(const base::Context& ctx);

 private:
  // One run of Scan, with its state (scan_run.h).
  class ScanRun;

  // The next batch of pages without vectors whose ids come after after_page, but for those of
  // the text hashes `waiting`, whose vectors wait to be saved and copied to them.
  base::Result<Batch> PagesToEmbed(const base::Context& ctx, int64_t after_page,
                                   const std::set<std::string>& waiting);
  // The batches' vectors in one transaction, with their copies to the pages of equal text.
  base::Status SaveVectors(const base::Context& ctx, std::span<const Batch> batches);

  Index(std::shared_ptr<db::Database> db, std::shared_ptr<llm::Embedder> embedder,
        std::shared_ptr<Converter> converter)
      : db_(std::move(db)), embedder_(std::move(embedder)), converter_(std::move(converter)) {}

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<llm::Embedder> embedder_;
  std::shared_ptr<Converter> converter_;
  SyncMap<std::string, std::shared_ptr<ScanProgress>> scanning_;
  SyncMap<std::string, bool> unavailable_;
  SyncMap<std::string, Send> sent_;
  std::mutex embedding_;  // one embedding run at a time
  // Counts commits that wrote pages; a run that left no page waiting notes the count it began
  // at, so a rescan with nothing written reads no page table for vectors.
  std::atomic<uint64_t> pages_written_{0};
  std::optional<uint64_t> embedded_through_;  // guarded by embedding_
  std::atomic<std::shared_ptr<const WaitReason>> vectors_wait_;
  std::mutex vectors_mu_;  // guards vectors_
  std::shared_ptr<const ChunkVectors> vectors_;
  CardCache cards_;
  std::shared_ptr<Store> store_;
  std::string store_organization_;
  std::mutex touching_;  // one renewal of stored objects at a time
  std::chrono::system_clock::time_point touched_at_;
  std::shared_ptr<llm::Completer> describer_;
  std::mutex describing_;  // one card run at a time
  std::atomic<std::shared_ptr<const CardFailure>> cards_failure_;
  std::shared_ptr<base::Clock> clock_;

  friend class IndexTest;
};

}  // namespace ostrel::index
