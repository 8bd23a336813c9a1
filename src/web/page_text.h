// What the web fetcher reads out of a page besides its text: the title of an HTML page and the
// public addresses that its Markdown links to.
//
//   std::string title = web::HtmlTitle(body);          // "Fish & Chips"
//   auto links = web::Links(page_url, markdown);        // normalised, first 500, no repeats
#pragma once

#include <boost/url/url_view.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::web {

inline constexpr size_t kMaxLinks = 500;
// Only the head of a page is searched for its title.
inline constexpr size_t kTitleSearchBytes = 65536;

// The text of the first title element in the first 64 KiB, references decoded and white space
// collapsed; empty when there is none.
std::string HtmlTitle(std::string_view body);

// The distinct normalised targets of the Markdown links and autolinks of `markdown`, resolved
// against `base`, in order of appearance, at most kMaxLinks.
std::vector<std::string> Links(boost::urls::url_view base, std::string_view markdown);

}  // namespace ostrel::web
