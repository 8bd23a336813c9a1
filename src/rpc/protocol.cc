/*
 * Turns messages, errors and time limits into the bytes and header values of a Connect call, and
 * reads them back. Outgoing messages go through a Codec and are framed behind a five-byte head;
 * arriving bytes collect in an EnvelopeReader, whose Next hands them out one envelope at a time.
 * Unary error bodies and end-of-stream payloads share one pair of helpers, ErrorObject and
 * ErrorFromObject, so both read and write the same error shape. The codecs are immutable shared
 * instances; the reader, with its buffer and read position, is what keeps state between calls.
 */
#include "rpc/protocol.h"

#include <google/protobuf/util/json_util.h>
#include <zlib.h>

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "http/gzip.h"
#include "rpc/enum_names.h"

namespace ostrel::rpc {

using base::Code;

// ---- codes ----

int HttpStatusForCode(Code code) {
  // Several codes share a status (409 is both kAlreadyExists and kAborted), so the status alone
  // cannot give the code back; the JSON body carries it. There is no default label, which lets a
  // compiler that checks enum switches point out a newly added code.
  switch (code) {
    case Code::kCanceled:
      return 499;
    case Code::kUnknown:
      return 500;
    case Code::kInvalidArgument:
      return 400;
    case Code::kDeadlineExceeded:
      return 504;
    case Code::kNotFound:
      return 404;
    case Code::kAlreadyExists:
      return 409;
    case Code::kPermissionDenied:
      return 403;
    case Code::kResourceExhausted:
      return 429;
    case Code::kFailedPrecondition:
      return 400;
    case Code::kAborted:
      return 409;
    case Code::kOutOfRange:
      return 400;
    case Code::kUnimplemented:
      return 501;
    case Code::kInternal:
      return 500;
    case Code::kUnavailable:
      return 503;
    case Code::kDataLoss:
      return 500;
    case Code::kUnauthenticated:
      return 401;
    case Code::kOk:
      break;
  }
  return 500;
}

// Not the inverse of HttpStatusForCode: kNotFound is sent as 404, but a bare 404 reads as
// kUnimplemented, and a bare 429 reads as kUnavailable rather than kResourceExhausted.
Code CodeForHttpStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
      return Code::kUnavailable;
    case 502:
      return Code::kUnavailable;
    case 503:
      return Code::kUnavailable;
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

// ---- codecs ----

base::Status Codec::MarshalAppend(const google::protobuf::Message& message,
                                  std::string* out) const {
  // Encoding into a separate string leaves `out` untouched when Marshal fails. It costs one copy,
  // which a codec that can append directly avoids by overriding this.
  std::string encoded;
  if (auto s = Marshal(message, &encoded); !s) return s;
  out->append(encoded);
  return {};
}

namespace {

class ProtoCodecImpl : public Codec {
 public:
  std::string_view name() const override { return "proto"; }
  base::Status Marshal(const google::protobuf::Message& m, std::string* out) const override {
    out->clear();
    if (!m.SerializeToString(out)) return base::Fail("marshal " + m.GetTypeName());
    return {};
  }
  // Writes straight behind what `out` holds. After a failure the caller must not rely on the tail
  // of `out`; AppendMessageEnvelope cuts it back.
  base::Status MarshalAppend(const google::protobuf::Message& m, std::string* out) const override {
    if (!m.AppendToString(out)) return base::Fail("marshal " + m.GetTypeName());
    return {};
  }
  base::Status Unmarshal(std::string_view data, google::protobuf::Message* m) const override {
    // ParseFromArray takes an int length, so the size is checked before the cast; the order of the
    // two conditions matters.
    if (data.size() > static_cast<size_t>(INT32_MAX) ||
        !m->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      return base::Fail("unmarshal into " + m->GetTypeName() + ": not a valid binary message");
    }
    return {};
  }
};

// Keeps the base class's MarshalAppend, so JSON is framed through a temporary string. The two
// flags affect reading only.
class JsonCodecImpl : public Codec {
 public:
  JsonCodecImpl(bool ignore_unknown, bool check_enum_names)
      : ignore_unknown_(ignore_unknown), check_enum_names_(check_enum_names) {}
  std::string_view name() const override { return "json"; }
  base::Status Marshal(const google::protobuf::Message& m, std::string* out) const override {
    out->clear();
    google::protobuf::util::JsonPrintOptions opts;
    auto st = google::protobuf::util::MessageToJsonString(m, out, opts);
    if (!st.ok()) return base::Fail("marshal " + m.GetTypeName() + ": " + st.ToString());
    return {};
  }
  base::Status Unmarshal(std::string_view data, google::protobuf::Message* m) const override {
    // Clearing first makes the early return for an empty body yield an empty message even when `m`
    // was filled before. The return itself is needed because the empty string is not a JSON text
    // the parser would accept.
    m->Clear();
    if (data.empty()) return {};
    google::protobuf::util::JsonParseOptions opts;
    opts.ignore_unknown_fields = ignore_unknown_;
    auto st = google::protobuf::util::JsonStringToMessage(
        google::protobuf::StringPiece(data.data(), data.size()), m, opts);
    if (!st.ok()) {
      return base::Fail("unmarshal into " + m->GetTypeName() + ": " +
                        std::string(st.message().data(), st.message().size()));
    }
    // Ignoring unknown fields made the library drop unknown enum names too.
    if (ignore_unknown_ && check_enum_names_) {
      // A second pass over the raw text, made only after the library has accepted it, with the
      // descriptor saying which names are declared.
      if (auto s = CheckEnumNames(data, *m->GetDescriptor()); !s) {
        return base::Fail(s.error().Wrap("unmarshal into " + m->GetTypeName()));
      }
    }
    return {};
  }

