/*
 * Sends a file to a dataset as a multipart form and fetches a file by its address, both over the
 * client's HTTP transport. An upload builds the form's head and tail once, then makes attempts in
 * which the transport pulls head, file bytes and tail by offset through a callback. Each attempt's
 * outcome tells the loop to return the asset, to wait and send again, or to stop with the error.
 * Answers of both directions pass through a reader that cuts the body at a limit without reporting
 * the cut, so its callers must allow for one.
 */
#include "cloud/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/crypto.h"
#include "cloud/errors.h"
#include "rpc/protocol.h"

namespace ostrel::cloud {
namespace {

// Also the wait after the client fails to supply its headers for a reason other than a signed-out
// user.
constexpr std::chrono::seconds kConnectionRetryWait{2};
constexpr size_t kMaxUploadAnswer = 1'000'000;
constexpr size_t kMaxRefusal = 64'000;

// Owns the descriptor and closes it when destroyed, so whoever hands one to AdoptFileAt must not
// close it as well.
class FileAt : public ReaderAt {
 public:
  explicit FileAt(int fd) : fd_(fd) {}
  ~FileAt() override { ::close(fd_); }

  base::Result<size_t> ReadAt(char* out, size_t n, uint64_t offset) const override {
    while (true) {
      // pread leaves the descriptor's file position alone, so reads at unrelated offsets do not
      // disturb each other. A signal that interrupts it (EINTR) only repeats the call.
      ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(std::string("read the file: ") + std::strerror(errno));
    }
  }

 private:
  int fd_;
};

// An RFC 2045 token: printable ASCII but blanks and tspecials.
bool IsToken(std::string_view v) {
  // An empty value is no token, so AppendParameter writes it as an empty quoted string.
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr) return false;
  }
  return true;
}

