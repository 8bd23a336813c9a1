/*
 * Gives out the font bytes linked into the program by name. Face picks a pair of start and end
 * symbols and Span turns it into a view, so nothing is copied and the view stays valid for the
 * whole run.
 */
#include "document/faces.h"

// Defined by the assembly that the build makes from the font files.
extern "C" {
// Declared as arrays because the symbol itself marks the data; a pointer declaration would read
// font bytes as an address.
extern const char ostrel_face_regular[], ostrel_face_regular_end[];
extern const char ostrel_face_bold[], ostrel_face_bold_end[];
extern const char ostrel_face_italic[], ostrel_face_italic_end[];
extern const char ostrel_face_bold_italic[], ostrel_face_bold_italic_end[];
extern const char ostrel_face_mono[], ostrel_face_mono_end[];
}

namespace ostrel::document {
namespace {

std::string_view Span(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

std::string_view Face(std::string_view name) {
  if (name == "regular") return Span(ostrel_face_regular, ostrel_face_regular_end);
  if (name == "bold") return Span(ostrel_face_bold, ostrel_face_bold_end);
  if (name == "italic") return Span(ostrel_face_italic, ostrel_face_italic_end);
  if (name == "bold-italic") return Span(ostrel_face_bold_italic, ostrel_face_bold_italic_end);
  if (name == "mono") return Span(ostrel_face_mono, ostrel_face_mono_end);
  return {};
}

}  // namespace ostrel::document
