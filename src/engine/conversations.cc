/*
 * Reads and writes the conversations and turns of the local database, with each query limited to
 * the user of the owner passed in. A turn goes in together with a mark in started_turns;
 * FinishTurn later stores its result and removes the mark in one transaction. That result is kept
 * encoded in the finished column, and the functions that show turns, documents, pending calls or
 * waiting conversations decode it again with ReadStoredFinished. Most writes go through
 * WriteAndSignal, so that a successful change is followed by the change signal. Deleting a
 * conversation first queues the deletion of its cloud records, since the queue is filled from the
 * rows about to go.
 */
#include "engine/conversations.h"

#include <chrono>
#include <unordered_set>

#include "base/uuid.h"
#include "engine/turn_encoding.h"
#include "json/json.h"

namespace ostrel::engine {

namespace {

// The record types of queued deletions.
constexpr int kConversationRecord = 1;
constexpr int kTurnRecord = 2;

// Turns a list into one JSON text for a single column; ReadList takes it apart again when the
// conversation is read.
base::Result<std::string> JsonList(const std::vector<std::string>& items) {
  return json::Marshal(items);
}

// Runs fn in a write transaction; on success sends the change signal.
template <typename F>
auto WriteAndSignal(const base::Context& ctx, Store& store, F&& fn,
                    const std::function<void()>& placed = {}) {
  // The signal waits until Write has returned successfully, so whoever it wakes finds the new
  // rows, and a failed write wakes nobody. It does not look at how many rows changed: an update
  // that matched none still signals.
  auto result = store.db().Write(ctx, std::forward<F>(fn), placed);
  if (result) store.Changed();
  return result;
}

}  // namespace

// Takes the time from the context's clock rather than the system's, so the context decides which
// times are stored. Fractions of a millisecond are dropped.
int64_t NowMs(const base::Context& ctx) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().Now().time_since_epoch())
      .count();
}

base::Result<std::string> CreateConversation(const base::Context& ctx, Store& store,
                                             const Owner& owner, const std::string& title) {
  std::string id = base::Uuid::NewRandom().String();
  auto written = WriteAndSignal(ctx, store, [&](db::Conn& c) -> base::Status {
    // The user is written twice, as user_id and as owner_id. Equal values mark the conversation as
    // the person's own, which deletion, listing and the dirty count of a new turn all test for.
    auto n = c.Run(
        "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        id, owner.organization, owner.user, title, NowMs(ctx), owner.user);
    if (!n) return base::Fail(n.error());
    return {};
  });
  if (!written) return base::Fail(written.error());
  return id;
}

base::Status SetTitle(const base::Context& ctx, Store& store, const Owner& owner,
                      const std::string& id, const std::string& title,
                      const std::function<void()>& placed) {
  return WriteAndSignal(
      ctx, store,
      [&](db::Conn& c) -> base::Status {
        // An id that is unknown or belongs to another user matches no row, and the call still
        // succeeds; the count of changed rows is not examined.
        auto n = c.Run(
            "UPDATE conversations SET title = ?, dirty = dirty + 1 WHERE id = ? AND user_id = ?",
            title, id, owner.user);
        if (!n) return base::Fail(n.error());
        return {};
      },
      placed);
}

base::Status DeleteConversation(const base::Context& ctx, Store& store, const Owner& owner,
                                const std::string& id) {
  return WriteAndSignal(ctx, store, [&](db::Conn& c) -> base::Status {
    // Only what the person owns and pushed has a cloud record to delete.
    auto turns = c.Run(
        "INSERT OR REPLACE INTO record_deletions "
        "(id, type, conversation_id, organization_id, user_id, version) "
        "SELECT t.id, ?, t.conversation_id, c.organization_id, t.user_id, t.record_version "
        "FROM turns t JOIN conversations c ON c.id = t.conversation_id AND c.user_id = t.user_id "
        "WHERE c.id = ? AND c.organization_id = ? AND c.user_id = ? AND c.owner_id = c.user_id "
        "AND t.record_version > 0",
        kTurnRecord, id, owner.organization, owner.user);
    if (!turns) return base::Fail(turns.error());
    // The conversation's own record is queued separately from its turns and under its own type. If
    // it is already in the queue, the row is replaced, so the version held is the current one.
    auto conversation = c.Run(
        "INSERT OR REPLACE INTO record_deletions "
        "(id, type, conversation_id, organization_id, user_id, version) "
        "SELECT id, ?, id, organization_id, user_id, record_version FROM conversations "
        "WHERE id = ? AND organization_id = ? AND user_id = ? AND owner_id = user_id "
        "AND record_version > 0",
        kConversationRecord, id, owner.organization, owner.user);
    if (!conversation) return base::Fail(conversation.error());
    // There is no test of owner_id here: a conversation owned by someone else is also removed from
    // this database, only without a queued cloud deletion.
    auto deleted =
        c.Run("DELETE FROM conversations WHERE id = ? AND organization_id = ? AND user_id = ?", id,
              owner.organization, owner.user);
    if (!deleted) return base::Fail(deleted.error());
    // Remembers the id even when no conversation row matched. A second deletion of the same id
    // keeps the existing entry instead of failing the whole transaction on a duplicate.
    auto remembered = c.Run(
        "INSERT OR IGNORE INTO deleted_conversations (id, user_id) VALUES (?, ?)", id, owner.user);
    if (!remembered) return base::Fail(remembered.error());
    return {};
  });
}

base::Result<std::vector<llm::Message>> History(const base::Context& ctx, Store& store,
                                                const Owner& owner,
                                                const std::string& conversation_id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::vector<llm::Message>> {
    // Failed and unanswered turns are left out whole, so user and assistant messages strictly
    // alternate, two per turn. GetConversation counts by the same rule to tell which turns the
    // summary covers; if one condition changes, the other must follow.
    auto stmt = c.Query(
        "SELECT question, answer FROM turns WHERE conversation_id = ? AND user_id = ? "
        "AND failed = 0 AND answer != '' ORDER BY position",
        conversation_id, owner.user);
    if (!stmt) return base::Fail(stmt.error());
    std::vector<llm::Message> messages;
    auto each = stmt->Each([&](db::Statement& row) {
      messages.push_back({.role = "user", .content = row.Text(0)});
      messages.push_back({.role = "assistant", .content = row.Text(1)});
    });
    if (!each) return base::Fail(each.error());
    return messages;
  });
}

