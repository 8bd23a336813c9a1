/*
 * Lists, adds and removes the people of a conversation, with the cloud holding the participants
 * and a local row telling who started it and in which organization. The procedures first check
 * that the sync service is there, then find the caller's row and, for a change, that the caller
 * owns it. The cloud's answer is joined with the organization's members to put names on user ids.
 * Sharing has one more order to keep: local data goes up before people are added, and the local
 * row is marked afterwards.
 */
#include "engine/chat/sharing.h"

#include <algorithm>
#include <set>

#include "engine/chat/chat_service.h"
#include "engine/errors.h"

namespace ostrel::engine::chat {

namespace {

using base::Code;
using base::Error;

base::Error NotFound() { return Error::Rpc(Code::kNotFound, "conversation not found"); }

// Tells a refusal that may mean the cloud has no such conversation from other failures. An error
// with no RPC inside counts as one of the others. ListParticipants uses it to give an owner a list
// anyway.
bool RefusedAsUnknown(const base::Error& err) {
  const base::Error* rpc = err.FindRpc();
  if (rpc == nullptr) return false;
  return rpc->code() == Code::kNotFound || rpc->code() == Code::kPermissionDenied ||
         rpc->code() == Code::kFailedPrecondition;
}

template <typename Repeated>
std::vector<v2::Participant> Listed(const Repeated& participants) {
  return std::vector<v2::Participant>(participants.begin(), participants.end());
}

// Works for any response type with a participants list of v1::Participant, so the three procedures
// share it.
template <typename Response>
Response Shown(const std::vector<ostrel::v1::Membership>& members, const std::string& user_id,
               const std::vector<v2::Participant>& participants) {
  Response r;
  for (auto& p : ShownParticipants(members, user_id, participants)) {
    *r.add_participants() = std::move(p);
  }
  return r;
}

}  // namespace

// Looks up the row by id and user together, so a conversation that only another user has in the
// store gives the same not-found answer as an unknown id.
base::Result<LocalConversation> LocalConversationOf(const base::Context& ctx, Store& store,
                                                    const std::string& user_id,
                                                    const std::string& conversation_id) {
  auto row = store.db().Read(ctx, [&](db::Conn& c) -> base::Result<LocalConversation> {
    auto stmt =
        c.Query("SELECT organization_id, owner_id FROM conversations WHERE id = ? AND user_id = ?",
                conversation_id, user_id);
    if (!stmt) return base::Fail(stmt.error());
    auto found = stmt->Step();
    if (!found) return base::Fail(found.error());
    if (!*found) return base::Fail(NotFound());
    return LocalConversation{.id = conversation_id,
                             .organization = stmt->Text(0),
                             .user_id = user_id,
                             .owner_id = stmt->Text(1)};
  });
  // The not-found error made above carries an RPC code and passes unchanged; a database error
  // without one is wrapped.
  if (!row && row.error().FindRpc() == nullptr) return base::Fail(Internal(row.error()));
  return row;
}

// Repeating it changes nothing, so sharing with further people may call it again. The user filter
// keeps the flag off rows that another user has for the same conversation.
base::Status MarkShared(const base::Context& ctx, Store& store, const Owner& owner,
                        const std::string& conversation_id) {
  return store.db().Write(ctx, [&](db::Conn& c) -> base::Status {
    auto done = c.Run("UPDATE conversations SET shared = 1 WHERE id = ? AND user_id = ?",
                      conversation_id, owner.user);
    if (!done) return base::Fail(done.error());
    return {};
  });
}

// A participant who is not among `members` keeps the id and flags but gets no name or email.
v1::Participant ShownParticipant(const std::vector<ostrel::v1::Membership>& members,
                                 const std::string& user_id, const v2::Participant& participant) {
  v1::Participant p;
  p.set_user_id(participant.user_id());
  p.set_owner(participant.owner());
  p.set_you(participant.user_id() == user_id);
  for (const auto& m : members) {
    if (m.user_id() != participant.user_id()) continue;
    p.set_name(m.name());
    p.set_email(m.email());
  }
  return p;
}

std::vector<v1::Participant> ShownParticipants(const std::vector<ostrel::v1::Membership>& members,
                                               const std::string& user_id,
                                               const std::vector<v2::Participant>& participants) {
  std::vector<v1::Participant> out;
  out.reserve(participants.size());
  for (const auto& p : participants) out.push_back(ShownParticipant(members, user_id, p));
  return out;
}

// ---- The three procedures ----

base::Result<std::pair<Owner, LocalConversation>> ChatService::SharedConversation(
    const base::Context& ctx, const std::string& conversation_id) {
  // Checked before the owner and row are looked up, so someone signed out is told to sign in and
  // not that the conversation is unknown.
  if (!options_.accounts->cloud().SignedIn(ctx)) {
    return base::Fail(Error::Rpc(Code::kFailedPrecondition, "sign in to share conversations"));
  }
  auto owner = options_.accounts->CurrentOwner(ctx);
  if (!owner) return base::Fail(std::move(owner.error()));
  auto row = LocalConversationOf(ctx, *options_.store, owner->user, conversation_id);
  if (!row) return base::Fail(std::move(row.error()));
  return std::pair{std::move(*owner), std::move(*row)};
}

base::Result<std::pair<Owner, LocalConversation>> ChatService::OwnConversation(
    const base::Context& ctx, const std::string& conversation_id) {
  auto shared = SharedConversation(ctx, conversation_id);
  if (!shared) return shared;
  // A row can belong to this user while owner_id names someone else. Such a user may list the
  // participants but not change them.
  if (shared->second.owner_id != shared->first.user) {
    return base::Fail(Failed(Code::kPermissionDenied, "not_conversation_owner",
                             "only the person who started a conversation shares it"));
  }
  return shared;
}

// Must come before `options_.sync` is used, as the procedures below call through it.
base::Status ChatService::SharingAvailable() const {
  if (options_.sync) return {};
  return base::Fail(
      Error::Rpc(Code::kUnimplemented, "conversations are shared through the sync service"));
}

base::Result<v1::ListParticipantsResponse> ChatService::ListParticipants(
    const base::Context& ctx, const v1::ListParticipantsRequest& req) {
  if (auto s = SharingAvailable(); !s) return base::Fail(std::move(s.error()));
  auto shared = SharedConversation(ctx, req.conversation_id());
  if (!shared) return base::Fail(std::move(shared.error()));
  const auto& [owner, row] = *shared;
  auto members = options_.sync->ListMembers(ctx, row.organization);
  if (!members) return base::Fail(std::move(members.error()));

  v2::ListParticipantsRequest out;
  out.set_organization_id(row.organization);
  out.set_conversation_id(row.id);
  auto listed = options_.accounts->cloud().Records().ListParticipants(ctx, out);
  // A refusal as unknown is accepted when the caller is the owner, and leaves this list empty to
  // be filled below. The same refusal for someone else, or a kUnavailable for the owner, ends the
  // call with the cloud's error.
  std::vector<v2::Participant> participants;
  if (listed) {
    participants = Listed(listed->participants());
  } else if (row.owner_id != owner.user || !RefusedAsUnknown(listed.error())) {
    return base::Fail(std::move(listed.error()));
  }
  // A conversation the cloud does not know (or has nobody in) has its owner alone.
  if (participants.empty()) {
    v2::Participant alone;
    alone.set_user_id(row.owner_id);
    alone.set_owner(true);
    participants.push_back(std::move(alone));
  }

  auto r = Shown<v1::ListParticipantsResponse>(*members, owner.user, participants);
  // Members not yet taking part become candidates: with members A, B and C and participants A and
  // B, C is the one candidate. An owner filled in above counts as taking part, so they are not
  // offered as a candidate.
  std::set<std::string> taking_part;
  for (const auto& p : participants) taking_part.insert(p.user_id());
  for (const auto& m : *members) {
    if (taking_part.contains(m.user_id())) continue;
    v2::Participant candidate;
    candidate.set_user_id(m.user_id());
    *r.add_candidates() = ShownParticipant(*members, owner.user, candidate);
  }
  return r;
}

base::Result<v1::ShareConversationResponse> ChatService::ShareConversation(
    const base::Context& ctx, const v1::ShareConversationRequest& req) {
  if (auto s = SharingAvailable(); !s) return base::Fail(std::move(s.error()));
  auto own = OwnConversation(ctx, req.conversation_id());
  if (!own) return base::Fail(std::move(own.error()));
  const auto& [owner, row] = *own;
  // The owner's own id is dropped: the owner and B become B alone, while the owner by themselves
  // leaves nothing and ends as no_people_chosen, like an empty request.
  std::vector<std::string> others;
  for (const auto& id : req.user_ids()) {
    if (id != owner.user) others.push_back(id);
  }
  if (others.empty()) {
    return base::Fail(Failed(Code::kInvalidArgument, "no_people_chosen",
                             "choose people to share the conversation with"));
  }
  // The conversation and its turns must be in the cloud before the people get it.
  if (auto s = options_.sync->SyncOnce(ctx, owner); !s) return base::Fail(std::move(s.error()));

  v2::ShareConversationRequest out;
  out.set_organization_id(row.organization);
  out.set_conversation_id(row.id);
  for (auto& id : others) out.add_user_ids(std::move(id));
  auto shared = options_.accounts->cloud().Records().ShareConversation(ctx, out);
  if (!shared) return base::Fail(std::move(shared.error()));
  // Marked after the cloud accepted the share, so a refused one leaves the local row as it was.
  if (auto s = MarkShared(ctx, *options_.store, owner, row.id); !s) {
    return base::Fail(Internal(s.error()));
  }
  auto members = options_.sync->ListMembers(ctx, row.organization);
  if (!members) return base::Fail(std::move(members.error()));
  return Shown<v1::ShareConversationResponse>(*members, owner.user, Listed(shared->participants()));
}

base::Result<v1::RemoveParticipantsResponse> ChatService::RemoveParticipants(
    const base::Context& ctx, const v1::RemoveParticipantsRequest& req) {
  if (auto s = SharingAvailable(); !s) return base::Fail(std::move(s.error()));
  auto own = OwnConversation(ctx, req.conversation_id());
  if (!own) return base::Fail(std::move(own.error()));
  const auto& [owner, row] = *own;
  v2::RemoveParticipantsRequest out;
  out.set_organization_id(row.organization);
  out.set_conversation_id(row.id);
  // The ids go out as given, unlike in ShareConversation, which drops the owner's own.
  for (const auto& id : req.user_ids()) out.add_user_ids(id);
  auto removed = options_.accounts->cloud().Records().RemoveParticipants(ctx, out);
  if (!removed) return base::Fail(std::move(removed.error()));
  auto members = options_.sync->ListMembers(ctx, row.organization);
  if (!members) return base::Fail(std::move(members.error()));
  return Shown<v1::RemoveParticipantsResponse>(*members, owner.user,
                                               Listed(removed->participants()));
}

}  // namespace ostrel::engine::chat
