/*
 * Passes each call on to the cloud client's converter or object store, copying borrowed views and
 * spans into owned strings and vectors on the way in and reshaping results into the index's types
 * on the way out.
 */
#include "index/cloud_adapters.h"

namespace ostrel::index {

Converted CloudConverter::Convert(const base::Context& ctx, std::string_view media_type,
                                  std::string_view data, std::span<const int> pages,
                                  const PageFunc& page) {
  cloud::Conversion c =
      converter_.Convert(ctx, media_type, data, std::vector<int>(pages.begin(), pages.end()), page);
  Converted out;
  out.count = c.page_count;
  // The count is set before the status is looked at, so a failed conversion hands back both its
  // page count and its error.
  if (!c.status) out.error = c.status.error();
  return out;
}

base::Result<Stored> CloudStore::Get(const base::Context& ctx, std::string_view id) {
  auto got = objects_.Get(ctx, std::string(id));
  if (!got) return base::Fail(got.error());
  return Stored{std::move(got->data), got->found};
}

base::Status CloudStore::Put(const base::Context& ctx, std::string_view object_id,
                             const ingest::Part& part, const ingest::FilePages& file) {
  return objects_.Put(ctx, std::string(object_id), part, file);
}

base::Result<std::vector<std::string>> CloudStore::Touch(const base::Context& ctx,
                                                         std::span<const std::string> ids) {
  return objects_.Touch(ctx, std::vector<std::string>(ids.begin(), ids.end()));
}

}  // namespace ostrel::index
