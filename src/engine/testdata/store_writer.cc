// Writes turns into a state store until it is killed: for ever, adds a turn, says so, finishes
// it with an answer, says so. Each line on standard output follows a committed write:
//   store_writer <path>   →   "started <turn id>", "finished <turn id>", ...
#include <cstdio>
#include <string>

#include "engine/conversations.h"
#include "engine/store.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  if (argc != 2) return 2;
  auto store = engine::OpenStore(argv[1]);
  if (!store) return 1;
  const engine::Owner owner{"u-1", "0a000000-0000-4000-8000-00000000000a"};
  const base::Context ctx = base::Context::Background();
  auto conversation = engine::CreateConversation(ctx, **store, owner, "Load");
  if (!conversation) return 1;
  for (int i = 0;; ++i) {
    auto turn = engine::AddTurn(ctx, **store, owner, *conversation,
                                {.question = "question " + std::to_string(i)});
    if (!turn) return 1;
    std::printf("started %s\n", turn->c_str());
    std::fflush(stdout);
    engine::v1::Finished finished;
    finished.set_answer(std::string(2000, 'a') + std::to_string(i));
    if (!engine::FinishTurn(ctx, **store, owner, *turn, finished, {})) return 1;
    std::printf("finished %s\n", turn->c_str());
    std::fflush(stdout);
  }
}
