// The reading of a streamed model answer as it comes from the cloud: envelopes (gzip or not),
// completion events in either codec, and the end of the stream with its error and metadata.
//
// The first byte picks the codec and whether the stream is compressed; the rest is the body.
#include "fuzz/fuzz.h"
#include "ostrel/v2/inference_service.pb.h"
#include "rpc/protocol.h"

OSTREL_FUZZ_TARGET(model_events, data, size) {
  using namespace ostrel;
  if (size == 0) return;
  auto codec = (data[0] & 1) ? rpc::JsonCodec() : rpc::ProtoCodec();
  bool gzip = data[0] & 2;
  rpc::EnvelopeReader reader(4 << 20, base::Code::kInternal);
  reader.buffer().assign(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string streamed;
  while (true) {
    auto next = reader.Next();
    if (!next || !*next) break;
    rpc::Envelope& env = **next;
    std::string payload = std::move(env.payload);
    if (env.flags & rpc::kFlagCompressed) {
      if (!gzip) break;
      auto plain = rpc::Gunzip(payload, 4 << 20);
      if (!plain) break;
      payload = std::move(*plain);
    }
    if (env.flags & rpc::kFlagEndStream) {
      auto end = rpc::ParseEndStream(payload);
      if (end && end->error) (void)rpc::ErrorJson(*end->error);
      break;
    }
    ostrel::v2::CompleteResponse event;
    if (!codec->Unmarshal(payload, &event)) break;
    if (event.has_text()) streamed += event.text();
    if (event.has_message()) {
      std::string out;
      (void)codec->Marshal(event, &out);
      break;
    }
  }
  (void)reader.Finish();
}