base::Result<agent::History> HistorySummary(const base::Context& ctx, Store& store,
                                            const Owner& owner,
                                            const std::string& conversation_id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<agent::History> {
    // summarized counts messages and not turns, taken from the start of what History returns: a
    // value of 4 stands for the first two answered turns. A missing conversation is kErrNotFound
    // here, whereas History answers an empty list.
    auto stmt =
        c.Query("SELECT summary, summarized FROM conversations WHERE id = ? AND user_id = ?",
                conversation_id, owner.user);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(kErrNotFound);
    return agent::History{.summary = stmt->Text(0), .summarized = stmt->Int64(1)};
  });
}

base::Status SaveHistorySummary(const base::Context& ctx, Store& store, const Owner& owner,
                                const std::string& conversation_id, const agent::History& history) {
  // Goes to the database directly and not through WriteAndSignal, so saving a summary sends no
  // change signal; it leaves dirty and updated_at alone as well. The text and its count are set in
  // one statement, since either one is wrong without the other.
  return store.db().Write(ctx, [&](db::Conn& c) -> base::Status {
    auto n =
        c.Run("UPDATE conversations SET summary = ?, summarized = ? WHERE id = ? AND user_id = ?",
              history.summary, history.summarized, conversation_id, owner.user);
    if (!n) return base::Fail(n.error());
    return {};
  });
}

