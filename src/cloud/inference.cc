/*
 * Turns calls of the llm interfaces into requests to the cloud's InferenceService and its answers
 * back into llm values. The adapters share one path: ask the Organization function, fill the
 * request, call, and pass a failed call through InferenceError; an organization's error returns
 * before that, unmapped and with nothing sent. Completion reads a stream up to its final message,
 * while embedding and reranking get a single answer. The adapters do not change their own fields
 * during a call.
 */
#include "cloud/inference.h"

#include <string>
#include <utility>
#include <vector>

#include "cloud/errors.h"
#include "ingest/markers.h"
#include "ostrel/v2/inference_service.connect.h"

namespace ostrel::cloud {
namespace {

// A ResourceExhausted answer with this message is a rate limit, not the token limit.
constexpr std::string_view kRateLimitedPrefix = "rate_limited:";

// The match is exact, so "developer" or "User" ends as unspecified. The message is still sent,
// which leaves the refusal to the cloud.
v2::Role RoleOf(const std::string& role) {
  if (role == "system") return v2::ROLE_SYSTEM;
  if (role == "user") return v2::ROLE_USER;
  if (role == "assistant") return v2::ROLE_ASSISTANT;
  if (role == "tool") return v2::ROLE_TOOL;
  return v2::ROLE_UNSPECIFIED;  // refused by the cloud
}

// Copies the same fields whatever the role is. The type of a tool call is not sent.
void ToProto(const llm::Message& m, v2::Message* out) {
  out->set_role(RoleOf(m.role));
  out->set_content(m.content);
  out->set_tool_call_id(m.tool_call_id);
  for (const llm::Image& image : m.images) {
    v2::Image* i = out->add_images();
    i->set_media_type(image.mime);
    i->set_data(image.data);
  }
  for (const llm::ToolCall& call : m.tool_calls) {
    v2::ToolCall* c = out->add_tool_calls();
    c->set_id(call.id);
    c->set_name(call.function.name);
    c->set_arguments(call.function.arguments);
  }
}

// The role is fixed to assistant and each call's type to "function", whatever the cloud's message
// says; its images and tool call id are not read.
llm::Message FromProto(const v2::Message& m) {
  llm::Message out{.role = "assistant", .content = m.content()};
  out.tool_calls.reserve(m.tool_calls_size());
  for (const v2::ToolCall& c : m.tool_calls()) {
    out.tool_calls.push_back(
        llm::ToolCall{.id = c.id(),
                      .type = "function",
                      .function = {.name = c.name(), .arguments = c.arguments()}});
  }
  return out;
}

// The text has to be built before `cloud` is moved into the new error. A token limit reads "LLM
// inference reached its token limit: resource_exhausted: output: 8192 tokens", and the cloud's
// error stays inside as the cause, so its code can still be found.
base::Error Rejected(const base::ErrorKind& kind, base::Error cloud) {
  std::string text = std::string(kind.name()) + ": " + cloud.Message();
  return base::Error::Caused(kind, std::move(text), std::move(cloud));
}

// One Complete is one request. The streamed text serves only the watch; the answer comes from the
// final message event.
class CloudCompleter final : public llm::Completer {
 public:
  CloudCompleter(Client client, Organization organization, std::string model, bool think)
      : client_(std::move(client)),
        organization_(std::move(organization)),
        model_(std::move(model)),
        think_(think) {}

  base::Result<llm::Message> Complete(const base::Context& ctx,
                                      std::span<const llm::Message> messages,
                                      std::span<const llm::Tool> tools,
                                      std::span<const llm::CompleteOption> options) override {
    auto organization = organization_(ctx);
    if (!organization) return base::Fail(std::move(organization.error()));

    v2::CompleteRequest req;
    req.set_organization_id(*organization);
    req.set_model_id(model_);
    req.set_tools_optional(llm::ToolsOptional(options));
    req.set_reasoning(think_ ? v2::REASONING_LOW : v2::REASONING_NONE);
    // Taken from the mark on the context; empty when no file is being indexed.
    req.set_file_id(ingest::Indexing(ctx));
    for (const llm::Message& m : messages) ToProto(m, req.add_messages());
    for (const llm::Tool& t : tools) {
      v2::Tool* tool = req.add_tools();
      tool->mutable_name()->assign(t.function.name);
      tool->mutable_description()->assign(t.function.description);
      tool->mutable_parameters()->assign(t.function.parameters);  // already the schema's JSON
    }

    auto stream = v2::InferenceServiceClient(client_.Connect()).Complete(ctx, req);
    // A failure on opening and one in the middle of the stream (below) go through the same
    // mapping, so callers see the same error kinds for both.
    if (!stream) return base::Fail(InferenceError(std::move(stream.error())));

    // The watch sees the whole text streamed so far each time it grows (what the writer
    // redraws from); the cloud streams it piece by piece.
    llm::ContentWatchFunc watch = llm::ContentWatch(ctx);
    std::string streamed;
    while (stream->Next()) {
      const v2::CompleteResponse& event = stream->message();
      switch (event.event_case()) {
        case v2::CompleteResponse::kText:
          // Without a watch no text is gathered. Empty pieces are skipped, so the text is longer
          // at each call: "Hel", "", "lo" gives "Hel", then "Hello".
          if (watch && !event.text().empty()) {
            streamed += event.text();
            watch(streamed);
          }
          break;
        // This message alone is the answer; the text gathered so far is neither compared with it
        // nor used in its place.
        case v2::CompleteResponse::kMessage:
          return FromProto(event.message());  // what follows is not read
        // Also how an event kind unknown to this build's schema reads, so such an event is passed
        // over instead of ending the completion.
        case v2::CompleteResponse::EVENT_NOT_SET:
          break;
      }
    }
    // Next() returns false for a failure and for a clean end alike, so the status comes first. A
    // clean end without a message is an invalid completion, even after streamed text.
    if (!stream->status()) return base::Fail(InferenceError(stream->status().error()));
    return base::Fail(llm::kErrInvalidCompletion);
  }

