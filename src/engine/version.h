#pragma once

namespace ostrel::engine {

// Fixed at build time; returned by GetHealth, sent to the cloud, logged when serving starts.
inline constexpr char kVersion[] = "2.0.2";

}  // namespace ostrel::engine