namespace {

// The turn's rows, inside the caller's transaction; the new turn's id.
base::Result<std::string> InsertTurnRows(db::Conn& c, const Owner& owner,
                                         const std::string& conversation_id, const NewTurn& turn,
                                         const std::string& skills) {
  std::string id = base::Uuid::NewRandom().String();
  // The position is the number of turns already there, counted inside the insert: the first turn
  // gets 0, and the fourth gets 3. This relies on positions having no gaps. If only the middle one
  // of 0, 1 and 2 were deleted, the count of 2 would repeat a position in use, and ordering by
  // position would no longer tell which turn is last.
  auto n = c.Run(
      "INSERT INTO turns (id, user_id, conversation_id, position, question, model_id, mode, "
      "skill_names) VALUES (?, ?, ?, "
      "(SELECT count(*) FROM turns WHERE conversation_id = ? AND user_id = ?), ?, ?, ?, ?)",
      id, owner.user, conversation_id, conversation_id, owner.user, turn.question, turn.model_id,
      turn.mode, skills);
  if (!n) return base::Fail(n.error());
  // Until it finishes, the turn counts as running on this computer.
  auto started =
      c.Run("INSERT INTO started_turns (turn_id, user_id) VALUES (?, ?)", id, owner.user);
  if (!started) return base::Fail(started.error());
  return id;
}

// The statements of addTurn, inside the caller's transaction; the new turn's id.
base::Result<std::string> InsertTurn(const base::Context& ctx, db::Conn& c, const Owner& owner,
                                     const std::string& conversation_id, const NewTurn& turn,
                                     const std::string& skills) {
  // dirty counts changes of the person's own conversation only.
  auto touched = c.Run(
      "UPDATE conversations SET updated_at = ?, "
      "dirty = dirty + CASE WHEN owner_id = user_id THEN 1 ELSE 0 END "
      "WHERE id = ? AND organization_id = ? AND user_id = ?",
      NowMs(ctx), conversation_id, owner.organization, owner.user);
  if (!touched) return base::Fail(touched.error());
  // No row touched means that this organization and user have no such conversation. Stopping here
  // keeps a turn from being written for it. The update thus serves as the check of existence too,
  // with no separate query.
  if (*touched == 0) return base::Fail(kErrNotFound);
  return InsertTurnRows(c, owner, conversation_id, turn, skills);
}

}  // namespace

base::Result<std::string> AddTurn(const base::Context& ctx, Store& store, const Owner& owner,
                                  const std::string& conversation_id, const NewTurn& turn) {
  // Encoded before the transaction opens, so a list that cannot be encoded fails without the
  // database being touched.
  auto skills = JsonList(turn.skill_names);
  if (!skills) return base::Fail(skills.error());
  return WriteAndSignal(ctx, store, [&](db::Conn& c) -> base::Result<std::string> {
    auto turn_id = InsertTurn(ctx, c, owner, conversation_id, turn, *skills);
    if (!turn_id) return base::Fail(turn_id.error());
    // Part of the turn's own transaction: if a file row fails, the error fails the turn with it,
    // and no turn is left with only some of its files.
    if (auto s = InsertFiles(c, owner, conversation_id, *turn_id, turn.files); !s) {
      return base::Fail(s.error());
    }
    return turn_id;
  });
}

base::Result<StartedConversation> StartConversation(const base::Context& ctx, Store& store,
                                                    const Owner& owner, const std::string& title,
                                                    const NewTurn& turn) {
  auto skills = JsonList(turn.skill_names);
  if (!skills) return base::Fail(skills.error());
  std::string id = base::Uuid::NewRandom().String();
  return WriteAndSignal(ctx, store, [&](db::Conn& c) -> base::Result<StartedConversation> {
    // Written as creating it and adding the turn leave it (the turn one change more), without
    // a second statement on the row just made.
    auto n = c.Run(
        "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id, "
        "dirty) VALUES (?, ?, ?, ?, ?, ?, 2)",
        id, owner.organization, owner.user, title, NowMs(ctx), owner.user);
    if (!n) return base::Fail(n.error());
    // Calls InsertTurnRows and not InsertTurn, whose update of the conversation would raise dirty
    // from 2 to 3. The conversation is new, so the turn gets position 0.
    auto turn_id = InsertTurnRows(c, owner, id, turn, *skills);
    if (!turn_id) return base::Fail(turn_id.error());
    if (auto s = InsertFiles(c, owner, id, *turn_id, turn.files); !s) return base::Fail(s.error());
    return StartedConversation{.conversation_id = id, .turn_id = std::move(*turn_id)};
  });
}

base::Result<bool> Removed(const base::Context& ctx, Store& store, const Owner& owner,
                           const std::string& conversation_id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<bool> {
    auto stmt = c.Query(
        "SELECT removed FROM conversations WHERE id = ? AND organization_id = ? AND user_id = ?",
        conversation_id, owner.organization, owner.user);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    // A conversation that does not exist counts as not removed. The order of the two operands
    // matters: the column may only be read once Step has found a row.
    return *row && stmt->Bool(0);
  });
}

