// Sharing a conversation with people of the organization: the conversation's row as sharing
// reads it, its mark as shared, and the participants the cloud keeps shown with the names and
// e-mail addresses of the organization's members.
//
//   auto row = chat::LocalConversationOf(ctx, store, user_id, conversation_id);
//   auto shown = chat::ShownParticipants(members, user_id, cloud_participants);
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/owner.h"
#include "engine/store.h"
#include "ostrel/engine/v1/chat_service.pb.h"
#include "ostrel/v1/membership.pb.h"
#include "ostrel/v2/record_service.pb.h"

namespace ostrel::engine::chat {

struct LocalConversation {
  std::string id;
  std::string organization;  // the row's organization
  std::string user_id;       // whose row it is
  std::string owner_id;      // who started the conversation
};

// The user's row of the conversation, whatever its organization: NotFound "conversation not
// found" without one, the internal error when the store fails.
base::Result<LocalConversation> LocalConversationOf(const base::Context& ctx, Store& store,
                                                    const std::string& user_id,
                                                    const std::string& conversation_id);

// Marks the user's row shared; it is not marked for sync (the cloud holds the participants).
base::Status MarkShared(const base::Context& ctx, Store& store, const Owner& owner,
                        const std::string& conversation_id);

// A participant as the app shows it: the name and e-mail address of the member with that user
// id (the last such member), both empty when none matches.
v1::Participant ShownParticipant(const std::vector<ostrel::v1::Membership>& members,
                                 const std::string& user_id, const v2::Participant& participant);
std::vector<v1::Participant> ShownParticipants(const std::vector<ostrel::v1::Membership>& members,
                                               const std::string& user_id,
                                               const std::vector<v2::Participant>& participants);

}  // namespace ostrel::engine::chat
