// A model of the fake cloud's InferenceService for turns run end to end: a question is first
// answered with a calculate call, then with a streamed text; a title, a summary and follow-up
// suggestions get answers of their kind. A test can hold the answers (to stop a turn or kill
// the engine mid-turn) or have the cloud cut the answer's stream.
//
//   fakecloud::ScriptedModel model;
//   v2::Register(cloud.rpc(), model);  // before Start
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/v2/inference_service.connect.h"

namespace ostrel::fakecloud {

class ScriptedModel : public v2::InferenceServiceHandler {
 public:
  struct Script {
    std::string title = "Invoice totals";
    // The expressions of the first reply's calculate call; none: answer at once.
    std::vector<std::string> expressions = {"1200 + 800"};
    // Tool calls in place of calculate: one reply each, by name and JSON arguments, made while
    // the tool is offered; the answer follows them.
    std::vector<std::pair<std::string, std::string>> calls;
    // Calls one reply makes: the next ones, up to this many, while their tools are offered.
    size_t per_reply = 1;
    std::string answer = "The invoices total 2000 EUR.";
    std::vector<std::string> suggestions = {"Which invoice is the largest?",
                                            "Show the totals by month"};
    // Pieces the answer text is streamed in.
    size_t pieces = 4;
    // The answer fails after its first piece, without a final message.
    bool cut = false;
    // After its first piece the answer waits until its call ends (a turn stopped mid-answer).
    bool stall = false;
  };

  ScriptedModel() = default;
  explicit ScriptedModel(Script script) : script_(std::move(script)) {}

  void SetScript(Script script);
  // While held, the answer of a question (not titles or suggestions) waits for Release or for
  // its call to end.
  void Hold();
  void Release();
  // Answer calls that are waiting because of Hold.
  int waiting() const;
  // Complete calls received, of every kind.
  int calls() const;

  base::Status Complete(const base::Context& ctx, const v2::CompleteRequest& req,
                        rpc::ServerStream<v2::CompleteResponse>& stream) override;
  // Every input as the same unit vector, so an index searched through it finds its pages by
  // their words.
  base::Result<v2::EmbedResponse> Embed(const base::Context& ctx,
                                        const v2::EmbedRequest& req) override;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  Script script_;
  bool held_ = false;
  int waiting_ = 0;
  int calls_ = 0;
};

}  // namespace ostrel::fakecloud
