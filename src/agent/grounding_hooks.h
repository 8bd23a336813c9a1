// The check of displayed calculations as the answer builder calls it. The check lives with the
// number checks; the builder takes it as a function so that a build without it still grounds
// answers, and so that the builder's own handling of problems can be shown with any texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::agent {

// The problem texts of the wrong calculations that `text` displays, in order, in `language`.
using FalseEquationsCheck =
    std::function<std::vector<std::string>(std::string_view text, std::string_view language)>;

}  // namespace ostrel::agent
