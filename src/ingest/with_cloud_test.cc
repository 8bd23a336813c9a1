// Embedding and card filling through the real cloud adapters, against the scripted cloud.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "cloud/client.h"
#include "cloud/inference.h"
#include "cloud/v2_fixture_test.h"
#include "fakecloud/fake_cloud.h"
#include "ingest/card_fill.h"
#include "ingest/card_request.h"
#include "ingest/embed.h"
#include "ingest/keys.h"
#include "ostrel/v2/inference_service.connect.h"

namespace ostrel::ingest {
namespace {

using cloud::testing::FixedToken;
using cloud::testing::kOrg;

// Embeds each input as the vector (n, 1, 0, ...), n its number after "#"; fails a batch that
// holds the input "#fail". Completes with the scripted tool call. Keeps every request.
class Inference : public v2::InferenceServiceHandler {
 public:
  // Several calls run at a time, one per batch. The count is raised before the wait and lowered
  // after it, so max_in_flight is the largest number of batches held here together.
  base::Result<v2::EmbedResponse> Embed(const base::Context& ctx,
                                        const v2::EmbedRequest& request) override {
    std::unique_lock lock(mu_);
    embeds.push_back(request);
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    // Wakes the batches already waiting, as both counts in their condition have just grown. The
    // wait gives up the lock, which lets further batches in; if too few come, it ends after five
    // seconds and max_in_flight shows the shortfall.
    cv_.notify_all();
    // Hold the batch until a full set of four is in flight, or no more can come.
    ctx.WaitFor(lock, cv_, std::chrono::seconds(5),
                [&] { return in_flight >= 4 || embeds.size() >= expected_batches; });
    // Needs no notify: a lower count cannot make the condition true.
    --in_flight;
    v2::EmbedResponse resp;
    resp.set_model("m");
    resp.set_dimensions(kEmbeddingDimensions);
    for (const std::string& in : request.inputs()) {
      // One such input loses the whole batch, including vectors already added for the inputs
      // before it.
      if (in == "#fail") return base::Fail(base::Error::Rpc(base::Code::kInternal, "batch lost"));
      v2::Vector* v = resp.add_vectors();
      // The first value tells which input the vector belongs to; the 1 after it keeps the vector
      // of "#0" from being zero, which could not be scaled to unit length.
      v->add_values(static_cast<float>(std::stoi(in.substr(1))));
      v->add_values(1);
      for (int i = 2; i < kEmbeddingDimensions; ++i) v->add_values(0);
    }
    return resp;
  }
  base::Status Complete(const base::Context&, const v2::CompleteRequest& request,
                        rpc::ServerStream<v2::CompleteResponse>& stream) override {
    std::string args;
    {
      // Recording the request and picking its reply under one lock ties the nth request to the nth
      // entry of card_args; requests past the end of the list get "{}". The lock is released
      // before the reply is sent.
      std::lock_guard lock(mu_);
      completes.push_back(request);
      args = completes.size() <= card_args.size() ? card_args[completes.size() - 1] : "{}";
    }
    v2::CompleteResponse r;
    r.mutable_message()->set_role(v2::ROLE_ASSISTANT);
    auto* call = r.mutable_message()->add_tool_calls();
    call->set_id("c1");
    call->set_name("save_card");
    call->set_arguments(args);
    return stream.Send(r);
  }
  base::Result<v2::RerankResponse> Rerank(const base::Context&, const v2::RerankRequest&) override {
    return base::Fail("not scripted");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Has to be set before the call to Embed; at 0 the handler does not wait.
  size_t expected_batches = 0;
  int in_flight = 0, max_in_flight = 0;
  std::vector<v2::EmbedRequest> embeds;
  std::vector<std::string> card_args;
  std::vector<v2::CompleteRequest> completes;
};

class WithCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    v2::Register(cloud_.rpc(), inference_);
    ASSERT_TRUE(cloud_.Start());
    auto c = cloud::New(
        cloud::Options{.api = cloud_.url(), .credentials = std::make_shared<FixedToken>()});
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }
  cloud::Organization Org() {
    return [](const base::Context&) -> base::Result<std::string> { return std::string(kOrg); };
  }

