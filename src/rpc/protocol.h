// The pieces of the Connect protocol: codes and HTTP statuses, codecs, gzip, envelopes, the
// error and end-of-stream JSON, and timeouts.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/budget.h"
#include "http/headers.h"

namespace ostrel::rpc {

// ---- codes ----

// The HTTP status of a unary error with this code (500 for kOk or an unknown number).
int HttpStatusForCode(base::Code code);
// The code of an HTTP status that came without a Connect error body.
base::Code CodeForHttpStatus(int status);

// ---- codecs ----

class Codec {
 public:
  virtual ~Codec() = default;
  // "proto" or "json": the content types are "application/" + name for unary calls and
  // "application/connect+" + name for streams.
  virtual std::string_view name() const = 0;
  virtual base::Status Marshal(const google::protobuf::Message& message,
                               std::string* out) const = 0;
  // Appends what Marshal writes to what `out` holds (such as an envelope's head), so a large
  // message is framed without a copy.
  virtual base::Status MarshalAppend(const google::protobuf::Message& message,
                                     std::string* out) const;
  // Errors are plain errors saying what is wrong with the bytes.
  virtual base::Status Unmarshal(std::string_view data,
                                 google::protobuf::Message* message) const = 0;
};

std::shared_ptr<const Codec> ProtoCodec();
// Canonical protobuf JSON; an empty body reads as the empty message.
std::shared_ptr<const Codec> JsonCodec(bool ignore_unknown_fields = true);
// The JSON codec of a server's requests: as JsonCodec, but an enum name the schema does not
// declare is refused (kUnknownEnumName) rather than read as unset along with unknown fields.
std::shared_ptr<const Codec> JsonRequestCodec(bool ignore_unknown_fields = true);

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type);

// ---- compression ----

// A message (or a decompressed one) passed the configured bound.
inline constexpr base::ErrorKind kMessageTooLarge{"message too large"};

// The output would need more memory than the process's byte budget has left.
inline constexpr base::ErrorKind kBudgetSpent{"memory budget spent"};

std::string Gzip(std::string_view data);
// Errors: kMessageTooLarge when the output would pass max_bytes; kBudgetSpent when `lease`
// (given) cannot grow by the output's memory; a plain error for bad data.
base::Result<std::string> Gunzip(std::string_view data, size_t max_bytes,
                                 http::ByteBudget::Lease* lease = nullptr);

// ---- envelopes ----

inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagEndStream = 0x02;
inline constexpr size_t kEnvelopeHeaderBytes = 5;

void AppendEnvelope(std::string& out, uint8_t flags, std::string_view payload);
// Appends `message` to `out` as one envelope, encoded in place after its head.
base::Status AppendMessageEnvelope(std::string& out, const Codec& codec,
                                   const google::protobuf::Message& message);

struct Envelope {
  uint8_t flags = 0;
  std::string payload;
};

// Splits a byte stream into envelopes. A length above the bound or unknown flag bits is an
// error; a stream that ends inside an envelope is one too (see Finish).
class EnvelopeReader {
 public:
  // `protocol_code` is the code of errors in the framing (the side reading decides).
  EnvelopeReader(size_t max_payload, base::Code protocol_code)
      : max_payload_(max_payload), protocol_code_(protocol_code) {}

  // The buffer to append arrived bytes to.
  std::string& buffer() { return buf_; }
  // The next whole envelope, or nullopt when more bytes are needed.
  base::Result<std::optional<Envelope>> Next();
  // At the end of the bytes: an error when a partial envelope is left.
  base::Status Finish() const;

 private:
  size_t max_payload_;
  base::Code protocol_code_;
  std::string buf_;
  size_t pos_ = 0;
};

// ---- errors ----

// The Connect error JSON of an error: a non-RPC error is code unknown with its full text.
std::string ErrorJson(const base::Error& error);
// The error of a Connect error body; nullopt when the body is no such JSON. A missing code is
// `fallback`. Details whose value is not base64 are dropped.
std::optional<base::Error> ErrorFromJson(std::string_view body, base::Code fallback);

// The end-of-stream JSON: {"error":..., "metadata":{...}}; "{}" for success without trailers.
std::string EndStreamJson(const base::Error* error, const http::Headers& trailers);
struct EndStream {
  std::optional<base::Error> error;
  http::Headers trailers;
};
// Errors: a plain error when the payload is no valid end-of-stream JSON.
base::Result<EndStream> ParseEndStream(std::string_view payload);

std::string Base64Encode(std::string_view data, bool pad);
// Accepts standard and URL-safe alphabets, with or without padding.
std::optional<std::string> Base64Decode(std::string_view text);

// ---- timeouts ----

// A Connect-Timeout-Ms value: 1 to 10 digits, positive.
base::Result<std::chrono::milliseconds> ParseTimeout(std::string_view value);
// The header value for the time left (rounded up to whole ms, at least 1, at most 10 digits).
std::string FormatTimeout(std::chrono::nanoseconds left);

}  // namespace ostrel::rpc
