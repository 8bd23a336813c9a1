// The demo cloud's model: a stand-in that reads instead of thinking. For a question it searches
// the person's sources, reads the best pages and answers by quoting the sentences that share the
// most words with the question, each with its citation, numbers as the page writes them; a
// question about a sum adds the quoted amounts with the calculate tool. Its answers start by
// saying so. Titles, summaries, suggestions and document cards get plain answers of their kind;
// embeddings are hashed words and the reranker counts shared words.
//
//   fakecloud::DemoModel model;
//   v2::Register(cloud.rpc(), model);  // before Start
#pragma once

#include "ostrel/v2/inference_service.connect.h"

namespace ostrel::fakecloud {

// The answer's first line.
inline constexpr std::string_view kDemoModelNote =
    "I am the demo model, not a language model: I quote the passages of your documents that "
    "share the most words with your question.";

class DemoModel : public v2::InferenceServiceHandler {
 public:
  base::Status Complete(const base::Context& ctx, const v2::CompleteRequest& req,
                        rpc::ServerStream<v2::CompleteResponse>& stream) override;
  base::Result<v2::EmbedResponse> Embed(const base::Context& ctx,
                                        const v2::EmbedRequest& req) override;
  base::Result<v2::RerankResponse> Rerank(const base::Context& ctx,
                                          const v2::RerankRequest& req) override;
};

}  // namespace ostrel::fakecloud
