/*
 * Turns a fetch failure into one line such as "web fetch http_error 404".
 */
#include "web/fetch_error.h"

namespace ostrel::web {

std::string FetchError::Message() const {
  std::string m = "web fetch " + code;
  if (status_code != 0) m += " " + std::to_string(status_code);
  return m;
}

}  // namespace ostrel::web
