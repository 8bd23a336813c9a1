/*
 * Checks the sniffer from outside through its two public functions. A table of short inputs covers
 * the signatures along with near misses that must fall through to text or binary, a second test
 * pins the length limit to the exact byte, and a third holds ImageType to images.
 */
#include "sniff/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::sniff {
namespace {

using namespace std::string_literals;

// The name serves only to tell which row failed.
struct Case {
  std::string name;
  std::string content;
  std::string type;
};

// Builds an "ftyp" box: three zero bytes and box_size as the big-endian length, the type, then
// brands, which also carries the minor version. The resize pads with zeros or cuts to box_size, so
// Mp4(24, "mp42") is 12 written bytes and 12 zeros. The s suffix keeps the leading zeros, which a
// plain C string would drop.
std::string Mp4(uint8_t box_size, const std::string& brands) {
  std::string s = "\0\0\0"s + static_cast<char>(box_size) + "ftyp" + brands;
  s.resize(box_size, '\0');
  return s;
}

TEST(ContentType, NamesEachSignature) {
  // Content needs the s suffix to keep a zero byte and what follows it, since a std::string made
  // from a plain literal stops at the first zero. Some literals are split in two because a hex
  // escape takes in every hex digit after it: "\x10" followed by "AIFF" would otherwise read the A
  // as part of the number.
  const Case cases[] = {
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"png signature alone", "\x89PNG\r\n\x1a\n", "image/png"},
      {"png one byte short", "\x89PNG\r\n\x1a", "application/octet-stream"},
      {"jpeg", "\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"gif87a", "GIF87a\x01\0", "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"gif88a is no gif", "GIF88a", "text/plain; charset=utf-8"},
      {"webp", "RIFF\x7f\0\0\0WEBPVP8 "s, "image/webp"},
      {"riff without webp", "RIFF\x7f\0\0\0WEBPXX"s, "application/octet-stream"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x24\0\0\0AVI LIST"s, "video/avi"},
      {"aiff",
       "FORM\0\0\0\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 with tags", "ID3\x04\0\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"basic audio", ".snd\0\0\0\x18"s, "audio/basic"},
      {"webm", "\x1a\x45\xdf\xa3\x9f"s, "video/webm"},
      {"mp4", Mp4(28, "isom\0\0\x02\0isomiso2mp41"s), "video/mp4"},
      {"mp4 brand only as minor version", Mp4(16, "isommp41"), "application/octet-stream"},
      {"mp4 box longer than the content", Mp4(24, "mp42").substr(0, 20),
       "application/octet-stream"},
      {"gzip", "\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar", "Rar \x1a\x07\0\xcf"s, "application/x-rar-compressed"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"html after blanks, any case", " \r\n\t<hTmL><body>", "text/html; charset=utf-8"},
      {"html tag needs its end", "<htmlx>", "text/plain; charset=utf-8"},
      {"html comment", "<!-- a -->", "text/html; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"utf-16be mark", "\xfe\xff\0a"s, "text/plain; charset=utf-16be"},
      {"utf-16le mark",
       "\xff\xfe"
       "a\0"s,
       "text/plain; charset=utf-16le"},
      {"utf-8 mark", "\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"text", "plain words\n", "text/plain; charset=utf-8"},
      {"binary byte", "abc\x01", "application/octet-stream"},
      {"escape is text", "abc\x1b[0m", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContentType(c.content), c.type) << c.name;
  }
}

TEST(ContentType, LooksOnlyAtTheFirstBytes) {
  // Exactly 512 bytes, so the byte appended next lands at index 512, just past the limit, and must
  // not count.
  std::string text(kSniffLength, 'a');
  EXPECT_EQ(ContentType(text + "\x01"), "text/plain; charset=utf-8");
  // Dropping one 'a' moves the same byte to index 511, the last one looked at.
  EXPECT_EQ(ContentType(text.substr(1) + "\x01"), "application/octet-stream");
  // A box that reaches past the first bytes is judged on those bytes alone.
  std::string mp4 = Mp4(252, "mp42");
  // The content grows to 852 bytes, but the box is 252 long and still fits in the 512 that are
  // kept, so its brand at offset 8 is found.
  mp4 += std::string(600, '\0');
  EXPECT_EQ(ContentType(mp4), "video/mp4");
}

TEST(ImageType, NamesImagesOnly) {
  EXPECT_EQ(ImageType("\xff\xd8\xff\xdb"), "image/jpeg");
  EXPECT_EQ(ImageType("GIF89a"), "image/gif");
  // ContentType knows this signature and the next one, but ImageType tries only the image table
  // and returns an empty view.
  EXPECT_EQ(ImageType("%PDF-1.4"), "");
  EXPECT_EQ(ImageType("ID3"), "");
  EXPECT_EQ(ImageType(""), "");
}

}  // namespace
}  // namespace ostrel::sniff