 private:
  Client client_;
  Organization organization_;
  std::string model_;
  bool think_;
};

// Sends the whole batch as one request and checks that the answer fits before copying the vectors.
class CloudEmbedder final : public llm::Embedder {
 public:
  CloudEmbedder(Client client, Organization organization)
      : client_(std::move(client)), organization_(std::move(organization)) {}

  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                      std::span<const std::string> texts,
                                                      int dimensions) override {
    auto organization = organization_(ctx);
    if (!organization) return base::Fail(std::move(organization.error()));

    v2::EmbedRequest req;
    req.set_organization_id(*organization);
    req.mutable_inputs()->Add(texts.begin(), texts.end());
    // One entry for each marked page, so a file with two marked pages is named twice, with a
    // different key each time.
    for (const ingest::IndexedPage& page : ingest::IndexedPages(ctx)) {
      v2::IndexedFile* file = req.add_files();
      file->set_id(page.file.id);
      file->set_page_count(static_cast<int32_t>(page.file.page_count));
      file->set_page_key(page.key);
    }
    auto resp = v2::InferenceServiceClient(client_.Connect()).Embed(ctx, req);
    if (!resp) return base::Fail(InferenceError(std::move(resp.error())));

    // Checked before the number of vectors, so that an answer wrong in both ways names the model
    // and its size, for example 768 dimensions, not 1024.
    if (resp->dimensions() != dimensions) {
      return base::Fail("Ostrel Cloud embeds with " + resp->model() + " at " +
                        std::to_string(resp->dimensions()) + " dimensions, not " +
                        std::to_string(dimensions));
    }
    // Vectors belong to texts by position; with one missing, later texts could get the vector of
    // another.
    if (static_cast<size_t>(resp->vectors_size()) != texts.size()) {
      return base::Fail("Ostrel Cloud returned " + std::to_string(resp->vectors_size()) +
                        " vectors for " + std::to_string(texts.size()) + " inputs");
    }
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    for (const v2::Vector& v : resp->vectors())
      vectors.emplace_back(v.values().begin(), v.values().end());
    return vectors;
  }

 private:
  Client client_;
  Organization organization_;
};

// Returns the scores in the cloud's order, widened to double. Their number is not compared with
// the documents: three scores for two documents come back as three.
class CloudReranker final : public llm::Reranker {
 public:
  CloudReranker(Client client, Organization organization)
      : client_(std::move(client)), organization_(std::move(organization)) {}

  base::Result<std::vector<double>> Rerank(const base::Context& ctx, std::string_view query,
                                           std::span<const std::string> documents) override {
    auto organization = organization_(ctx);
    if (!organization) return base::Fail(std::move(organization.error()));

    v2::RerankRequest req;
    req.set_organization_id(*organization);
    req.set_query(std::string(query));
    req.mutable_passages()->Add(documents.begin(), documents.end());
    auto resp = v2::InferenceServiceClient(client_.Connect()).Rerank(ctx, req);
    if (!resp) return base::Fail(InferenceError(std::move(resp.error())));
    return std::vector<double>(resp->scores().begin(), resp->scores().end());
  }

 private:
  Client client_;
  Organization organization_;
};

}  // namespace

base::Error InferenceError(base::Error error) {
  // An error that is already signed out keeps its own text and is not wrapped a second time.
  if (error.Is(kErrSignedOut)) return error;
  // Read before `error` is moved anywhere. An error without a code matches none of the comparisons
  // below and passes unchanged.
  std::optional<base::Code> code = error.code();
  if (code == base::Code::kUnauthenticated)
    return base::Error(kErrSignedOut).CausedBy(std::move(error));
  // Only the cloud's own refusals: a local bound (an answer past the size limit) is no token
  // limit.
  if (!error.remote()) return error;
  if (code == base::Code::kInvalidArgument)
    return Rejected(llm::kErrRequestRejected, std::move(error));
  // The prefix is looked for in the bare message of the call, because Message() begins with the
  // name of the code.
  if (code == base::Code::kResourceExhausted &&
      !error.FindRpc()->rpc_message().starts_with(kRateLimitedPrefix)) {
    return Rejected(llm::kErrTokenLimit, std::move(error));
  }
  return error;
}

// The caller gets only the llm interface; the adapter owns its client, organization function and
// model name, so it does not depend on the caller's variables.
std::unique_ptr<llm::Completer> Completer(Client client, Organization organization,
                                          std::string model, bool think) {
  return std::make_unique<CloudCompleter>(std::move(client), std::move(organization),
                                          std::move(model), think);
}

std::unique_ptr<llm::Embedder> Embedder(Client client, Organization organization) {
  return std::make_unique<CloudEmbedder>(std::move(client), std::move(organization));
}

std::unique_ptr<llm::Reranker> Reranker(Client client, Organization organization) {
  return std::make_unique<CloudReranker>(std::move(client), std::move(organization));
}

}  // namespace ostrel::cloud
