// The local copy of a dataset file that the app hands to the system to open: its name, which
// carries an extension the system's media-type table gives for the file's type, and the
// owner-only folder and file it is written to.
//
//   std::string name = OpenedName(asset.name(), asset.id(), asset.mime_type(),
//                                 MediaTypeTable::System());
//   auto path = WriteOpenedCopy(opened, file_id, name, bytes);  // opened/<id>/<name>, 0600
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::engine::studio {

// The extensions a media-type table lists for each type.
class MediaTypeTable {
 public:
  // A table in the format of /etc/mime.types: a type, then its extensions without dots;
  // "#" starts a comment.
  static MediaTypeTable Parse(std::string_view text);
  // The system's table, read once; empty when the system has none.
  static const MediaTypeTable& System();

  // The extensions of `media_type` (parameters ignored, case ignored), each with its dot, in
  // ascending byte order; none when the type is unknown or cannot be parsed.
  std::vector<std::string> Extensions(std::string_view media_type) const;

 private:
  std::map<std::string, std::set<std::string>, std::less<>> by_type_;
};

// The name of the local copy of a cloud file: the last element of its cloud name (the id when
// that leaves nothing usable), with an extension of its media type appended unless it already
// ends in one. Only the types a dataset can hold name an extension; a file of any other type
// ends in ".bin", so that the copy never opens as a program or a launcher.
std::string OpenedName(std::string_view cloud_name, std::string_view id,
                       std::string_view media_type, const MediaTypeTable& table);

// Writes `bytes` to `opened`/`folder`/`name`, making the folders (mode 0700) and the file (mode
// 0600, truncated when it exists; a link in its place is not followed). Returns the path.
base::Result<std::string> WriteOpenedCopy(const std::string& opened, std::string_view folder,
                                          std::string_view name, std::string_view bytes);

}  // namespace ostrel::engine::studio
