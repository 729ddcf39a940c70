// A page reader for the window tests: every line of text the page draws that an edge cuts where no scrolling can
// bring it whole into view (tests/gui/cut_texts.js), found from what the view shows.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace gui_harness {

// The expression of tests/gui/cut_texts.js (its path given by the build as NORVI_CUT_TEXTS_JS): an array of the cut
// lines, each described by its text, where it is and the edge that cuts it; "[]" when nothing is cut.
inline const std::string& cut_texts_js() {
  static const std::string expression = [] {
    std::ifstream in(NORVI_CUT_TEXTS_JS);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return expression;
}

// The five languages of the page, by their codes.
inline const char* const kPageLanguages[] = {"en", "zh", "hi", "es", "ar"};

}  // namespace gui_harness