// A tab or line break fails this test and so goes out percent-encoded, as %0A for a line feed,
// instead of splitting the header line.
bool PrintableAscii(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// "; name=value" as a Content-Disposition parameter: a token bare, other printable ASCII
// quoted, anything else in the RFC 2231 extended form.
void AppendParameter(std::string& out, std::string_view name, std::string_view value) {
  out += "; ";
  out += name;
  // For the parameter filename, report.pdf gives filename=report.pdf, a name with a blank such as
  // my file.pdf gives filename="my file.pdf", and é.pdf in UTF-8 gives
  // filename*=utf-8''%C3%A9.pdf.
  if (IsToken(value)) {
    out += '=';
    out += value;
  } else if (PrintableAscii(value)) {
    out += "=\"";
    for (char c : value) {
      // An unescaped quote would end the quoted string early, and a bare backslash would swallow
      // the character after it.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    out += "*=utf-8''";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : value) {
      bool plain = std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c) != nullptr;
      if (plain && c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
}

// Percent-encodes whatever could end or split a path segment: "a/b" becomes "a%2Fb" and stays one
// segment of the upload URL.
std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// At most `limit` bytes of an answer's body.
base::Result<std::string> ReadUpTo(http::ResponseStream& stream, size_t limit) {
  std::string body;
  // A body that announces its size within the limit is read into one buffer, so a large file
  // is not held twice while the buffer grows.
  size_t announced = 0;
  std::string_view length = stream.headers().Value("Content-Length");
  // The announced length is only a hint: if it is absent, malformed or over the limit, nothing is
  // reserved and the loop below reads the same way. The limit also bounds what a false length can
  // reserve.
  if (auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
      ec == std::errc() && end == length.data() + length.size() && announced <= limit) {
    body.reserve(announced);
  }
  while (body.size() < limit) {
    auto got = stream.ReadSome(body);
    if (!got) return base::Fail(std::move(got.error()));
    if (*got == 0) break;
  }
  // ReadSome is not told the limit, so its last piece may run past it.
  if (body.size() > limit) body.resize(limit);
  return body;
}

std::string InvalidFileText(std::string_view code) {
  return std::string(kErrInvalidFile.name()) + ": " + std::string(code);
}

// A failed upload's answer as an error, from its status and refusal body.
base::Error UploadError(int status, const std::string& body) {
  std::string code, message;
  try {
    auto refusal = nlohmann::json::parse(body);
    if (refusal.is_object()) {
      if (auto c = refusal.find("code"); c != refusal.end() && c->is_string()) code = *c;
      if (auto m = refusal.find("message"); m != refusal.end() && m->is_string()) message = *m;
    }
  } catch (const nlohmann::json::exception&) {
    // Not the refusal's JSON: no code, no message.
  }
  switch (status) {
    case 409:
      return base::Error::Rpc(base::Code::kAlreadyExists, message);
    case 413:
      return base::Error(kErrFileTooLarge);
    case 415:
      return base::Error(kErrFileType);
    case 422:
      if (code == "too_large") return base::Error(kErrFileTooLarge);
      // The code is stored twice: at the end of the text for people, and as the message of the RPC
      // cause, from which InvalidFileCode takes it back.
      return base::Error::Caused(kErrInvalidFile, InvalidFileText(code),
                                 base::Error::Rpc(base::Code::kInvalidArgument, code));
    case 425:
      return base::Error(kErrStorageUnmeasured);
    case 507:
      return base::Error(kErrStorageLimit);
  }
  // For the remaining statuses a code that names an RPC code is kept as such, with the message;
  // otherwise only the status number is reported.
  if (auto c = base::CodeFromName(code)) return base::Error::Rpc(*c, message);
  return base::Error("Ostrel Cloud answered the upload with HTTP status " + std::to_string(status));
}

// Outcome of one attempt: an asset means success, a wait means the loop may try again, and neither
// means the error is final.
struct Attempt {
  std::optional<v1::Asset> asset;
  std::optional<std::chrono::seconds> wait;  // none: the outcome stands
  base::Error error{base::kCanceled};
};

}  // namespace

// An empty result can also mean a kErrInvalidFile error whose refusal carried no code.
std::string InvalidFileCode(const base::Error& error) {
  if (!error.Is(kErrInvalidFile)) return "";
  const base::Error* rpc = error.FindRpc();
  return rpc != nullptr ? rpc->rpc_message() : "";
}

base::Result<std::unique_ptr<ReaderAt>> OpenFileAt(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  return AdoptFileAt(fd);
}

std::unique_ptr<ReaderAt> AdoptFileAt(int fd) { return std::make_unique<FileAt>(fd); }

namespace internal {

std::string MultipartHead(std::string_view boundary, std::string_view name,
                          std::string_view media_type) {
  std::string head = "--" + std::string(boundary) + "\r\nContent-Disposition: form-data";
  AppendParameter(head, "filename", name);
  AppendParameter(head, "name", "file");
  head += "\r\nContent-Type: " + std::string(media_type) + "\r\n\r\n";
  return head;
}

std::chrono::seconds RetryAfter(std::string_view header) {
  long long seconds = 0;
  auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  // The whole header must be a positive number. "5" gives 5 s, while an empty value, "0", "5s" or
  // an HTTP date falls back to the 30 s maximum. A larger number such as "120" is returned as it
  // is; the upload loop caps it.
  if (ec != std::errc() || end != header.data() + header.size() || seconds <= 0) {
    return kMaxUploadRetryWait;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace internal

base::Result<v1::Asset> UploadDatasetFile(const base::Context& ctx, const Client& client,
                                          const std::string& dataset_id, std::string_view name,
                                          std::string_view media_type, const ReaderAt& body,
                                          uint64_t size, const std::string& idempotency_key) {
  // 30 random bytes become 60 hex digits, within the 70 characters a multipart boundary may have
  // and free of characters that would need quoting in the Content-Type header. The boundary must
  // not occur in the file, which its randomness makes practically certain without scanning it.
  auto random = base::RandomBytes(30);
  if (!random) return base::Fail(std::move(random.error()));
  const std::string boundary = base::HexEncode(*random);
  const std::string head = internal::MultipartHead(boundary, name, media_type);
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string url = client.api() + "/v1/datasets/" + EscapeSegment(dataset_id) + "/files";
  std::shared_ptr<http::Client> http = client.Http();
  if (!http) return base::Fail("the cloud client has no transport");

  // Makes one attempt with fresh headers and a fresh body source. The boundary, head, tail and
  // idempotency key are shared by all attempts.
  auto send = [&]() -> Attempt {
    http::ClientRequest req{.method = "POST", .url = url};
    if (auto s = client.AddHeaders(ctx, req.headers); !s) {
      if (s.error().Is(kErrSignedOut)) return {.error = std::move(s.error())};
      return {.wait = kConnectionRetryWait, .error = std::move(s.error())};
    }
    req.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.headers.Set("Idempotency-Key", idempotency_key);
    // Set by the read callback when the file itself fails, because the transport reports that
    // through the same error path as a lost connection.
    bool unreadable = false;
    // The form is read afresh in every attempt (and on a rewind), the file at offsets in the
    // transport's own chunks, so that no attempt holds it whole.
    req.body_source = http::BodySource{
        .size = head.size() + size + tail.size(),
        .read = [&](char* out, size_t n, uint64_t at) -> base::Result<size_t> {
          if (at < head.size()) {
            // A read stops at the end of the part it starts in, so one call may return fewer than
            // n bytes; the next offset then falls in the following part.
            size_t k = std::min<size_t>(n, head.size() - at);
            std::memcpy(out, head.data() + at, k);
            return k;
          }
          at -= head.size();
          if (at < size) {
            auto got = body.ReadAt(out, static_cast<size_t>(std::min<uint64_t>(n, size - at)), at);
            // Zero bytes before the declared size means the file is shorter than promised. The
            // total is already announced, so the attempt fails instead of sending a short form.
            if (got && *got > 0) return *got;
            unreadable = true;
            if (!got) return base::Fail(std::move(got.error()));
            return base::Fail("the file ended before its size");
          }
          at -= size;
          size_t k = std::min<size_t>(n, tail.size() - at);
          std::memcpy(out, tail.data() + at, k);
          return k;
        }};
    auto answer = http->Stream(ctx, req);
    if (!answer) {
      // A file that cannot be read is not the connection's failure.
      if (ctx.Done() || unreadable) {
        return {.error = std::move(answer.error())};
      }
      return {.wait = kConnectionRetryWait, .error = std::move(answer.error())};
    }
    http::ResponseStream& stream = **answer;
    if (stream.status() == 503) {
      return {.wait = internal::RetryAfter(stream.headers().Value("Retry-After")),
              .error = base::Error(kErrUploadBusy)};
    }
    if (stream.status() != 201) {
      auto refusal = ReadUpTo(stream, kMaxRefusal);
      // If the refusal cannot be read, the status alone still selects the error.
      return {.error = UploadError(stream.status(), refusal ? *refusal : std::string())};
    }
    // From here on the cloud has answered 201, so a failure to read or parse the answer ends the
    // call instead of sending the file again.
    auto body_read = ReadUpTo(stream, kMaxUploadAnswer);
    if (!body_read) return {.error = std::move(body_read.error())};
    v1::GetAssetResponse created;
    if (auto read = rpc::JsonCodec(true)->Unmarshal(*body_read, &created); !read) {
      return {.error = read.error().Wrap("read the uploaded file")};
    }
    return {.asset = std::move(*created.mutable_asset())};
  };

  for (int attempt = 1;; ++attempt) {
    Attempt a = send();
    if (a.asset) return std::move(*a.asset);
    // The fourth attempt returns its error without sleeping, so there are at most three waits,
    // together no more than 90 s.
    if (!a.wait || attempt == kUploadAttempts) return base::Fail(std::move(a.error));
    if (!ctx.SleepFor(std::min(*a.wait, kMaxUploadRetryWait))) {
      // SleepFor gives false when the wait was cut short; the context's own error then replaces
      // that of the last attempt.
      return base::Fail(ctx.Err().value_or(base::Error(base::kCanceled)));
    }
  }
}

base::Result<std::string> Fetch(const base::Context& ctx, const Client& client,
                                const std::string& address, size_t largest) {
  auto api = boost::urls::parse_uri(client.api());
  auto target = boost::urls::parse_uri(address);
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // Scheme and host ignore case, hence the lowering. The port is compared as written, so an
  // address with ":443" does not match an API URL that leaves the port out. An API URL that does
  // not parse is refused in the same way.
  if (!api || !target || target->has_userinfo() ||
      lower(target->scheme()) != lower(api->scheme()) ||
      lower(target->encoded_host_and_port()) != lower(api->encoded_host_and_port())) {
    return base::Fail(kErrForeignURL);
  }
  std::shared_ptr<http::Client> http = client.Http();
  if (!http) return base::Fail("the cloud client has no transport");
  http::ClientRequest req{.method = "GET", .url = address};
  // One byte over the limit is let through so that an oversized body can be told from one that
  // just fits. With largest 10, a body of 10 bytes is returned and one of 11 is read and then
  // refused by the size check at the end.
  req.max_response_bytes = largest + 1;
  auto answer = http->Stream(ctx, req);
  if (!answer) return base::Fail(std::move(answer.error()));
  if ((*answer)->status() != 200) {
    return base::Fail("the file gateway answered with HTTP status " +
                      std::to_string((*answer)->status()));
  }
  auto body = ReadUpTo(**answer, largest + 1);
  if (!body) {
    // The transport may stop an oversized body itself; its error is mapped to the same kind as the
    // size check below.
    if (body.error().Is(http::kBodyTooLarge)) return base::Fail(kErrFileTooLarge);
    return base::Fail(std::move(body.error()));
  }
  if (body->size() > largest) return base::Fail(kErrFileTooLarge);
  return std::move(*body);
}

}  // namespace ostrel::cloud
