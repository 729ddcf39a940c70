// A page reader for the window tests: every line of text drawn in the page that an edge cuts (the window's edge, or
// the edge of an element around it that clips what overflows it) where no scrolling can bring the whole line into
// view. One expression, answering an array of descriptions ([] when nothing is cut): the text's start, where it is,
// and the edge that cuts it.
//
// Found from what the page shows, not from a list of its elements: every text node drawn, line by line (the boxes of
// its glyphs), against every element around it whose overflow is not visible, from the nearest outwards, and at last
// against the window. A box that scrolls is scrolled (in the reckoning only) as far as it takes to bring the line
// whole into its view, and the line is then looked at where that puts it, against the boxes around (but the end of a
// box that scrolls and ends inside the window goes between two lines, never through one); it is cut when
// the box cannot scroll so far (it is already at its end, or the line is taller than the box), when a box that does
// not scroll cuts it, or when the window's edge cuts it where the page itself does not scroll so far. A line wholly
// outside a box that does not scroll is hidden there, not cut. A text cut at its end on purpose, across (an ellipsis)
// or after its last lines (a line clamp), is left to that rule of its own, and text not drawn on purpose (hidden, in a
// transparent colour, in a box clipped to nothing) is not looked at.
//
// Two more ways a line stops reading, found the same way: a character written out ("\u3000", "\xE3", "\u{E0001}")
// that a line break splits ("\u3" at a line's end, "000" on the next), and the bullet of a list's item standing at
// the end of a box that scrolls while its text lies below that end (a bullet with nothing beside it reads as an
// item that draws nothing).
(function () {
  var cut = [];
  var range = document.createRange();
  var page = document.scrollingElement || document.documentElement;
  var SLACK = 0.5;
  function name(e) {
    return e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
      (typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\s+/).join('.') : '');
  }
  function scrolls(value) { return value === 'auto' || value === 'scroll'; }
  // One axis: the line [a, b] against the view [lo, hi] of a box that can scroll by `back` towards lo and `on`
  // towards hi (both 0 for a box that does not scroll). Answers the shift that brings the line whole into view (0 when
  // it is), or a word: "start" or "end" for the edge that cuts it, "outside" for a line wholly outside a box that does
  // not scroll.
  function fit(a, b, lo, hi, back, on, scrolling) {
    if (a >= lo - SLACK && b <= hi + SLACK) return 0;
    if (!scrolling) return b <= lo + SLACK || a >= hi - SLACK ? 'outside' : a < lo ? 'start' : 'end';
    if (b - a > hi - lo + SLACK) return a < lo ? 'start' : 'end';
    // The content moves the other way from the scroll: a line below the view comes up by scrolling on.
    if (b > hi) return b - hi <= on + SLACK ? -(b - hi) : 'end';
    return lo - a <= back + SLACK ? lo - a : 'start';
  }
  // Whether the text is cut on purpose between the text and the box that clips it: across with an ellipsis, or after
  // its last lines with a line clamp.
  function onPurpose(from, box, across) {
    for (var e = from; e; e = e.parentElement) {
      var s = getComputedStyle(e);
      if (across && s.textOverflow === 'ellipsis') return true;
      if (!across && s.webkitLineClamp && s.webkitLineClamp !== 'none') return true;
      if (e === box) break;
    }
    return false;
  }
  // The first edge that cuts the line {top, bottom, left, right} of text in `holder`, or null.
  function edgeOf(holder, line) {
    var r = { top: line.top, bottom: line.bottom, left: line.left, right: line.right };
    for (var box = holder; box && box !== document.body && box !== document.documentElement; box = box.parentElement) {
      var s = getComputedStyle(box);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      if (box.clientWidth <= 1 || box.clientHeight <= 1) return null;
      var b = box.getBoundingClientRect();
      var top = b.top + box.clientTop;
      var left = b.left + box.clientLeft;
      if (s.overflowY !== 'visible') {
        // A box that scrolls and ends inside the window ends between two lines: a line its end goes through is cut
        // there, as the owner sees the box before scrolling it (the window's own edge tells the page goes on).
        var bottom = top + box.clientHeight;
        if (scrolls(s.overflowY) && bottom < window.innerHeight - 1 && r.top < bottom - SLACK && r.bottom > bottom + SLACK &&
            !onPurpose(holder, box, false)) {
          return 'the bottom of ' + name(box) + ', through the line';
        }
        var y = fit(r.top, r.bottom, top, top + box.clientHeight, box.scrollTop,
          box.scrollHeight - box.clientHeight - box.scrollTop, scrolls(s.overflowY));
        if (y === 'outside') return null;
        if (typeof y === 'string') return onPurpose(holder, box, false) ? null : 'the ' + (y === 'start' ? 'top' : 'bottom') + ' of ' + name(box);
        r.top += y;
        r.bottom += y;
      }
      if (s.overflowX !== 'visible') {
        var x = fit(r.left, r.right, left, left + box.clientWidth, Math.abs(box.scrollLeft),
          box.scrollWidth - box.clientWidth - Math.abs(box.scrollLeft), scrolls(s.overflowX));
        if (x === 'outside') return null;
        if (typeof x === 'string') return onPurpose(holder, box, true) ? null : 'the ' + (x === 'start' ? 'left' : 'right') + ' side of ' + name(box);
        r.left += x;
        r.right += x;
      }
    }
    var wy = fit(r.top, r.bottom, 0, window.innerHeight, page.scrollTop, page.scrollHeight - window.innerHeight - page.scrollTop, true);
    if (typeof wy === 'string') return 'the ' + (wy === 'start' ? 'top' : 'bottom') + ' of the window';
    var wx = fit(r.left, r.right, 0, window.innerWidth, Math.abs(page.scrollLeft),
      page.scrollWidth - window.innerWidth - Math.abs(page.scrollLeft), true);
    if (typeof wx === 'string') return 'the ' + (wx === 'start' ? 'left' : 'right') + ' side of the window';
    return null;
  }
  // The lines (distinct tops) the glyphs of n's text from `from` to `to` stand on.
  function linesOf(n, from, to) {
    range.setStart(n, from);
    range.setEnd(n, to);
    var tops = {};
    var count = 0;
    Array.prototype.forEach.call(range.getClientRects(), function (r) {
      var top = Math.round(r.top);
      if (r.width > 0 && r.height > 0 && !tops[top]) { tops[top] = true; count++; }
    });
    return count;
  }
  var WRITTEN_OUT = /\\(?:u\{[0-9A-Fa-f]+\}|u[0-9A-Fa-f]{4}|x[0-9A-Fa-f]{2}|[\s\S])/g;
  function drawn(holder) {
    var style = getComputedStyle(holder);
    // Text not drawn on purpose: hidden, fully transparent, or in a transparent colour (a pill that shows a dot).
    return !(style.visibility !== 'visible' || Number(style.opacity) === 0 || /^(transparent|rgba\(.*,\s*0\))$/.test(style.color));
  }
  var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (var n = walker.nextNode(); n; n = walker.nextNode()) {
    var holder = n.parentElement;
    if (!holder || !n.data.trim() || !holder.getClientRects().length) continue;
    if (!drawn(holder)) continue;
    range.selectNodeContents(n);
    var lines = range.getClientRects();
    for (var i = 0; i < lines.length; i++) {
      if (!(lines[i].width > 0 && lines[i].height > 0)) continue;
      var edge = edgeOf(holder, lines[i]);
      if (edge) {
        cut.push(n.data.trim().slice(0, 40) + ' (in ' + name(holder) + '): cut by ' + edge);
        break;
      }
    }
    WRITTEN_OUT.lastIndex = 0;
    for (var m = WRITTEN_OUT.exec(n.data); m; m = WRITTEN_OUT.exec(n.data)) {
      if (linesOf(n, m.index, m.index + m[0].length) > 1) {
        cut.push(m[0] + ' (in ' + name(holder) + '): broken across two lines');
        break;
      }
    }
  }
  // A list's item whose bullet shows: where a box that scrolls ends (as the owner sees it before scrolling it), the
  // end lies above the item or below its first line, never between the item's top, where its bullet stands, and the
  // end of its first line of text.
  Array.prototype.forEach.call(document.querySelectorAll('body *'), function (item) {
    var s = getComputedStyle(item);
    if (s.display !== 'list-item' || s.listStyleType === 'none' || !item.getClientRects().length || !drawn(item)) return;
    var first = null;
    var texts = document.createTreeWalker(item, NodeFilter.SHOW_TEXT);
    for (var t = texts.nextNode(); t && !first; t = texts.nextNode()) {
      if (!t.data.trim()) continue;
      range.selectNodeContents(t);
      var rects = range.getClientRects();
      for (var k = 0; k < rects.length && !first; k++) if (rects[k].width > 0 && rects[k].height > 0) first = rects[k];
    }
    if (!first) return;
    var top = item.getBoundingClientRect().top;
    for (var box = item.parentElement; box && box !== document.body; box = box.parentElement) {
      var bs = getComputedStyle(box);
      if (!scrolls(bs.overflowY)) continue;
      var b = box.getBoundingClientRect();
      var end = b.top + box.clientTop + box.clientHeight;
      if (end < window.innerHeight - 1 && top < end - SLACK && first.bottom > end + SLACK) {
        cut.push((item.textContent || '').trim().slice(0, 40) + ' (in ' + name(item) + '): its bullet without its text at the bottom of ' + name(box));
      }
      return;
    }
  });
  return cut;
})()