base::Result<std::string> LatestTurn(const base::Context& ctx, Store& store, const Owner& owner,
                                     const std::string& conversation_id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::string> {
    auto stmt = c.Query(
        "SELECT id FROM turns WHERE conversation_id = ? AND user_id = ? "
        "ORDER BY position DESC LIMIT 1",
        conversation_id, owner.user);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    // A conversation without turns, or an unknown one, gives an empty id and no error, so callers
    // have to test for it before using the id.
    return *row ? stmt->Text(0) : std::string();
  });
}

base::Status SetSuggestions(const base::Context& ctx, Store& store, const Owner& owner,
                            const std::string& turn_id,
                            const std::vector<std::string>& suggestions) {
  auto list = JsonList(suggestions);
  if (!list) return base::Fail(list.error());
  return WriteAndSignal(ctx, store, [&](db::Conn& c) -> base::Status {
    // Replaces the turn's whole list of suggestions; nothing is merged with what was stored
    // before.
    auto n =
        c.Run("UPDATE turns SET suggestions = ?, dirty = dirty + 1 WHERE id = ? AND user_id = ?",
              *list, turn_id, owner.user);
    if (!n) return base::Fail(n.error());
    return {};
  });
}

}  // namespace ostrel::engine

namespace ostrel::engine {

namespace ev1 = ostrel::engine::v1;

namespace {

// Whether a stored result waits for the person.
bool Waits(const ev1::Finished& f) {
  // Any one of these parts is enough. The listing asks this only about rows its query let through,
  // so a new kind of result that waits for the person has to be let through by kMayWaitTurn as
  // well as named here.
  return f.has_pending() || f.has_choices() || f.has_form() || f.has_review() || f.has_upload();
}

// Decodes into a separate list first, so a malformed text adds nothing to out. Items are appended
// and not replaced, so out has to be empty beforehand, as it is in a newly made turn.
base::Status ReadList(std::string_view text, google::protobuf::RepeatedPtrField<std::string>* out) {
  std::vector<std::string> items;
  if (auto s = json::Decode(text, &items); !s) return s;
  for (auto& item : items) out->Add(std::move(item));
  return {};
}

}  // namespace

// Finds conversations whose last turn may be waiting. NOT EXISTS drops a turn that has a later
// one: of positions 0, 1 and 2 only 2 can remain, so a question the person passed over no longer
// counts. The second column is NULL when the stored result is valid JSON, and the condition in the
// query has then settled the matter; otherwise it carries the text for the caller to decode. Only
// the user is bound, so conversations of all the person's organizations are found.
const std::string& WaitingConversationsSql() {
  static const std::string sql =
      "SELECT w.conversation_id, CASE WHEN json_valid(w.finished) THEN NULL ELSE w.finished END "
      "FROM turns w WHERE w.user_id = ?1 AND " +
      std::string(kMayWaitTurn) +
      " AND NOT EXISTS (SELECT 1 FROM turns l WHERE l.user_id = w.user_id "
      "AND l.conversation_id = w.conversation_id AND l.position > w.position)";
  return sql;
}

// The most recently updated conversation comes first. ReadConversations reads the columns by
// number, so a change in their order has to be made there too.
const char kListConversationsSql[] =
    "SELECT id, title, updated_at, shared, removed, owner_id FROM conversations "
    "WHERE organization_id = ?1 AND user_id = ?2 ORDER BY updated_at DESC";

namespace {

// Works in two passes: first it collects the ids of waiting conversations, then it lists the
// conversations and looks each one up in that set.
base::Result<std::vector<ListedConversation>> ReadConversations(const base::Context& ctx,
                                                                Store& store, const Owner& owner) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::vector<ListedConversation>> {
    // The few waiting turns that are their conversation's last, rather than a search of every
    // conversation's last turn and a reading of its result.
    auto waiting_stmt = c.Query(WaitingConversationsSql(), owner.user);
    if (!waiting_stmt) return base::Fail(waiting_stmt.error());
    std::unordered_set<std::string> waiting;
    auto found = waiting_stmt->Each([&](db::Statement& row) -> base::Status {
      // A result SQLite cannot read is judged, and refused, by the engine's reader as before.
      if (!row.IsNull(1)) {
        auto finished = ReadStoredFinished(row.TextView(1));
        // One result that cannot be decoded fails the whole listing, so a conversation is never
        // shown as not waiting merely because its result was unreadable.
        if (!finished) return base::Fail(finished.error());
        if (!Waits(*finished)) return {};
      }
      // Reached directly when the second column is NULL, as the query has already decided, or
      // after Waits has confirmed a result decoded here.
      waiting.insert(row.Text(0));
      return {};
    });
    if (!found) return base::Fail(found.error());

    auto stmt = c.Query(kListConversationsSql, owner.organization, owner.user);
    if (!stmt) return base::Fail(stmt.error());
    std::vector<ListedConversation> listed;
    auto each = stmt->Each([&](db::Statement& row) {
      ListedConversation& l = listed.emplace_back();
      auto& conv = l.conversation;
      conv.set_id(row.Text(0));
      conv.set_title(row.Text(1));
      conv.set_updated_at_ms(row.Int64(2));
      conv.set_shared(row.Bool(3));
      conv.set_removed(row.Bool(4));
      // The set may hold ids from other organizations of the same user; they match no listed row
      // and have no effect.
      conv.set_waits(waiting.contains(conv.id()));
      std::string_view owner_id = row.TextView(5);
      // The conversation belongs to somebody else. It is shown as shared whatever its own column
      // says, and the owner's id is handed on next to it. For the person's own conversations
      // owner_id stays empty, which is how callers can tell the two apart.
      if (owner_id != owner.user) {
        l.owner_id = std::string(owner_id);
        conv.set_shared(true);
      }
    });
    if (!each) return base::Fail(each.error());
    return listed;
  });
}

}  // namespace

