// The organization's object store of derived data: sealed parts addressed by 64-hex ids.
//
//   auto got = store.Get(ctx, part_id);
//   if (got && got->found) { ... got->data ... }
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ingest/markers.h"
#include "ingest/sealed.h"

namespace ostrel::index {

struct Stored {
  std::string data;
  bool found = false;
};

class Store {
 public:
  virtual ~Store() = default;
  // The part with this id; a missing part is not found and no error.
  virtual base::Result<Stored> Get(const base::Context& ctx, std::string_view id) = 0;
  // Stores one part of the object object_id. `file` names the file of a vectors object and
  // its page count; empty for others. A part the store holds gives ingest::kErrExists.
  virtual base::Status Put(const base::Context& ctx, std::string_view object_id,
                           const ingest::Part& part, const ingest::FilePages& file) = 0;
  // Renews the objects with these ids (at most 1000); the ids the store no longer holds.
  virtual base::Result<std::vector<std::string>> Touch(const base::Context& ctx,
                                                       std::span<const std::string> ids) = 0;
};

}  // namespace ostrel::index
