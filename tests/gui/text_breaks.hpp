// A page reader for the window tests: the words of an element's text that the layout breaks across lines (a word
// is a run without spaces or hyphens, which are where a line may end).
#pragma once

#include <string>

#include "platform/json.hpp"

namespace gui_harness {

// An expression answering the words inside the first element `selector` matches whose glyphs stand on more than
// one line, as an array ([] when every word is whole; null when nothing matches).
inline std::string broken_words_js(const std::string& selector) {
  return "(function(){var root=document.querySelector(" + norvi::Json(selector).dump() +
         ");if(!root)return null;var out=[];var range=document.createRange();"
         "var tw=document.createTreeWalker(root,NodeFilter.SHOW_TEXT);"
         "for(var n=tw.nextNode();n;n=tw.nextNode()){var re=/[^\\s\\-\\u2010]+/g,m;"
         "while((m=re.exec(n.data))){range.setStart(n,m.index);range.setEnd(n,m.index+m[0].length);"
         "var tops={};var lines=0;Array.prototype.forEach.call(range.getClientRects(),function(r){"
         "if(r.width>0&&r.height>0&&!tops[Math.round(r.top)]){tops[Math.round(r.top)]=1;lines++;}});"
         "if(lines>1)out.push(m[0]);}}return out;})()";
}

}  // namespace gui_harness