base::Result<ConversationList> ListConversations(const base::Context& ctx, Store& store,
                                                 const Owner& owner) {
  // The key has to name everything the query depends on, or one person's list could be given to
  // another. The line breaks keep the parts apart: without them, organization "a" with user "bc"
  // and organization "ab" with user "c" would both end in "abc".
  auto rows = store.Kept<std::vector<ListedConversation>>(
      "conversations\n" + owner.organization + "\n" + owner.user,
      [&] { return ReadConversations(ctx, store, owner); });
  if (!rows) return base::Fail(rows.error());
  return ConversationList(std::move(*rows));
}

base::Result<StoredConversation> GetConversation(const base::Context& ctx, Store& store,
                                                 const Owner& owner, const std::string& id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<StoredConversation> {
    auto head = c.Query(
        "SELECT title, updated_at, shared, removed, summarized FROM conversations "
        "WHERE id = ? AND organization_id = ? AND user_id = ?",
        id, owner.organization, owner.user);
    if (!head) return base::Fail(head.error());
    auto found = head->Step();
    if (!found) return base::Fail(found.error());
    // Decided from the conversation's own row before any turn is read, so a conversation with no
    // turns is returned with an empty list, while an unknown one is an error.
    if (!*found) return base::Fail(kErrNotFound);
    StoredConversation out;
    out.conversation.set_id(id);
    out.conversation.set_title(head->Text(0));
    out.conversation.set_updated_at_ms(head->Int64(1));
    out.conversation.set_shared(head->Bool(2));
    out.conversation.set_removed(head->Bool(3));
    const int64_t summarized = head->Int64(4);

    auto stmt = c.Query(
        "SELECT id, question, answer, failed, model_id, mode, answered_at, skill_names, "
        "suggestions, steps, finished FROM turns WHERE conversation_id = ? AND user_id = ? "
        "ORDER BY position",
        id, owner.user);
    if (!stmt) return base::Fail(stmt.error());
    // Counts the messages of the answered turns passed so far, to be compared with summarized. It
    // depends on the rows coming in order of position.
    int64_t covered = 0;
    auto each = stmt->Each([&](db::Statement& row) -> base::Status {
      ev1::Turn t;
      t.set_id(row.Text(0));
      t.set_question(row.Text(1));
      t.set_answer(row.Text(2));
      t.set_failed(row.Bool(3));
      t.set_model_id(row.Text(4));
      t.set_mode(static_cast<ev1::Mode>(row.Int(5)));
      t.set_answered_at_ms(row.Int64(6));
      // An error from any of the decoders ends the reading and fails the whole call; no
      // conversation is returned with a turn missing.
      if (auto s = ReadList(row.TextView(7), t.mutable_skill_names()); !s) return s;
      if (auto s = ReadList(row.TextView(8), t.mutable_suggestions()); !s) return s;
      if (auto s = DecodeSteps(row.TextView(9), t.mutable_steps()); !s) return s;
      auto finished = ReadStoredFinished(row.TextView(10));
      if (!finished) return base::Fail(finished.error());
      ev1::Finished& f = *finished;
      // The decoded result is dropped after this row, so its parts are swapped into the turn
      // instead of being copied.
      t.mutable_blocks()->Swap(f.mutable_blocks());
      t.mutable_citations()->Swap(f.mutable_citations());
      // The presence test is needed because calling mutable_choices creates the message. Without
      // it, every turn would seem to offer choices, only empty ones. The same goes for the form,
      // pending call, review and upload below.
      if (f.has_choices()) t.mutable_choices()->Swap(f.mutable_choices());
      if (f.has_form()) t.mutable_form()->Swap(f.mutable_form());
      t.mutable_charts()->Swap(f.mutable_charts());
      if (f.has_pending()) t.mutable_pending()->Swap(f.mutable_pending());
      t.mutable_plan()->Swap(f.mutable_plan());
      if (f.has_review()) t.mutable_review()->Swap(f.mutable_review());
      if (f.has_upload()) t.mutable_upload()->Swap(f.mutable_upload());
      t.set_failure_code(f.failure_code());
      // Only what is needed to show a document goes along. Its markdown, pictures and styling stay
      // behind and are read through ConversationDocuments.
      for (const auto& d : f.documents()) {
        auto* doc = t.add_documents();
        doc->set_id(d.id());
        doc->set_name(d.name());
        doc->set_title(d.title());
        doc->set_slides(d.slides());
      }
      // The summary covers the earliest messages, two per answered turn.
      if (!t.failed() && !t.answer().empty()) {
        // With summarized at 4, the first two answered turns reach 2 and 4 and are marked, while
        // the third reaches 6 and is not. A failed turn in between adds nothing, as History leaves
        // it out. With summarized at 3, the second turn stays unmarked because only its question
        // is covered.
        covered += 2;
        t.set_summarized(summarized >= covered);
      }
      out.turns.push_back(std::move(t));
      return {};
    });
    if (!each) return base::Fail(each.error());
    return out;
  });
}

