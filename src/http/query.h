// Query and form values in URLs.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::http {

// Form encoding of a query value: letters, digits and "-._~" stay, a space becomes "+", every
// other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
void AppendQueryEscaped(std::string& out, std::string_view s);

}  // namespace ostrel::http
