// Walking a cursor-paged cloud list.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <functional>
#include <iterator>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ostrel/v1/common.pb.h"

namespace ostrel::cloud {

// Items asked for per page: the most that the cloud's paging rule allows.
inline constexpr int kPageSize = 100;

// The cloud answered a cursor that it had already answered in the same walk; following it would
// never end.
inline constexpr base::ErrorKind kRepeatedCursor{"the cloud repeated a page cursor"};

// One page of a list: its items and the cloud's paging answer.
template <typename T>
struct Page {
  std::vector<T> items;
  v1::PaginationResponse pagination;

  // Takes the items out of a response's repeated field.
  static Page Take(google::protobuf::RepeatedPtrField<T>* items,
                   const v1::PaginationResponse& pagination) {
    return Page{std::vector<T>(std::make_move_iterator(items->begin()),
                               std::make_move_iterator(items->end())),
                pagination};
  }
};

template <typename T>
using ListFunc = std::function<base::Result<Page<T>>(const v1::PaginationRequest&)>;

// Every item of a list, kPageSize at a time, from the empty cursor on, until the cloud's
// next_cursor comes back empty or, with a limit above 0, until at least `limit` items are
// gathered (the last page is kept whole). Returns the first error of `list`; a next_cursor that
// the walk has already followed fails with kRepeatedCursor.
template <typename T>
base::Result<std::vector<T>> AllPages(int limit, const ListFunc<T>& list) {
  std::vector<T> all;
  std::unordered_set<std::string> followed;
  v1::PaginationRequest request;
  request.set_limit(kPageSize);
  while (true) {
    auto page = list(request);
    if (!page) return base::Fail(std::move(page.error()));
    all.insert(all.end(), std::make_move_iterator(page->items.begin()),
               std::make_move_iterator(page->items.end()));
    const std::string& next = page->pagination.next_cursor();
    if (next.empty()) break;
    if (limit > 0 && all.size() >= static_cast<size_t>(limit)) break;
    if (!followed.insert(next).second) return base::Fail(kRepeatedCursor);
    request.set_cursor(next);
  }
  return all;
}

}  // namespace ostrel::cloud