base::Result<std::vector<agent::Document>> ConversationDocuments(
    const base::Context& ctx, Store& store, const Owner& owner,
    const std::string& conversation_id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::vector<agent::Document>> {
    // The organization is checked through the join with conversations. An unknown conversation
    // simply yields no rows, so the answer is an empty list and not kErrNotFound.
    auto stmt = c.Query(
        "SELECT t.finished FROM turns t JOIN conversations c "
        "ON c.id = t.conversation_id AND c.user_id = t.user_id "
        "WHERE c.id = ? AND c.organization_id = ? AND c.user_id = ? ORDER BY t.position",
        conversation_id, owner.organization, owner.user);
    if (!stmt) return base::Fail(stmt.error());
    std::vector<agent::Document> documents;
    auto each = stmt->Each([&](db::Statement& row) -> base::Status {
      auto finished = ReadStoredFinished(row.TextView(0));
      if (!finished) return base::Fail(finished.error());
      // Documents come in the order of their turns and are not merged by id: one that appears in
      // the results of two turns is returned twice, the later state last.
      for (const auto& d : finished->documents()) {
        agent::Document doc;
        doc.id = d.id();
        doc.name = d.name();
        doc.title = d.title();
        doc.markdown = d.markdown();
        doc.slides = d.slides();
        doc.accent = d.accent();
        doc.logo = d.logo();
        for (const auto& [name, picture] : d.pictures()) doc.pictures[name] = picture;
        doc.created =
            std::chrono::system_clock::time_point(std::chrono::milliseconds(d.created_at_ms()));
        documents.push_back(std::move(doc));
      }
      return {};
    });
    if (!each) return base::Fail(each.error());
    return documents;
  });
}