  // Declared before cloud_, so it is destroyed after the server that calls it. The tests read the
  // recorded requests from this same object.
  Inference inference_;
  fakecloud::FakeCloud cloud_;
  std::optional<cloud::Client> client_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(WithCloud, EmbedInBatchesWithTheirPages) {
  std::vector<std::string> inputs;
  std::vector<IndexedPage> pages;
  std::string file = FileID(kOrg, Hash("file bytes"));
  for (int i = 0; i < 40; ++i) {
    inputs.push_back("#" + std::to_string(i));
    pages.push_back({{file, 40}, PageKey(kOrg, "", "page " + std::to_string(i))});
  }
  // Forty inputs make three batches, fewer than the four the handler waits for, so this count is
  // what releases them.
  inference_.expected_batches = 3;
  auto embedder = cloud::Embedder(*client_, Org());
  Embedded e = Embed(ctx_, *embedder, inputs, pages);
  ASSERT_FALSE(e.error) << e.error->Message();
  ASSERT_EQ(inference_.embeds.size(), 3u);
  std::vector<size_t> sizes;
  std::map<std::string, std::string> key_of_input;
  for (const auto& req : inference_.embeds) {
    sizes.push_back(req.inputs_size());
    ASSERT_EQ(req.files_size(), req.inputs_size());
    for (int i = 0; i < req.inputs_size(); ++i) {
      EXPECT_EQ(req.files(i).id(), file);
      EXPECT_EQ(req.files(i).page_count(), 40);
      key_of_input[req.inputs(i)] = req.files(i).page_key();
    }
  }
  // Batches run at once and may arrive in any order, so the sizes are compared sorted; page keys
  // are looked up by input for the same reason.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{8, 16, 16}));
  ASSERT_EQ(e.vectors.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(key_of_input["#" + std::to_string(i)], pages[i].key);
    // (i, 1) scaled to unit length.
    float norm = static_cast<float>(std::sqrt(double(i) * i + 1));
    ASSERT_EQ(e.vectors[i].size(), 1024u);
    // The comparison is exact, so Embed has to round to the same floats: the root taken in double,
    // narrowed, then used as divisor. For i = 0 the norm is 1 and the vector stays (0, 1).
    EXPECT_EQ(e.vectors[i][0], static_cast<float>(i) / norm);
    EXPECT_EQ(e.vectors[i][1], 1 / norm);
  }
}

TEST_F(WithCloud, EmbedFourInFlightAndAFailedBatchLeavesItsPlacesEmpty) {
  std::vector<std::string> inputs;
  for (int i = 0; i < 160; ++i) inputs.push_back("#" + std::to_string(i));
  inputs[20] = "#fail";   // the second batch
  inputs[100] = "#fail";  // the seventh
  inference_.expected_batches = 10;
  auto embedder = cloud::Embedder(*client_, Org());
  Embedded e = Embed(ctx_, *embedder, inputs, {});
  // Equality checks both sides: four batches did overlap, and no fifth joined them.
  EXPECT_EQ(inference_.max_in_flight, 4);
  for (const auto& req : inference_.embeds) EXPECT_EQ(req.files_size(), 0);
  ASSERT_TRUE(e.error.has_value());
  EXPECT_EQ(e.error->joined().size(), 2u);
  for (int i = 0; i < 160; ++i) {
    // Batches hold sixteen inputs, so input 20 takes down places 16 to 31 and input 100 takes down
    // 96 to 111; their neighbours keep their vectors.
    bool failed = (i >= 16 && i < 32) || (i >= 96 && i < 112);
    EXPECT_EQ(e.vectors[i].empty(), failed) << i;
  }
}

TEST_F(WithCloud, ReadCardThroughTheCompleter) {
  // The first reply has no date, so a second request follows and its reply brings one with its
  // page. The date joins the card, while the title and total of the first reply stay.
  inference_.card_args = {
      R"({"type":"invoice","title":"Fattura 12","total":{"label":"Totale","value":122,"currency":"EUR","page_index":0},"summary":"Una fattura."})",
      R"({"type":"invoice","title":"x","date":"2024-05-06","date_page":3,"summary":"s"})",
  };
  std::vector<CardPage> pages;
  for (int i = 0; i < 8; ++i) pages.push_back({i, "pagina " + std::to_string(i)});
  std::string file = FileID(kOrg, Hash("invoice"));
  // The file id travels in the context, not in ReadCard's arguments, and comes out as the file_id
  // of the request.
  base::Context indexing = WithIndexing(ctx_, file);
  auto completer = cloud::Completer(*client_, Org(), "deepseek-v4.1-flash-1017", false);
  // Turns one input text into a card: builds the request, sends it, and reads the reply against
  // the same pages that ReadCard is given. A failed completion is passed up as its error.
  CardFill fill = [&](const base::Context& c, std::string_view input) -> base::Result<Card> {
    CardAsk ask = CardRequest(input);
    auto reply = completer->Complete(c, ask.messages, ask.tools, {});
    if (!reply) return base::Fail(reply.error());
    return CardFromReply(*reply, pages);
  };
  auto card = ReadCard(indexing, "docs/fattura.pdf", pages, fill);
  ASSERT_TRUE(card) << card.error().Message();
  EXPECT_EQ(card->title, "Fattura 12");
  EXPECT_EQ(card->total->value, 122);
  EXPECT_EQ(card->date, "2024-05-06");
  EXPECT_EQ(card->date_page, 3);
  ASSERT_EQ(inference_.completes.size(), 2u);
  const v2::CompleteRequest& first = inference_.completes[0];
  EXPECT_EQ(first.file_id(), file);
  ASSERT_EQ(first.tools_size(), 1);
  EXPECT_EQ(first.tools(0).name(), "save_card");
  EXPECT_EQ(first.tools(0).parameters(), CardSchema());
  EXPECT_FALSE(first.tools_optional());
  ASSERT_EQ(first.messages_size(), 2);
  EXPECT_EQ(first.messages(0).role(), v2::ROLE_SYSTEM);
  EXPECT_EQ(first.messages(1).content(), CardInput("docs/fattura.pdf", pages));
  EXPECT_EQ(inference_.completes[1].messages(1).content(),
            CardRereads("docs/fattura.pdf", pages)[0]);
}

}  // namespace
}  // namespace ostrel::ingest
