/*
 * Turns a message into one Markdown text by walking its tree of MIME parts. EmailPages calls
 * EmailMarkdown, which puts the header lines into an EmailReader and hands the body to Part; Part
 * undoes the transfer encoding and passes the result on by media type and name. Multipart comes
 * back to Part for the parts it keeps, and Email comes back to EmailMarkdown with a fresh reader.
 * What the levels share is the attachments list, and `depth`, raised by one at each multipart or
 * attached message, bounds the recursion.
 */
#include "ingest/email.h"

#include <algorithm>

#include "base/unicode.h"
#include "base/utf8.h"
#include "ingest/charset.h"
#include "ingest/html_text.h"
#include "ingest/kinds.h"
#include "ingest/limits.h"
#include "ingest/pages.h"
#include "ingest/read.h"
#include "ingest/signed.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

// The last element of a "/"-separated name: trailing slashes dropped; "." when empty, "/" for
// slashes only.
std::string LastElement(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name.empty() ? "." : std::string(name);
}

// Collects the text of one message; an attached message gets its own reader, and its finished text
// is then written into this one. The reader keeps a reference to the caller's list, which must
// outlive it.
class EmailReader {
 public:
  explicit EmailReader(std::vector<Attachment>& attachments) : attachments_(attachments) {}

  void Part(size_t depth, const MimeHeader& header, std::string_view content) {
    if (TooLong()) return;
    // A part with no Content-Type, or one that does not parse, is read as plain text.
    MediaType type{"text/plain", {}};
    if (header.Has("Content-Type")) {
      if (auto parsed = ParseMediaType(header.Get("Content-Type"))) type = std::move(*parsed);
    }
    // Decoded before the type is looked at, so the branches below get the real bytes; `decoded`
    // lives in this frame while they work on views of it.
    auto decoded = TransferDecoded(header, content);
    if (!decoded) {
      // A named part that does not decode is still told of, so its absence shows.
      if (std::string name = AttachmentName(header, type); !name.empty()) NotRead(name);
      return;
    }
    if (type.type.starts_with("multipart/")) {
      if (depth < kMaxEmailDepth) {
        // A missing boundary reads as the empty text here, for which MultipartParts gives no
        // parts.
        Multipart(depth + 1, type.type, *decoded, type.params["boundary"]);
      }
      return;
    }
    std::string name = AttachmentName(header, type);
    // Tested before the name, so an attached message is read inline whether it is named or not.
    if (type.type == "message/rfc822") {
      Email(depth, name, *decoded);
    } else if (!name.empty()) {
      // A name outranks the text types below: a named HTML part is treated as an attachment, not
      // as body text. A part with neither a name nor a text type leaves no trace.
      AttachmentPart(depth, name, type.type, std::move(*decoded));
    } else if (type.type == "text/html") {
      Write(depth, "", HtmlText(DecodeCharset(*decoded, type.params["charset"])));
    } else if (type.type.starts_with("text/")) {
      Write(depth, "", DecodeCharset(*decoded, type.params["charset"]));
    }
  }

  // Of alternatives, which carry the same content in several forms, one is read: the first
  // text/plain part, or the first part when there is none. With HTML first and plain text second,
  // `keep` becomes 1.
  void Multipart(size_t depth, std::string_view media, std::string_view body,
                 std::string_view boundary) {
    std::vector<MimeMessage> parts = MultipartParts(body, boundary);
    if (media == "multipart/alternative" && !parts.empty()) {
      size_t keep = 0;
      for (size_t i = 0; i < parts.size(); ++i) {
        auto t = ParseMediaType(parts[i].header.Get("Content-Type"));
        if (t && t->type == "text/plain") {
          keep = i;
          break;
        }
      }
      // Moved out before assign, which destroys the elements `keep` points into.
      MimeMessage kept = std::move(parts[keep]);
      parts.assign(1, std::move(kept));
    }
    for (const MimeMessage& p : parts) {
      if (TooLong()) return;
      Part(depth, p.header, p.body);
    }
  }

  void Email(size_t depth, const std::string& name, std::string_view data) {
    // The same bound as for multiparts: the nested message is read at depth + 1, which thus never
    // exceeds kMaxEmailDepth.
    if (depth > kMaxEmailDepth - 1) return;
    auto md = EmailMarkdown(data, depth + 1, attachments_);
    // The oversized text was discarded with its reader, so the flag carries the overflow up;
    // without it the outer message would carry on as if nothing had happened.
    if (!md && md.error().Is(kErrTooLong)) {
      too_long_ = true;
      return;
    }
    if (!md) {
      NotRead(name);
      return;
    }
    Write(depth, name.empty() ? "Attached email" : name, *md);
  }

