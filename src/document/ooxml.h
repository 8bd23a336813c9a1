// What the Word and presentation packages share: the core properties, the content-types and
// relationships parts, the image relationship, and the escaping of document text in XML. Each
// part is text: the XML declaration and one line feed, then elements with nothing between them.
//
//   files.push_back({"[Content_Types].xml", ContentTypes(overrides)});
//   files.push_back({"_rels/.rels", PackageRels("word/document.xml")});
//   files.push_back({"docProps/core.xml", CoreProperties(title, created)});
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace ostrel::document {

// The declaration every XML part starts with, line feed included.
inline constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Document text for element content and attribute values: markup characters, tabs and line
// ends as references; characters XML cannot hold (and invalid UTF-8 bytes) as U+FFFD.
std::string EscapeXml(std::string_view text);
void AppendEscapedXml(std::string& out, std::string_view text);

// "docProps/core.xml": the title, "Ostrel" as creator, and the time in UTC to the second as
// both created and modified.
std::string CoreProperties(std::string_view title, std::chrono::system_clock::time_point created);
// "[Content_Types].xml" with the caller's finished Override elements.
std::string ContentTypes(std::string_view overrides);
// "_rels/.rels" naming the main part and the core properties.
std::string PackageRels(std::string_view target);
// A relationships part around finished Relationship elements.
std::string Relationships(std::string_view content);
// The Relationship "rIdImage<n>" of an image at the target.
std::string ImageRelationship(int n, std::string_view target);

}  // namespace ostrel::document
