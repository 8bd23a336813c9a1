/*
 * Picks a media type by comparing the leading bytes with ordered tables of signatures, where the
 * first match wins, so moving a check can change the answer. ContentType cuts the input, then
 * tries HTML tags, documents, images (through ImageType), media, archives and the MP4 box. Content
 * that matches nothing is called text or binary by LooksBinary. The tables are constants and
 * nothing else is kept between calls.
 */
#include "sniff/sniff.h"

#include <array>
#include <cstdint>

namespace ostrel::sniff {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// Vertical tab (0x0B) is left out on purpose of the rule: LooksBinary counts it as a binary byte.
bool IsWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Returns data.size() when every byte is white space or there are none, so the result is always a
// valid length for remove_prefix.
size_t FirstNonWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

// A pattern under a mask; an empty mask means every bit counts.
struct Signature {
  std::string_view pattern;
  // When not empty, it must be as long as the pattern, because Matches indexes both with the same
  // i. It is applied to the data only, so a pattern byte under a 00 mask must itself be 00 or it
  // could never match.
  std::string_view mask;
  std::string_view type;
  bool skip_whitespace = false;
};

bool Matches(const Signature& sig, std::string_view data) {
  if (sig.skip_whitespace) data.remove_prefix(FirstNonWhitespace(data));
  // Masked-out bytes count toward the length too: the UTF-16 marks are two bytes, but their
  // four-byte patterns need two more bytes of content after them.
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    if (!sig.mask.empty()) b &= static_cast<unsigned char>(sig.mask[i]);
    if (b != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// The image patterns, in the order they are tried.
constexpr std::array kImages{
    Signature{"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    Signature{"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    Signature{"BM", {}, "image/bmp"},
    Signature{"GIF87a", {}, "image/gif"},
    Signature{"GIF89a", {}, "image/gif"},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A", {}, "image/png"},
    Signature{"\xFF\xD8\xFF", {}, "image/jpeg"},
};

// Tried before the images.
constexpr std::array kDocuments{
    Signature{"<?xml", {}, "text/xml; charset=utf-8", true},
    Signature{"%PDF-", {}, "application/pdf"},
    Signature{"%!PS-Adobe-", {}, "application/postscript"},
    Signature{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    Signature{"\xEF\xBB\xBF", {}, kText},
};

// Tried after the images; video/mp4, matched by its box, comes after the archives.
constexpr std::array kMedia{
    Signature{".snd", {}, "audio/basic"},
    Signature{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Signature{"ID3", {}, "audio/mpeg"},
    Signature{"OggS\x00"sv, {}, "application/ogg"},
    Signature{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    Signature{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "audio/wave"},
};

constexpr std::array kArchives{
    Signature{"\x1A\x45\xDF\xA3", {}, "video/webm"},
    Signature{"\x1F\x8B\x08", {}, "application/x-gzip"},
    Signature{"PK\x03\x04", {}, "application/zip"},
    Signature{"Rar \x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
};

// Markup tags that make a page HTML when one opens the content (after white space), in any
// case, followed by a space or ">".
constexpr std::array<std::string_view, 17> kHtmlTags{"<!DOCTYPE HTML",
                                                     "<HTML",
                                                     "<HEAD",
                                                     "<SCRIPT",
                                                     "<IFRAME",
                                                     "<H1",
                                                     "<DIV",
                                                     "<FONT",
                                                     "<TABLE",
                                                     "<A",
                                                     "<STYLE",
                                                     "<TITLE",
                                                     "<B",
                                                     "<BODY",
                                                     "<BR",
                                                     "<P",
                                                     "<!--"};

bool IsHtml(std::string_view tag, std::string_view data) {
  data.remove_prefix(FirstNonWhitespace(data));
  // The extra byte is the one that ends the tag, read below at data[tag.size()].
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds lower case to upper: 'h' (0x68) becomes 'H' (0x48). Only the tag's
    // letters are folded, since the same mask would turn '-' (0x2D) into 0x0D and '1' (0x31) into
    // 0x11.
    if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;
    if (b != static_cast<unsigned char>(tag[i])) return false;
  }
  // The end byte keeps "<B" from claiming "<BODY>", so the order of the tags does not affect the
  // result.
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  // The box length is big-endian: 00 00 00 1C gives 28.
  uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // With the box inside the data and a multiple of 4, every brand read in the loop is a full four
  // bytes. A length of 0 passes here, but the loop then has nothing to read and the answer is
  // false.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // The major brand sits at 8, the minor version at 12 and the compatible brands from 16 on.
  for (size_t at = 8; at < box; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    // Three characters are compared, so both "mp41" and "mp42" count.
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool LooksBinary(std::string_view data) {
  for (size_t i = FirstNonWhitespace(data); i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    // The gaps in these ranges are tab, line feed, form feed, carriage return and escape (0x1B).
    // Bytes from 0x7F up count as text, so UTF-8 passes.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The returned view points into the constant table, not into content, so it outlives the caller's
// bytes.
std::string_view ImageType(std::string_view content) {
  content = content.substr(0, kSniffLength);
  for (const auto& sig : kImages) {
    if (Matches(sig, content)) return sig.type;
  }
  return {};
}

std::string ContentType(std::string_view content) {
  // The cut comes first so that every check below, the MP4 box length included, sees the same
  // bytes: a box said to be 516 bytes long does not match however much content follows.
  content = content.substr(0, kSniffLength);
  for (auto tag : kHtmlTags) {
    if (IsHtml(tag, content)) return std::string(kHtml);
  }
  for (const auto& sig : kDocuments) {
    if (Matches(sig, content)) return std::string(sig.type);
  }
  if (auto image = ImageType(content); !image.empty()) return std::string(image);
  for (const auto& sig : kMedia) {
    if (Matches(sig, content)) return std::string(sig.type);
  }
  for (const auto& sig : kArchives) {
    if (Matches(sig, content)) return std::string(sig.type);
  }
  if (IsMp4(content)) return "video/mp4";
  // Reached only when no signature matched. Empty content holds no binary byte and ends here as
  // text.
  if (!LooksBinary(content)) return std::string(kText);
  return std::string(kOctetStream);
}

}  // namespace ostrel::sniff
