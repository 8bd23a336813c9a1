/*
 * Takes the signed file out of nested CMS envelopes with a small BER reader. ReadElement splits
 * one element off the front of the input, Children splits a constructed element into its members,
 * and SignedContent walks down through them to the octet string that Octets joins up; Unsign
 * repeats this on each result. Elements are views into the caller's bytes, so that buffer must
 * outlive them, while Octets and the functions above it return copies.
 */
#include "ingest/signed.h"

#include "ingest/base64.h"
#include "ingest/limits.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

constexpr std::string_view kSignedDataOID = "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02";
constexpr uint32_t kMaxTagNumber = 1 << 20;

base::Error Malformed() { return Unreadable("malformed BER"); }

base::Result<std::string_view> TakeIndefinite(std::string_view data, size_t depth,
                                              std::string_view& rest) {
  std::string_view cur = data;
  while (true) {
    // Two zero bytes count as the end marker only where an element would start; zeros within an
    // element are skipped along with it.
    if (cur.size() >= 2 && cur[0] == 0 && cur[1] == 0) {
      rest = cur.substr(2);
      return data.substr(0, data.size() - cur.size());
    }
    if (cur.empty()) return base::Fail(Malformed());
    auto next = ReadElement(cur, depth);
    if (!next) return base::Fail(next.error());
    cur = next->rest;
  }
}

base::Result<BerElement> Only(const BerElement& e) {
  auto kids = Children(e);
  if (!kids || kids->size() != 1) return base::Fail(Malformed());
  return (*kids)[0];
}

}  // namespace

base::Result<BerRead> ReadElement(std::string_view data, size_t depth) {
  if (data.size() < 2) return base::Fail(Malformed());
  auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  BerRead out;
  out.element.constructed = (byte(0) & 0x20) != 0;
  uint32_t tag = byte(0) & 0x1f;
  size_t i = 1;
  if (tag == 31) {
    tag = 0;
    while (true) {
      // The tag is at most 2^20 before each shift, so it stays below 2^28 and fits both uint32_t
      // and int.
      if (i >= data.size() || tag > kMaxTagNumber) return base::Fail(Malformed());
      unsigned char b = byte(i++);
      // Seven bits per byte, highest first: 0x81 0x00 gives 1, then 1 << 7 | 0 = 128.
      tag = tag << 7 | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
  }
  out.element.tag = static_cast<int>(tag);
  if (i >= data.size()) return base::Fail(Malformed());
  unsigned char len = byte(i++);
  if (len < 0x80) {
    // Compares with the bytes left instead of adding to i, so a huge length can't overflow the
    // check.
    if (data.size() - i < len) return base::Fail(Malformed());
    out.element.content = data.substr(i, len);
    out.rest = data.substr(i + len);
  } else if (len == 0x80) {
    // Finding the end marker means reading the members, which may be of indefinite length
    // themselves; depth bounds that recursion. Contents of definite length are not entered.
    if (!out.element.constructed || depth >= kMaxBERDepth) return base::Fail(Malformed());
    auto content = TakeIndefinite(data.substr(i), depth + 1, out.rest);
    if (!content) return base::Fail(content.error());
    out.element.content = *content;
  } else if (len <= 0x84) {
    // The low bits say how many length bytes follow: 0x82 0x01 0x00 has two, for a length of 256.
    size_t count = len & 0x7f;
    if (data.size() - i < count) return base::Fail(Malformed());
    uint64_t n = 0;
    for (size_t k = 0; k < count; ++k) n = n << 8 | byte(i + k);
    i += count;
    if (data.size() - i < n) return base::Fail(Malformed());
    out.element.content = data.substr(i, static_cast<size_t>(n));
    out.rest = data.substr(i + static_cast<size_t>(n));
  } else {
    return base::Fail(Malformed());
  }
  return out;
}

base::Result<std::vector<BerElement>> Children(const BerElement& e) {
  if (!e.constructed) return base::Fail(Malformed());
  std::vector<BerElement> kids;
  std::string_view cur = e.content;
  while (!cur.empty()) {
    auto next = ReadElement(cur, 0);
    if (!next) return base::Fail(next.error());
    kids.push_back(next->element);
    cur = next->rest;
  }
  return kids;
}

base::Result<std::string> Octets(const BerElement& e, size_t depth) {
  if (e.tag != kTagOctetString || depth >= kMaxBERDepth) return base::Fail(Malformed());
  if (!e.constructed) return std::string(e.content);
  auto kids = Children(e);
  if (!kids) return base::Fail(kids.error());
  std::string out;
  for (const BerElement& kid : *kids) {
    // The pieces of a constructed string may be constructed in turn, so depth grows with each
    // level until the limit refuses it.
    auto part = Octets(kid, depth + 1);
    if (!part) return base::Fail(part.error());
    out += *part;
  }
  return out;
}

std::string DerOrBase64(std::string_view data) {
  if (!data.empty() && data[0] == 0x30) return std::string(data);
  std::string joined;
  size_t start = 0;
  while (start <= data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(start, end - start);
    // Drops PEM's BEGIN and END lines; bare Base64 has none and passes through the same loop.
    if (!line.starts_with("-----")) joined += runes::TrimSpace(line);
    start = end + 1;
  }
  auto decoded = DecodeBase64(joined);
  if (!decoded) return std::string(data);
  return *decoded;
}

base::Result<std::string> SignedContent(std::string_view der) {
  auto not_signed = [] { return base::Fail(Unreadable("not a signed file")); };
  auto outer = ReadElement(der, 0);
  if (!outer || outer->element.tag != kTagSequence || !outer->element.constructed) {
    return not_signed();
  }
  auto info = Children(outer->element);
  // The first member must be the signed-data type; the second wraps the fields, which Only
  // unwraps.
  if (!info || info->size() < 2 || (*info)[0].tag != kTagOID ||
      (*info)[0].content != kSignedDataOID) {
    return not_signed();
  }
  auto signed_data = Only((*info)[1]);
  if (!signed_data) return not_signed();
  auto fields = Children(*signed_data);
  if (!fields || fields->size() < 3) return not_signed();
  // The first two fields, version and digest algorithms, are skipped.
  auto encapsulated = Children((*fields)[2]);
  // A type without content is a detached signature, hence the separate message.
  if (!encapsulated || encapsulated->size() < 2) {
    return base::Fail(Unreadable("the signature holds no file"));
  }
  auto content = Only((*encapsulated)[1]);
  if (!content) return not_signed();
  return Octets(*content, 0);
}

base::Result<std::string> Unsign(std::string_view data) {
  auto content = SignedContent(DerOrBase64(data));
  if (!content) return base::Fail(content.error());
  std::string result = std::move(*content);
  // Starts at 1 because one envelope is already open.
  for (size_t i = 1; i < kMaxSignatures; ++i) {
    auto inner = SignedContent(DerOrBase64(result));
    // Failing to open is the normal end here: the result is then taken to be the file itself.
    if (!inner) break;
    result = std::move(*inner);
  }
  return result;
}

}  // namespace ostrel::ingest
