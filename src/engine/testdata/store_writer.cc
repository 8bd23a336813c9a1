// Writes turns into a state store until it is killed: for ever, adds a turn, says so, finishes
// it with an answer, says so. Each line on standard output follows a committed write. With a
// number of writers, that many threads do so at once, each in a conversation of its own, so
// their writes are committed in groups:
//   store_writer <path> [writers]   →   "started <turn id>", "finished <turn id>", ...
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/conversations.h"
#include "engine/store.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  if (argc != 2 && argc != 3) return 2;
  const int writers = argc == 3 ? std::atoi(argv[2]) : 1;
  auto store = engine::OpenStore(argv[1]);
  if (!store) return 1;
  const engine::Owner owner{"u-1", "0a000000-0000-4000-8000-00000000000a"};
  const base::Context ctx = base::Context::Background();
  std::mutex out_mu;
  auto say = [&](const std::string& line) {
    std::lock_guard lock(out_mu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  auto write = [&] {
    auto conversation = engine::CreateConversation(ctx, **store, owner, "Load");
    if (!conversation) std::_Exit(1);
    for (int i = 0;; ++i) {
      auto turn = engine::AddTurn(ctx, **store, owner, *conversation,
                                  {.question = "question " + std::to_string(i)});
      if (!turn) std::_Exit(1);
      say("started " + *turn);
      engine::v1::Finished finished;
      finished.set_answer(std::string(2000, 'a') + std::to_string(i));
      if (!engine::FinishTurn(ctx, **store, owner, *turn, finished, {})) std::_Exit(1);
      say("finished " + *turn);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < writers; ++i) threads.emplace_back(write);
  write();
}