  void AttachmentPart(size_t depth, const std::string& name, std::string_view media,
                      std::string data) {
    // The name decides first and the declared media type is the fallback, so a name TypeOf knows
    // wins over a generic declaration.
    auto [type, known] = TypeOf(name);
    if (!known) std::tie(type, known) = TypeOfMedia(media);
    if (!known || !(Local(type) || Rendered(type))) {
      NotRead(name);
      return;
    }
    // Unwrapped before the choice below, so the local readers and the cloud both get the content
    // and not its signed envelope.
    if (type.signed_) {
      auto content = Unsign(data);
      if (!content) {
        NotRead(name);
        return;
      }
      data = std::move(*content);
    }
    if (type.media_type == "message/rfc822") {
      Email(depth, name, data);
    } else if (Rendered(type)) {
      attachments_.push_back({name, type, std::move(data)});
      out_ += "\nAttachment: " + name + "\n";
    } else {
      // An attachment that cannot be read costs one note; the rest of the message still goes
      // through.
      auto pages = Read(type.media_type, data);
      if (!pages) {
        NotRead(name);
        return;
      }
      std::string joined;
      for (size_t i = 0; i < pages->size(); ++i) joined += (i ? "\n" : "") + (*pages)[i];
      Write(depth, "Attachment: " + name, joined);
    }
  }

  // Adds a block of text with its line ends turned from \r\n to \n; a lone \r stays. Blank text
  // adds nothing, not even its heading. The heading level is depth + 2, at most 6: an attachment
  // directly inside the outermost multipart has depth 1 and gets "###".
  void Write(size_t depth, std::string_view heading, std::string_view text) {
    std::string unix;
    unix.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      unix += text[i];
    }
    std::string_view trimmed = runes::TrimSpace(unix);
    if (trimmed.empty()) return;
    out_ += "\n";
    if (!heading.empty()) {
      out_.append(std::min<size_t>(depth + 2, 6), '#');
      out_ += " " + std::string(heading) + "\n\n";
    }
    out_ += trimmed;
    out_ += "\n";
  }

  void NotRead(const std::string& name) { out_ += "\nAttachment not read: " + name + "\n"; }

  std::string& out() { return out_; }
  // The text passed the limit: nothing more is read, so memory stops growing with it.
  bool TooLong() const { return too_long_ || out_.size() > kMaxTextBytes; }

 private:
  std::vector<Attachment>& attachments_;
  std::string out_;
  // Set when an attached message passed the limit, which the size of out_ cannot show.
  bool too_long_ = false;
};

}  // namespace

// The label is compared trimmed and in lower case. Any other label, or none, returns the content
// unchanged, so nullopt can come only from the two decoders.
std::optional<std::string> TransferDecoded(const MimeHeader& header, std::string_view content) {
  std::string encoding =
      base::ToLowerText(runes::TrimSpace(header.Get("Content-Transfer-Encoding")));
  if (encoding == "base64") return DecodeBase64Body(content);
  if (encoding == "quoted-printable") return DecodeQuotedPrintable(content);
  return std::string(content);
}

// A non-empty filename of Content-Disposition wins over the name of Content-Type.
std::string AttachmentName(const MimeHeader& header, const MediaType& type) {
  std::string name;
  if (auto it = type.params.find("name"); it != type.params.end()) name = it->second;
  if (header.Has("Content-Disposition")) {
    if (auto disposition = ParseMediaType(header.Get("Content-Disposition"))) {
      if (auto it = disposition->params.find("filename");
          it != disposition->params.end() && !it->second.empty()) {
        name = it->second;
      }
    }
  }
  if (name.empty()) return "";
  if (auto decoded = DecodeWords(name)) name = *decoded;
  // Raw 8-bit names are bytes of the part's charset when they are not UTF-8.
  if (!base::ValidUtf8(name)) {
    auto charset = type.params.find("charset");
    std::optional<std::string> text;
    if (charset != type.params.end()) text = CharsetDecode(name, charset->second);
    name = text ? *text : base::ToValidUtf8(name);
  }
  // Cut last, because a "/" may appear only once the name is decoded.
  return LastElement(name);
}

