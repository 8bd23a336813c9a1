// Declares a fuzz target. Built with OSTREL_LIBFUZZER it is the program's libFuzzer entry
// point; otherwise it registers itself by name, so that an ordinary test program can replay the
// seed corpus and every input that ever failed through the same code.
//
//   OSTREL_FUZZ_TARGET(json, data, size) {
//     (void)json::Validate(std::string_view(reinterpret_cast<const char*>(data), size));
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ostrel::fuzz {

using Target = void (*)(const uint8_t* data, size_t size);

// Every registered target by name.
inline std::map<std::string, Target>& Targets() {
  static std::map<std::string, Target> targets;
  return targets;
}

inline bool Register(const char* name, Target target) {
  Targets()[name] = target;
  return true;
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace ostrel::fuzz

#ifdef OSTREL_LIBFUZZER
#define OSTREL_FUZZ_TARGET(name, data, size)                                \
  static void FuzzOne_##name(const uint8_t* data, size_t size);             \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    FuzzOne_##name(data, size);                                             \
    return 0;                                                               \
  }                                                                         \
  static void FuzzOne_##name(const uint8_t* data, size_t size)
#else
#define OSTREL_FUZZ_TARGET(name, data, size)                    \
  static void FuzzOne_##name(const uint8_t* data, size_t size); \
  [[maybe_unused]] static const bool kRegistered_##name =       \
      ::ostrel::fuzz::Register(#name, &FuzzOne_##name);         \
  static void FuzzOne_##name(const uint8_t* data, size_t size)
#endif
