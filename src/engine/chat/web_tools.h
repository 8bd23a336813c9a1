// The web tools of a turn: the cloud's web search and a page fetcher with a public web client of
// its own, both made afresh for the turn and paid for by the current organization.
//
//   toolsets.push_back(chat::WebToolset(accounts, question, user_texts));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/types.h"
#include "engine/account/account_service.h"

namespace ostrel::engine::chat {

// `user_text`: the question, then every earlier message of the user, in order.
agent::Toolset WebToolset(std::shared_ptr<account::AccountService> accounts,
                          const std::string& question, std::vector<std::string> user_text);

}  // namespace ostrel::engine::chat
