// Checks of the well-known string formats that string rules name.
#pragma once

#include <string_view>

namespace ostrel::validate {

// The 8-4-4-4-12 hexadecimal form, either case.
bool IsUuid(std::string_view s);
// 32 hexadecimal digits.
bool IsTrimmedUuid(std::string_view s);
// A valid e-mail address as HTML forms define it: local part, "@", a hostname of labels.
bool IsEmail(std::string_view s);
// A hostname of dot-separated labels of letters, digits and hyphens (a final dot allowed),
// whose last label is not all digits.
bool IsHostname(std::string_view s);
// An IP address: version 4 (dotted decimal), 6 (text form, zone allowed), or 0 for either.
bool IsIp(std::string_view s, int version);
// An absolute URI (RFC 3986, with zone identifiers of RFC 6874).
bool IsUri(std::string_view s);
// A URI or a relative reference (RFC 3986).
bool IsUriRef(std::string_view s);

}  // namespace ostrel::validate
