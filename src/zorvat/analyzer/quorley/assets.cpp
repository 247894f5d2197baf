// The page template, style sheet and script of the run report.
#include "zorvat/analyzer/quorley/internal.hpp"

namespace zorvat::quorley {

// Braced names mark where the title, the style sheet, the body and the script go. Because the
// style and the script are written inline, the report is a single page file that needs no other
// files. The script sits after the body, so every card and module it queries already exists when
// it runs.
const char* const HTML_TEMPLATE =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
    "<title>{title}</title>\n"
    "<style>{css}</style>\n"
    "</head>\n"
    "<body>\n"
    "{body}\n"
    "<script>{js}</script>\n"
    "</body>\n"
    "</html>\n";

// Rules of equal weight that set one property keep their order here: the later
// one wins (a muted chip keeps the chip's size, the active filter button its
// colours under the pointer).
const char* const CSS = R"css(
* { box-sizing: border-box; }
body {
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "PingFang SC", "Hiragino Sans GB",
    "Microsoft YaHei", sans-serif;
  margin: 0; padding: 24px; background: #f6f7f9; color: #1d2129;
}
.card { background: #fff; border-radius: 8px; padding: 16px 20px; margin-bottom: 16px;
  box-shadow: 0 1px 3px rgba(0,0,0,.06); }
.card.warn { background: #fffbeb; color: #78350f; }
.row.top { display: flex; justify-content: space-between; align-items: flex-start; gap: 12px; }
.session-name { font-size: 18px; font-weight: 600; }
.muted { color: #6b7280; font-size: 13px; }
.muted.right { text-align: right; }
.section-title { font-weight: 600; }
.small { font-size: 12px; }
.bar { display: flex; height: 8px; border-radius: 4px; overflow: hidden; background: #eef0f3; margin: 12px 0; }
.bar-seg { display: block; height: 100%; }
.bar-seg.pass { background: #16a34a; }
.bar-seg.fail { background: #dc2626; }
.bar-seg.err { background: #b45309; }
.bar-seg.skip { background: #6b7280; }
.bar-seg.unk { background: #94a3b8; }
.counts { display: flex; flex-wrap: wrap; gap: 6px; align-items: center; }
.counts.inline { display: inline-flex; margin-left: 8px; }
.chip { font-size: 12px; padding: 3px 8px; border-radius: 999px; background: #eef2ff; color: #1e3a8a; }
.chip.pass { background: #dcfce7; color: #14532d; }
.chip.fail { background: #fee2e2; color: #7f1d1d; }
.chip.err { background: #fef3c7; color: #78350f; }
.chip.skip { background: #e5e7eb; color: #374151; }
.chip.unk { background: #e2e8f0; color: #334155; }
.chip.warn { background: #fef3c7; color: #78350f; }
.chip.muted { background: #f3f4f6; color: #6b7280; }
.module { margin-top: 12px; }
.module-name { font-size: 13px; color: #475569; padding: 6px 0;
  font-family: ui-monospace, SFMono-Regular, Menlo, monospace; }
details.test { margin: 4px 0; border: 1px solid #e5e7eb; border-radius: 6px; background: #fafafa; }
/* Collapsed cards out of view are laid out once they scroll near: big runs
   open fast. Expanded cards (failures) always keep their height, so the page
   is as tall as it will be when the browser scrolls to an anchor. */
details.test:not([open]) { content-visibility: auto; contain-intrinsic-size: auto 40px; }
/* A module out of view is skipped whole: one box for the browser to visit in
   every frame instead of one per card (10,000 cards cost each keystroke in the
   search box 50 ms before anything was searched). Its stand-in height is below
   most modules': a narrowed list then brings every module on screen into view
   in one frame, where a taller stand-in pushed them in one frame at a time. */
.module { content-visibility: auto; contain-intrinsic-size: auto 200px; }
details.test > summary { list-style: none; padding: 8px 12px; cursor: pointer; display: flex; gap: 10px;
  align-items: center; font-size: 13px; }
details.test > summary::-webkit-details-marker { display: none; }
/* A summary counts in the list-item counter by default: every card shown or
   hidden made the browser walk all counters of the page again (30 ms a frame
   at 10,000 tests). Nothing here is numbered. */
summary { counter-increment: none; }
details.test .icon { font-weight: 700; width: 16px; text-align: center; }
details.test .icon.pass { color: #16a34a; }
details.test .icon.fail { color: #dc2626; }
details.test .icon.err { color: #b45309; }
details.test .icon.skip { color: #6b7280; }
.test-name { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; flex: 1; word-break: break-all; }
.meta { color: #6b7280; font-size: 12px; }
.test-body { padding: 4px 12px 12px 12px; }
.longrepr { background: #fef2f2; color: #7f1d1d; padding: 10px 12px; border-radius: 4px; overflow-x: auto;
  font-size: 12px; line-height: 1.4; white-space: pre-wrap; word-break: break-word; }
.calls { margin-top: 8px; }
details.call { margin: 4px 0; border: 1px solid #e5e7eb; border-radius: 4px; background: #fff; }
details.call > summary { list-style: none; padding: 6px 10px; cursor: pointer; display: flex; gap: 10px;
  align-items: center; font-size: 12px; }
details.call > summary::-webkit-details-marker { display: none; }
details.call.s2xx { border-left: 3px solid #16a34a; }
details.call.s3xx { border-left: 3px solid #3b82f6; }
details.call.s4xx { border-left: 3px solid #f59e0b; background: #fffbeb; }
details.call.s5xx { border-left: 3px solid #dc2626; background: #fef2f2; }
details.call.unk { border-left: 3px solid #94a3b8; }
.method { font-weight: 700; min-width: 56px; font-family: ui-monospace, SFMono-Regular, Menlo, monospace; }
.m-get { color: #1d4ed8; }
.m-post { color: #15803d; }
.m-put { color: #b45309; }
.m-delete { color: #b91c1c; }
.m-patch { color: #6d28d9; }
.path { flex: 1; font-family: ui-monospace, SFMono-Regular, Menlo, monospace; word-break: break-all; }
.status { font-weight: 600; padding: 1px 6px; border-radius: 3px; font-size: 11px; }
.status.s2xx { background: #dcfce7; color: #14532d; }
.status.s3xx { background: #dbeafe; color: #1e3a8a; }
.status.s4xx { background: #fef3c7; color: #78350f; }
.status.s5xx { background: #fee2e2; color: #7f1d1d; }
.status.unk { background: #e2e8f0; color: #334155; }
.call-body { padding: 6px 12px 10px; }
.raw-panes { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); gap: 10px; }
@media (max-width: 900px) { .raw-panes { grid-template-columns: minmax(0, 1fr); } }
.pane { display: flex; flex-direction: column; min-width: 0; }
.pane-label { font-size: 11px; font-weight: 600; color: #6b7280; text-transform: uppercase;
  letter-spacing: .06em; margin: 4px 0 4px; }
.pane.req .pane-label { color: #1d4ed8; }
.pane.rsp .pane-label { color: #15803d; }
.raw { background: #0f172a; color: #e2e8f0; border-radius: 4px; padding: 10px 12px; font-size: 12px;
  line-height: 1.45; max-height: 460px; overflow: auto; white-space: pre-wrap; word-break: break-word;
  font-family: ui-monospace, SFMono-Regular, "SF Mono", Menlo, Consolas, monospace; margin: 0; }
.empty-calls { padding: 12px 14px; background: #fffbeb; border: 1px solid #fde68a; border-radius: 4px;
  font-size: 12px; color: #78350f; }
.empty-title { font-weight: 600; margin-bottom: 4px; }
.empty-hint { color: #92400e; margin-bottom: 4px; }
.empty-list { margin: 0; padding-left: 18px; }
.empty-list li { margin: 2px 0; }
.empty-list code { background: #fef3c7; padding: 1px 4px; border-radius: 3px; font-size: 11px; }
.diff-table { width: 100%; border-collapse: collapse; margin-top: 10px; font-size: 12px; }
.diff-table th, .diff-table td { padding: 6px 8px; border-bottom: 1px solid #e5e7eb; text-align: left;
  vertical-align: top; }
.diff-table tr.missing { color: #6b7280; }
.issues { margin: 0; padding-left: 18px; }
.toolbar { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; }
.search-input { flex: 1; min-width: 200px; padding: 6px 10px; font-size: 13px; border: 1px solid #d1d5db;
  border-radius: 6px; background: #fff; }
.search-input:focus { outline: none; border-color: #2563eb; box-shadow: 0 0 0 3px rgba(37,99,235,.12); }
.filter-btns { display: inline-flex; gap: 4px; }
.filter-btn { font-size: 12px; padding: 5px 10px; border: 1px solid #d1d5db; background: #fff; color: #374151;
  border-radius: 6px; cursor: pointer; }
.filter-btn:hover { background: #f3f4f6; }
.filter-btn.active { background: #1d4ed8; border-color: #1d4ed8; color: #fff; }
.hidden { display: none !important; }
:target.test { box-shadow: 0 0 0 2px #2563eb; }
)css";

// Search and outcome filters over the test cards. It only toggles classes:
// no globals, no storage, no requests.
const char* const JS = R"js(
(function () {
  var cards = Array.prototype.slice.call(document.querySelectorAll('details.test'));
  var modules = Array.prototype.slice.call(document.querySelectorAll('.module'));
  var search = document.getElementById('search-input');
  var buttons = Array.prototype.slice.call(document.querySelectorAll('.filter-btn'));
  var active = document.querySelector('.filter-btn.active');
  var filter = (active && active.getAttribute('data-filter')) || 'all';

  // The page never changes its cards: their words are read once, and a
  // keystroke writes only the cards and groups whose visibility changes
  // (reading and writing every one of 10,000 cards took 8 ms a key).
  // Each card's and group's class text is kept in its two forms, shown and
  // hidden: writing the whole class text costs half of a class-list toggle,
  // which counts when a key hides or shows thousands of cards at once.
  var outcomes = [], texts = [], shown = [], index = new Map();
  function forms(element) {
    var rest = element.className.split(/\s+/).filter(function (name) { return name && name !== 'hidden'; });
    return [rest.join(' '), rest.concat('hidden').join(' ')];
  }
  var cardClass = cards.map(forms), groupClass = modules.map(forms);
  cards.forEach(function (card, i) {
    outcomes.push(card.getAttribute('data-outcome') || '');
    texts.push(card.getAttribute('data-search') || '');
    shown.push(!card.classList.contains('hidden'));
    index.set(card, i);
  });
  var members = modules.map(function (group) {
    return Array.prototype.map.call(group.querySelectorAll('details.test'), function (card) {
      return index.get(card);
    });
  });
  var groupShown = modules.map(function (group) { return !group.classList.contains('hidden'); });

  function outcomeMatches(outcome) {
    if (filter === 'fail') return outcome === 'failed' || outcome === 'error';
    if (filter === 'pass') return outcome === 'passed';
    if (filter === 'skip') return outcome === 'skipped';
    return true;
  }

  function apply() {
    var query = search ? search.value.trim().toLowerCase() : '';
    for (var i = 0; i < cards.length; i++) {
      var want = outcomeMatches(outcomes[i]) && (!query || texts[i].indexOf(query) !== -1);
      if (want !== shown[i]) {
        shown[i] = want;
        cards[i].className = cardClass[i][want ? 0 : 1];
      }
    }
    members.forEach(function (list, m) {
      var any = list.some(function (i) { return shown[i]; });
      if (any !== groupShown[m]) {
        groupShown[m] = any;
        modules[m].className = groupClass[m][any ? 0 : 1];
      }
    });
  }

  buttons.forEach(function (button) {
    button.addEventListener('click', function () {
      buttons.forEach(function (b) { b.classList.remove('active'); });
      button.classList.add('active');
      filter = button.getAttribute('data-filter') || 'all';
      apply();
    });
  });

  if (search) {
    search.addEventListener('input', apply);
    document.addEventListener('keydown', function (event) {
      if (event.key === '/' && document.activeElement !== search) {
        event.preventDefault();
        search.focus();
        search.select();
      }
    });
  }

  // A big page shows its search box long before this script runs: apply what
  // was typed (or restored by the browser) meanwhile, and the active filter.
  if ((search && search.value.trim()) || filter !== 'all') apply();
})();
)js";

}  // namespace zorvat::quorley
