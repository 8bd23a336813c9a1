/*
 * Builds the XML parts common to the Office packages by joining strings, with no XML library
 * behind it. Document text goes through AppendEscapedXml, while relationship targets and
 * ready-made elements are inserted as given and must already be valid XML. PackageRels wraps its
 * two entries with Relationships, and ImageRelationship yields single entries for a caller to pass
 * to the same function.
 */
#include "document/ooxml.h"

#include <ctime>

#include "base/utf8.h"

namespace ostrel::document {
namespace {

constexpr std::string_view kRelationshipsNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";

}  // namespace

// Takes one decoded character at a time and appends either a reference, a replacement or the
// original bytes. Each "continue" in the switch moves on to the next character, so only characters
// without a reference reach the checks below it.
void AppendEscapedXml(std::string& out, std::string_view text) {
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    std::string_view bytes = text.substr(0, d.size);
    text.remove_prefix(d.size);
    char32_t r = d.rune;
    // DecodeRune reads an invalid byte as U+FFFD, which is what such a byte becomes.
    switch (r) {
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      // Tabs and line ends are written as references because an XML reader turns raw ones in
      // attribute values into spaces and reads a raw carriage return as a line feed.
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    // Tab, line feed and carriage return are below 0x20 too but were handled above, so what is
    // left here are the control characters XML 1.0 forbids.
    if (r < 0x20 || (r >= 0xD800 && r <= 0xDFFF) || r == 0xFFFE || r == 0xFFFF) {
      base::AppendRune(out, base::kReplacementRune);
    } else if (r == base::kReplacementRune) {
      // Writes the encoded U+FFFD instead of the source bytes, since those may be the invalid byte
      // itself and would make the part unreadable.
      base::AppendRune(out, base::kReplacementRune);
    } else {
      out += bytes;
    }
  }
}

std::string EscapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedXml(out, text);
  return out;
}

std::string CoreProperties(std::string_view title, std::chrono::system_clock::time_point created) {
  // The time is rounded down first because the standard leaves open whether to_time_t rounds or
  // truncates. A time ending in 05.900 seconds gives 05.
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(created));
  std::tm tm{};
  // UTC is needed to match the literal Z in the format below; local time would give a wrong
  // instant.
  gmtime_r(&seconds, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string out(kXmlDeclaration);
  out +=
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:title>";
  AppendEscapedXml(out, title);
  out += "</dc:title><dc:creator>Ostrel</dc:creator><dcterms:created xsi:type=\"dcterms:W3CDTF\">";
  out += when;
  out += "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">";
  out += when;
  out += "</dcterms:modified></cp:coreProperties>";
  return out;
}

// The overrides go in unescaped after the defaults. The defaults choose a type by file extension,
// so an XML part with a more specific type than "application/xml" needs its own override.
std::string ContentTypes(std::string_view overrides) {
  std::string out(kXmlDeclaration);
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Default Extension=\"png\" ContentType=\"image/png\"/>"
      "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
      "<Override PartName=\"/docProps/core.xml\" "
      "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>";
  out += overrides;
  out += "</Types>";
  return out;
}

std::string Relationships(std::string_view content) {
  std::string out(kXmlDeclaration);
  out += "<Relationships xmlns=\"";
  out += kRelationshipsNs;
  out += "\">";
  out += content;
  out += "</Relationships>";
  return out;
}

// Uses rId1 and rId2, the only identifiers in this part. The target is relative to the package
// root, as in "word/document.xml".
std::string PackageRels(std::string_view target) {
  std::string content =
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"";
  content += target;
  content +=
      "\"/><Relationship Id=\"rId2\" "
      "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
      "core-properties\" Target=\"docProps/core.xml\"/>";
  return Relationships(content);
}

// The number makes the Id unique within a relationships part, so a caller must not use the same n
// twice in one. The prefix keeps rIdImage1 apart from a plain rId1.
std::string ImageRelationship(int n, std::string_view target) {
  std::string out = "<Relationship Id=\"rIdImage" + std::to_string(n) +
                    "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/image\" Target=\"";
  out += target;
  out += "\"/>";
  return out;
}

}  // namespace ostrel::document
