// A page reader for the window tests: every line of text the page draws that an edge cuts where no scrolling can
// bring it whole into view, breaks inside a written-out character, or leaves a bullet without its text
// (tests/gui/cut_texts.js), found from what the view shows; and the rows the page's header takes.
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

// The rows the page's header takes, as an expression answering a number: its controls and texts in view (each
// button, and each element holding text but no other element), grouped into rows by the height they stand at (one
// whose middle lies within a row's top and bottom is in that row).
inline const char* header_rows_js() {
  return "(function () { var rows = [];"
         "  Array.prototype.forEach.call(document.querySelectorAll('#norvi-header *'), function (e) {"
         "    if (e.closest('button') && e.tagName !== 'BUTTON') return;"
         "    if (e.tagName !== 'BUTTON' && (e.children.length || !e.textContent.trim())) return;"
         "    var r = e.getBoundingClientRect();"
         "    if (!(r.width > 0 && r.height > 0) || getComputedStyle(e).visibility !== 'visible') return;"
         "    var middle = (r.top + r.bottom) / 2;"
         "    var row = rows.filter(function (w) { return middle >= w[0] && middle <= w[1]; })[0];"
         "    if (row) { row[0] = Math.min(row[0], r.top); row[1] = Math.max(row[1], r.bottom); }"
         "    else rows.push([r.top, r.bottom]);"
         "  });"
         "  return rows.length; })()";
}

// The five languages of the page, by their codes.
inline const char* const kPageLanguages[] = {"en", "zh", "hi", "es", "ar"};

}  // namespace gui_harness