 private:
  bool ignore_unknown_;
  bool check_enum_names_;
};

}  // namespace

std::shared_ptr<const Codec> ProtoCodec() {
  // A function-local static is built once, even when threads race to the first call, and callers
  // share that instance.
  static const auto codec = std::make_shared<const ProtoCodecImpl>();
  return codec;
}

std::shared_ptr<const Codec> JsonCodec(bool ignore_unknown_fields) {
  static const auto lenient = std::make_shared<const JsonCodecImpl>(true, false);
  static const auto strict = std::make_shared<const JsonCodecImpl>(false, false);
  return ignore_unknown_fields ? lenient : strict;
}

// Strict mode reuses the strict JsonCodec: without ignore_unknown_fields the library itself
// refuses an undeclared enum name, so no extra check is needed.
std::shared_ptr<const Codec> JsonRequestCodec(bool ignore_unknown_fields) {
  static const auto lenient = std::make_shared<const JsonCodecImpl>(true, true);
  return ignore_unknown_fields ? lenient : JsonCodec(false);
}

std::string MediaType(std::string_view content_type) {
  // Without a ';' find returns npos, and substr then takes the whole value. Blanks are trimmed
  // after the cut, so "text/a ; q=1" leaves no trailing space.
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  std::string out(t);
  for (char& c : out) {
    // Lower-cases ASCII letters by hand, so the result does not depend on the process's locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- compression ----

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // The output is sized for the worst case up front, so one deflate call with Z_FINISH can write
  // everything without a loop. deflateBound must come after deflateInit2, since the bound depends
  // on the stream's settings.
  out.resize(deflateBound(&z, data.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

base::Result<std::string> Gunzip(std::string_view data, size_t max_bytes,
                                 http::ByteBudget::Lease* lease) {
  auto plain = http::Gunzip(data, max_bytes, lease);
  if (plain) return plain;
  // Translates the two limit errors of the http layer into this layer's kinds, so callers here
  // need to test only kMessageTooLarge and kBudgetSpent. Other errors, such as corrupt data, pass
  // through unchanged.
  if (plain.error().Is(http::kInflatedTooLarge)) {
    return base::Fail(base::Error(
        kMessageTooLarge, "decompressed message exceeds " + std::to_string(max_bytes) + " bytes"));
  }
  if (plain.error().Is(http::kInflateBudgetSpent)) {
    return base::Fail(base::Error(
        kBudgetSpent, "the engine has no memory left for this message now: try again later"));
  }
  return plain;
}

// ---- envelopes ----

namespace {

// Writes an envelope's head for a payload of `n` bytes at `head`.
void PutEnvelopeHead(char* head, uint8_t flags, size_t n) {
  // The length is written most significant byte first, whatever the host's byte order: 300 is
  // 0x0000012C and becomes 00 00 01 2C.
  auto length = static_cast<uint32_t>(n);
  head[0] = static_cast<char>(flags);
  head[1] = static_cast<char>(length >> 24);
  head[2] = static_cast<char>(length >> 16);
  head[3] = static_cast<char>(length >> 8);
  head[4] = static_cast<char>(length);
}

}  // namespace

// Writes `flags` as given and does not act on them: a caller that sets kFlagCompressed must pass a
// payload that is already compressed.
void AppendEnvelope(std::string& out, uint8_t flags, std::string_view payload) {
  char head[kEnvelopeHeaderBytes];
  PutEnvelopeHead(head, flags, payload.size());
  out.append(head, kEnvelopeHeaderBytes);
  out.append(payload);
}

base::Status AppendMessageEnvelope(std::string& out, const Codec& codec,
                                   const google::protobuf::Message& message) {
  // An offset, not a pointer: appending may reallocate the string and would leave a pointer to the
  // head dangling.
  size_t head = out.size();
  // Reserves the head with zero bytes, because the payload's length is known only after encoding.
  out.append(kEnvelopeHeaderBytes, '\0');
  if (auto s = codec.MarshalAppend(message, &out); !s) {
    // Drops the reserved head and anything the codec wrote, so a failed message leaves earlier
    // envelopes in `out` intact.
    out.resize(head);
    return s;
  }
  // With 4 bytes in `out` before and a 300-byte encoding, the size is now 309, and 309 - 4 - 5
  // gives 300.
  PutEnvelopeHead(&out[head], 0, out.size() - head - kEnvelopeHeaderBytes);
  return {};
}

// Bytes before pos_ are already handed out; those from pos_ on are unread. The head is checked
// before the payload is waited for, so an oversized length is refused after five bytes instead of
// being buffered. An error does not move pos_, so calling again reports the same error.
base::Result<std::optional<Envelope>> EnvelopeReader::Next() {
  size_t avail = buf_.size() - pos_;
  if (avail < kEnvelopeHeaderBytes) {
    if (pos_ > 0) {
      // At most four unread bytes remain here, so moving them to the front is cheap.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return std::nullopt;
  }
  auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  uint8_t flags = p[0];
  // The bytes are read as unsigned and widened before shifting; a plain char of 0x80 or more could
  // sign-extend and corrupt the length.
  size_t len = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | size_t{p[4]};
  if (flags & ~(kFlagCompressed | kFlagEndStream)) {
    return base::Fail(base::Error::Rpc(
        protocol_code_, "protocol error: invalid envelope flags " + std::to_string(flags)));
  }
  if (len > max_payload_) {
    return base::Fail(
        base::Error::Rpc(Code::kResourceExhausted, "message size " + std::to_string(len) +
                                                       " is larger than configured max " +
                                                       std::to_string(max_payload_)));
  }
  if (avail < kEnvelopeHeaderBytes + len) {
    // Compacts only when the consumed part is at least half the buffer, so an erase never moves
    // more bytes than it frees. With pos_ 60 of 100 it moves 40 bytes; with pos_ 10 of 100 it
    // waits.
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return std::nullopt;
  }
  Envelope e;
  e.flags = flags;
  // The payload is copied out, so the envelope stays valid while the caller appends to the buffer
  // or calls Next again.
  e.payload.assign(buf_.data() + pos_ + kEnvelopeHeaderBytes, len);
  pos_ += kEnvelopeHeaderBytes + len;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return e;
}

base::Status EnvelopeReader::Finish() const {
  // Any unread byte counts, even a whole envelope, so call Next until it returns nullopt before
  // this.
  if (buf_.size() > pos_) {
    return base::Fail(base::Error::Rpc(protocol_code_, "protocol error: incomplete envelope"));
  }
  return {};
}

// ---- base64 ----

std::string Base64Encode(std::string_view data, bool pad) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact padded length, four characters for each started group of three: 4 bytes give (4 + 2)
  // / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte gives two characters, the second filled up with zero bits: 0x01 becomes indexes 0
    // and 16, "AQ".
    uint32_t v = b(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  // Padding is gone by now, and a single left-over character holds six bits, too few for a byte.
  // Remainders of 2 and 3 give one and two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of `acc` on long input, which does no harm: at most the low 12
    // bits are still needed. For "AQ" acc is 16 with 12 bits, so 16 >> 4 yields 0x01.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// ---- errors ----

namespace {

nlohmann::json ErrorObject(const base::Error& error) {
  nlohmann::json j = nlohmann::json::object();
  const base::Error* rpc = error.FindRpc();
  // An RPC error with no code, or with kOk, is sent as unknown, so an error object never claims
  // success.
  Code code = rpc && rpc->code() && *rpc->code() != Code::kOk ? *rpc->code() : Code::kUnknown;
  // An RPC error found inside wrappers gives its own message without the wrappers' context;
  // another error gives its full text.
  std::string message = rpc ? rpc->rpc_message() : error.Message();
  j["code"] = std::string(base::CodeName(code));
  if (!message.empty()) j["message"] = message;
  if (rpc && !rpc->details().empty()) {
    nlohmann::json details = nlohmann::json::array();
    for (const auto& d : rpc->details()) {
      details.push_back({{"type", d.type}, {"value", Base64Encode(d.value, false)}});
    }
    j["details"] = std::move(details);
  }
  return j;
}

// A `code` or `message` of the wrong type rejects the whole object, while a malformed detail is
// skipped alone. `fallback` stands in only for an absent code; a name that is not recognised
// becomes kUnknown.
std::optional<base::Error> ErrorFromObject(const nlohmann::json& j, Code fallback) {
  if (!j.is_object()) return std::nullopt;
  Code code = fallback;
  if (auto it = j.find("code"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    code = base::CodeFromName(it->get<std::string>()).value_or(Code::kUnknown);
  }
  std::string message;
  if (auto it = j.find("message"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    message = it->get<std::string>();
  }
  std::vector<base::ErrorDetail> details;
  if (auto it = j.find("details"); it != j.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (!d.is_object()) continue;
      auto type = d.find("type");
      auto value = d.find("value");
      if (type == d.end() || !type->is_string() || value == d.end() || !value->is_string()) {
        continue;
      }
      auto bytes = Base64Decode(value->get<std::string>());
      if (!bytes) continue;
      std::string t = type->get<std::string>();
      // Tolerate peers that send a type URL.
      if (auto slash = t.rfind('/'); slash != std::string::npos) t.erase(0, slash + 1);
      details.push_back({std::move(t), std::move(*bytes)});
    }
  }
  return base::Error::Rpc(code, std::move(message), std::move(details));
}

// Error texts may quote the peer's bytes (a parser's message does): bytes that are no UTF-8 are
// written as U+FFFD so that the answer is always valid JSON.
std::string DumpJson(const nlohmann::json& j) {
  // The default handler would throw on invalid UTF-8. The indent of -1 keeps the output on one
  // line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string ErrorJson(const base::Error& error) { return DumpJson(ErrorObject(error)); }

std::optional<base::Error> ErrorFromJson(std::string_view body, Code fallback) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which is tested next.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return ErrorFromObject(j, fallback);
}

std::string EndStreamJson(const base::Error* error, const http::Headers& trailers) {
  nlohmann::json j = nlohmann::json::object();
  if (error) j["error"] = ErrorObject(*error);
  if (!trailers.empty()) {
    nlohmann::json md = nlohmann::json::object();
    // Indexing a new name creates a null, which push_back turns into an array, so repeated
    // trailers gather under one key: X-A 1 and X-A 2 become "X-A":["1","2"].
    for (const auto& [name, value] : trailers) md[name].push_back(value);
    j["metadata"] = std::move(md);
  }
  return DumpJson(j);
}

base::Result<EndStream> ParseEndStream(std::string_view payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail("protocol error: end of stream is not a JSON object");
  }
  EndStream out;
  // A null `error` or `metadata` counts as absent, so {"error":null} reads as success.
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    auto e = ErrorFromObject(*it, Code::kUnknown);
    if (!e) return base::Fail("protocol error: invalid error in end of stream");
    out.error = std::move(*e);
  }
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("protocol error: invalid metadata in end of stream");
    for (const auto& [name, values] : it->items()) {
      if (!values.is_array()) return base::Fail("protocol error: invalid metadata value");
      for (const auto& v : values) {
        if (!v.is_string()) return base::Fail("protocol error: invalid metadata value");
        out.trailers.Add(name, v.get<std::string>());
      }
    }
  }
  return out;
}

// ---- timeouts ----

base::Result<std::chrono::milliseconds> ParseTimeout(std::string_view value) {
  // The limit of ten characters also keeps the sum below far from overflowing int64_t.
  if (value.empty() || value.size() > 10) {
    return base::Fail("protocol error: invalid Connect-Timeout-Ms \"" + std::string(value) + "\"");
  }
  int64_t ms = 0;
  for (char c : value) {
    if (c < '0' || c > '9') {
      return base::Fail("protocol error: invalid Connect-Timeout-Ms \"" + std::string(value) +
                        "\"");
    }
    ms = ms * 10 + (c - '0');
  }
  // Zero is refused by value, not by length, so "0000000001" passes as 1.
  if (ms <= 0) {
    return base::Fail("protocol error: invalid Connect-Timeout-Ms \"" + std::string(value) + "\"");
  }
  return std::chrono::milliseconds(ms);
}

std::string FormatTimeout(std::chrono::nanoseconds left) {
  int64_t ns = left.count();
  // Rounds up: 1'000'001 ns gives 2'000'000 / 1'000'000 = 2. Time that has run out is still sent
  // as 1, because ParseTimeout refuses 0.
  int64_t ms = ns <= 0 ? 1 : (ns + 999'999) / 1'000'000;
  if (ms < 1) ms = 1;
  if (ms > 9'999'999'999) ms = 9'999'999'999;
  return std::to_string(ms);
}

}  // namespace ostrel::rpc
