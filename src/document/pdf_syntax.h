// The small pieces of PDF syntax the PDF writer's objects share: numbers, strings, and
// objects with zlib-compressed streams.
//
//   out += PdfObject(3, "<</Type /Page ...>>");
//   out += PdfStream(4, "", content);  // "<</Length n /Filter /FlateDecode>> stream ..."
#pragma once

#include <string>
#include <string_view>

namespace ostrel::document {

// At most three decimals, without trailing zeros ("56.7", "0", "-12.125").
std::string PdfNumber(double v);
// A text string as UTF-16BE with its byte order mark, in hexadecimal ("<FEFF0041>").
std::string PdfText(std::string_view utf8);
// zlib's deflate at the default level.
std::string Deflate(std::string_view data);
// "N 0 obj\n<body>\nendobj\n".
std::string PdfObject(int number, std::string_view body);
// A stream object, its data compressed; `dict` holds further entries ("/Subtype /Image ...").
std::string PdfStream(int number, std::string_view dict, std::string_view data);
// A stream object whose data is already encoded by `filter` ("" for none).
std::string PdfRawStream(int number, std::string_view dict, std::string_view data,
                         std::string_view filter);

}  // namespace ostrel::document