base::Status FinishTurn(const base::Context& ctx, Store& store, const Owner& owner,
                        const std::string& turn_id, const ev1::Finished& finished,
                        const std::vector<ev1::Step>& steps) {
  // Both encodings are made before the write begins, so a result that cannot be encoded leaves the
  // turn untouched and still marked as started.
  auto stored = StoredFinished(finished);
  if (!stored) return base::Fail(stored.error());
  auto steps_json = EncodeSteps(steps);
  if (!steps_json) return base::Fail(steps_json.error());
  return WriteAndSignal(ctx, store, [&](db::Conn& c) -> base::Status {
    // The answer and the failed flag are also inside the encoded result. Their own columns let
    // History filter and read turns in SQL without decoding anything, so both forms have to be
    // written together.
    auto n = c.Run(
        "UPDATE turns SET answer = ?, steps = ?, failed = ?, finished = ?, answered_at = ?, "
        "dirty = dirty + 1 WHERE id = ? AND user_id = ?",
        finished.answer(), *steps_json, finished.failed(), *stored, NowMs(ctx), turn_id,
        owner.user);
    if (!n) return base::Fail(n.error());
    // Removed in the same transaction as the result is stored, so a turn is not seen as finished
    // and still running at once. Deleting a mark that is not there is no error.
    auto ended =
        c.Run("DELETE FROM started_turns WHERE turn_id = ? AND user_id = ?", turn_id, owner.user);
    if (!ended) return base::Fail(ended.error());
    return {};
  });
}

base::Status StartReview(const base::Context& ctx, Store& store, const Owner& owner,
                         const NewReview& review) {
  // The review is wrapped in an otherwise empty result, so that the turn is read back by the same
  // decoder as any other and Waits recognizes it.
  ev1::Finished holder;
  *holder.mutable_review() = review.review;
  auto stored = StoredFinished(holder);
  if (!stored) return base::Fail(stored.error());
  // Does not use WriteAndSignal, because this transaction can succeed without writing anything;
  // the bool tells whether there is a change to signal.
  auto inserted = store.db().Write(ctx, [&](db::Conn& c) -> base::Result<bool> {
    int64_t now = NowMs(ctx);
    auto n = c.Run(
        "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (id, user_id) DO NOTHING",
        review.id, owner.organization, owner.user, review.title, now, owner.user);
    if (!n) return base::Fail(n.error());
    // The conversation takes its id from the review, so a repeated start for the same user meets
    // the existing row. It is then left as it stands, with no second turn, and the call still
    // succeeds.
    if (*n == 0) return false;
    // The conversation was created just above, so its only turn takes position 0. The turn arrives
    // already answered, so it gets no mark in started_turns, and it shares one time with the
    // conversation.
    auto t = c.Run(
        "INSERT INTO turns (id, user_id, conversation_id, position, question, answer, finished, "
        "answered_at) VALUES (?, ?, ?, 0, ?, ?, ?, ?)",
        base::Uuid::NewRandom().String(), owner.user, review.id, review.question, review.answer,
        *stored, now);
    if (!t) return base::Fail(t.error());
    return true;
  });
  if (!inserted) return base::Fail(inserted.error());
  if (*inserted) store.Changed();
  return {};
}

base::Result<std::optional<ev1::PendingCall>> PendingCall(const base::Context& ctx, Store& store,
                                                          const Owner& owner,
                                                          const std::string& conversation_id,
                                                          const std::string& turn_id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::optional<ev1::PendingCall>> {
    auto stmt =
        c.Query("SELECT finished FROM turns WHERE id = ? AND user_id = ? AND conversation_id = ?",
                turn_id, owner.user, conversation_id);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    // An unknown turn and a turn that waits for no call give the same empty answer. Only a failed
    // query or a result that cannot be decoded is an error, so callers have three outcomes to tell
    // apart.
    if (!*row) return std::optional<ev1::PendingCall>();
    auto finished = ReadStoredFinished(stmt->TextView(0));
    if (!finished) return base::Fail(finished.error());
    if (!finished->has_pending()) return std::optional<ev1::PendingCall>();
    return std::optional<ev1::PendingCall>(finished->pending());
  });
}

}  // namespace ostrel::engine