// Finds the first delimiter line, then cuts at each following one. With boundary "b", the body
// "--b\r\n\r\nHi\r\n--b--" starts its part at 5; the closing line is found at 11, the \r\n before
// it is left out, and the raw part "\r\nHi" has the body "Hi".
std::vector<MimeMessage> MultipartParts(std::string_view body, std::string_view boundary) {
  std::vector<MimeMessage> parts;
  if (boundary.empty()) return parts;
  const std::string delimiter = "--" + std::string(boundary);
  // Whether the line at `at` is a delimiter line; sets `final` for the closing one and `next`
  // to the start of the following line.
  auto delimiter_line = [&](size_t at, bool& final, size_t& next) {
    // `at` may equal body.size(), where substr gives an empty view. `final` can change even when
    // false is returned, so it counts only after true.
    if (body.substr(at, delimiter.size()) != delimiter) return false;
    size_t k = at + delimiter.size();
    final = body.substr(k, 2) == "--";
    if (final) k += 2;
    while (k < body.size() && (body[k] == ' ' || body[k] == '\t')) ++k;
    if (k < body.size() && body[k] == '\r') ++k;
    // Other text after the boundary makes this an ordinary line: with boundary "b", "--bc" does
    // not divide parts.
    if (k < body.size() && body[k] != '\n') return false;
    next = k < body.size() ? k + 1 : k;
    return true;
  };
  // The first delimiter line, at the start of the body or of a line.
  size_t pos = std::string_view::npos;
  bool final = false;
  size_t next = 0;
  for (size_t at = 0; at < body.size();) {
    if (delimiter_line(at, final, next)) {
      pos = next;
      break;
    }
    size_t nl = body.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (pos == std::string_view::npos || final) return parts;
  while (true) {
    // The part's content ends before the line end that precedes the next delimiter line.
    size_t end = std::string_view::npos;
    if (delimiter_line(pos, final, next)) {
      end = pos;
    } else {
      for (size_t search = pos;;) {
        size_t nl = body.find('\n', search);
        if (nl == std::string_view::npos) break;
        if (delimiter_line(nl + 1, final, next)) {
          // At nl == pos the byte before belongs to the delimiter line, so it must not be taken
          // for the part's \r.
          end = nl > pos && body[nl - 1] == '\r' ? nl - 1 : nl;
          break;
        }
        search = nl + 1;
      }
    }
    if (end == std::string_view::npos) break;  // no delimiter after it: the part does not read
    std::string_view raw = body.substr(pos, end - pos);
    MimeMessage part;
    // An empty first line means the part has no header, so there is nothing for ReadMessage to
    // read.
    if (raw.starts_with("\r\n") || raw.starts_with("\n")) {
      part.body = raw.substr(raw[0] == '\r' ? 2 : 1);
    } else {
      auto read = ReadMessage(raw);
      if (!read) break;
      part = *read;
    }
    parts.push_back(part);
    if (final) break;
    pos = next;
  }
  return parts;
}

// PDFs and pictures go into `attachments` as they are met, so the list may have grown even when
// this returns kErrTooLong.
base::Result<std::string> EmailMarkdown(std::string_view data, size_t depth,
                                        std::vector<Attachment>& attachments) {
  // Mail saved from a mailbox keeps its envelope line ("From sender date") before the header.
  if (data.starts_with("From ")) {
    // A header field "From:" has a colon where the envelope line has a space, so it is not cut
    // off. An envelope line without a line end leaves no data.
    size_t nl = data.find('\n');
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
  }
  auto message = ReadMessage(data);
  if (!message) return base::Fail(Unreadable("invalid email"));
  EmailReader reader(attachments);
  // Written in this order whatever the order in the message; an absent field gives no line, and
  // one that does not decode is shown raw.
  for (const char* field : {"Subject", "From", "To", "Cc", "Date"}) {
    std::string value = message->header.Get(field);
    if (auto decoded = DecodeWords(value)) value = *decoded;
    if (!value.empty()) reader.out() += std::string(field) + ": " + value + "\n";
  }
  reader.Part(depth, message->header, message->body);
  // Checked once more here, since the last write can pass the limit with no further part to notice
  // it.
  if (reader.TooLong()) return base::Fail(kErrTooLong);
  // out() returns a reference, so without the move the whole text would be copied.
  return std::move(reader.out());
}

base::Result<std::vector<std::string>> EmailPages(std::string_view data,
                                                  std::vector<Attachment>& attachments) {
  auto md = EmailMarkdown(data, 0, attachments);
  if (!md) return base::Fail(md.error());
  if (md->size() > kMaxTextBytes) return base::Fail(kErrTooLong);
  return Pages(*md);
}

}  // namespace ostrel::ingest
