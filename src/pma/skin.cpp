// The outlook365 skin of Roundcube: a child of Elastic with navy navigation, white panes and
// sender avatars, carried in the program and written into Roundcube's skins directory.
#include <re2/re2.h>

#include <fmt/format.h>

#include "pma/internal.h"

namespace quillmar::pma::internal {

namespace {

constexpr std::string_view kMeta = R"({
  "name": "Outlook Style",
  "extends": "elastic",
  "author": "Quillmar",
  "license": "MIT",
  "localization": false,
  "config": {
    "dark_mode_support": false,
    "skin_logo": {"outlook365:*": "static.php/skins/outlook365/images/logo.svg"},
    "blankpage_url": "static.php/skins/outlook365/watermark.html"
  },
  "meta": {
    "viewport": "width=device-width, initial-scale=1.0",
    "theme-color": "#1b304b"
  }
}
)";

constexpr std::string_view kStyles = R"(:root {
  --ow-canvas: #eef2f7; --ow-surface: #fff; --ow-soft: #f5f7fb;
  --ow-border: #e1e7ef; --ow-border-strong: #cdd6e3;
  --ow-text: #1b2f4b; --ow-text-2: #3d4f68; --ow-muted: #6d7f98;
  --ow-accent: #1769e8; --ow-accent-hover: #0f57c7; --ow-accent-soft: #e6effe; --ow-accent-softer: #f1f6ff;
  --ow-navy: #1b304b; --ow-navy-deep: #13263e;
  --ow-radius: 12px; --ow-radius-sm: 8px;
  --ow-font: "Segoe UI", system-ui, -apple-system, Roboto, "Helvetica Neue", Arial, sans-serif;
}
body, .popupmenu, .ui-dialog { font-family: var(--ow-font); color: var(--ow-text); }
#layout { background: var(--ow-canvas); }
#layout-menu { background: var(--ow-navy-deep); color: #dfe7f2; }
#layout-menu .menu a { color: #dfe7f2; }
#layout-menu .menu a.selected { background: rgba(255,255,255,.08); box-shadow: inset 3px 0 0 var(--ow-accent); color: #fff; }
#layout-menu a.compose { background: var(--ow-accent); color: #fff; border-radius: var(--ow-radius-sm); }
#layout-menu a.compose:hover { background: var(--ow-accent-hover); }
#layout-menu a.logout { color: #ffb4b4; }
#layout-sidebar { background: var(--ow-navy); color: #e8eef7; }
#layout-sidebar .treelist li a { color: #e8eef7; border-radius: var(--ow-radius-sm); }
#layout-sidebar .treelist li.selected > a { background: rgba(255,255,255,.12); }
#layout-sidebar .unreadcount { background: rgba(255,255,255,.18); color: #fff; border-radius: 10px; }
#layout-sidebar li.selected .unreadcount, #layout-sidebar li.inbox.unread .unreadcount { background: var(--ow-accent); }
body.task-mail.action-compose #layout-sidebar { background: var(--ow-surface); color: var(--ow-text); }
#layout-list, #layout-content { background: var(--ow-surface); }
#layout-list .header, #layout-content .header { background: var(--ow-surface); border-bottom: 1px solid var(--ow-border); }
.searchbar input { border-radius: 18px; background: var(--ow-soft); }
#messagelist tr td.subject .fromto { color: var(--ow-text); }
#messagelist tr td.subject .subject { color: var(--ow-text-2); }
#messagelist tr td.subject .date { color: var(--ow-muted); }
#messagelist tr.unread td.subject { font-weight: 600; }
#messagelist tr.unread td.subject .date { color: var(--ow-accent); }
#messagelist tr.selected td { background: var(--ow-accent-soft); box-shadow: inset 3px 0 0 var(--ow-accent); }
#messagelist tr .flag span.flagged { color: #f59f00; }
table.ow-avatars tr.message td.subject { padding-left: 58px; position: relative; }
.ow-avatar { position: absolute; left: 12px; top: 50%; transform: translateY(-50%); width: 36px; height: 36px;
  border-radius: 50%; color: #fff; font-size: 13px; font-weight: 600; display: flex; align-items: center; justify-content: center; }
table.ow-avatars.withselection .ow-avatar { display: none; }
@media (min-width: 1200px) {
  .toolbar a.button { flex-direction: row; gap: 6px; }
  #layout-list, #layout-content { margin: 10px; border: 1px solid var(--ow-border); border-radius: var(--ow-radius);
    box-shadow: 0 1px 3px rgba(27,47,75,.08); overflow: hidden; }
}
@media (max-width: 480px) {
  table.ow-avatars tr.message td.subject { padding-left: 54px; }
  .ow-avatar { width: 34px; height: 34px; }
  .header { background: var(--ow-navy) !important; color: #fff; }
}
body.task-login { background: linear-gradient(160deg, var(--ow-navy-deep), var(--ow-navy)); }
body.task-login #layout-content { background: transparent; }
body.task-login form { background: var(--ow-surface); border-radius: var(--ow-radius); padding: 24px; }
@media (prefers-reduced-motion: reduce) { * { transition: none !important; } }
)";

constexpr std::string_view kScript = R"((function () {
  var colours = ['#1769e8', '#0f9d76', '#e8590c', '#7c3aed', '#d6336c', '#0891b2',
                 '#2f9e44', '#c2410c', '#4c6ef5', '#b45309', '#0d9488', '#9333ea'];
  function hash(text) {
    var h = 0;
    for (var i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) | 0;
    return Math.abs(h);
  }
  function initials(name, address) {
    var clean = (name || '').replace(/["'<>()\[\]]/g, ' ').trim();
    if (!clean || clean.indexOf('@') >= 0) {
      var source = address || clean || '?';
      clean = source.split('@')[0].replace(/[._+\-]+/g, ' ');
    }
    var words = clean.split(/\s+/).filter(function (w) { return /[\p{L}\p{N}]/u.test(w); });
    if (!words.length) return '?';
    var first = Array.from(words[0]), last = Array.from(words[words.length - 1]);
    var out = words.length > 1 ? first[0] + last[0] : first.slice(0, 2).join('');
    return out.toUpperCase();
  }
  function decorate(row) {
    var cell = row.querySelector('td.subject');
    if (!cell || cell.querySelector('.ow-avatar')) return;
    var sender = cell.querySelector('.fromto .rcmContactAddress') ||
                 cell.querySelector('.fromto .adr span') || cell.querySelector('.fromto');
    if (!sender) return;
    var name = sender.textContent || '';
    var address = sender.getAttribute('title') || name;
    var avatar = document.createElement('span');
    avatar.className = 'ow-avatar';
    avatar.setAttribute('aria-hidden', 'true');
    avatar.textContent = initials(name, address);
    avatar.style.background = colours[hash(address.toLowerCase()) % 12];
    cell.insertBefore(avatar, cell.firstChild);
  }
  function start() {
    var table = document.getElementById('messagelist');
    if (!table || !window.MutationObserver) return;
    table.classList.add('ow-avatars');
    table.querySelectorAll('tr.message').forEach(decorate);
    new MutationObserver(function (changes) {
      changes.forEach(function (c) {
        c.addedNodes.forEach(function (n) {
          if (n.nodeType !== 1) return;
          if (n.matches('tr.message')) decorate(n);
          else n.querySelectorAll && n.querySelectorAll('tr.message').forEach(decorate);
        });
      });
    }).observe(table, {childList: true, subtree: true});
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
)";

constexpr std::string_view kWatermark = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title></title>
<style>html,body{height:100%;margin:0}body{display:flex;align-items:center;justify-content:center;
font-family:"Segoe UI",system-ui,sans-serif;color:#6d7f98;background:#fff}
.c{text-align:center}.i{width:88px;height:88px;border-radius:50%;background:#e6effe;margin:0 auto 16px;
display:flex;align-items:center;justify-content:center}b{display:block;color:#1b2f4b;font-size:17px}</style>
</head><body><div class="c"><div class="i"><svg width="40" height="40" viewBox="0 0 24 24" fill="none"
stroke="#1769e8" stroke-width="1.8"><rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3 7l9 6 9-6"/></svg></div>
<b>Select an item to read</b><span>Nothing is selected</span></div></body></html>
)";

constexpr std::string_view kLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">)"
    R"(<rect width="64" height="64" rx="14" fill="#1769e8"/><rect x="14" y="20" width="36" )"
    R"(height="24" rx="3" fill="#fff"/><path d="M15 22l17 12 17-12" fill="none" )"
    R"(stroke="#1769e8" stroke-width="3"/></svg>
)";

constexpr std::string_view kReadme = R"(# Outlook Style

A Roundcube skin built on Elastic: navy navigation, white reading panes on a light canvas, blue
accents, sender avatars in the message list and toolbars with labels.

The Quillmar agent carries this skin and writes it into skins/outlook365 at every webmail
installation and at every agent start, replacing the directory as a whole: changes made here are
lost. Its layout template is made from Elastic's own, with this skin's stylesheet and script
added at the end of the head, so Elastic itself is never changed.
)";

constexpr std::string_view kLicense = R"(MIT License

Copyright (c) Quillmar

Permission is hereby granted, free of charge, to any person obtaining a copy of this software and
associated documentation files (the "Software"), to deal in the Software without restriction,
including without limitation the rights to use, copy, modify, merge, publish, distribute,
sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or
substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED.
)";

constexpr std::string_view kLayoutBlock =
    "<!-- Quillmar: outlook365 styles -->\n"
    "<roundcube:if condition=\"env:action != 'print'\" />\n"
    "<link rel=\"stylesheet\" href=\"/styles.css\">\n"
    "<script src=\"/outlook.js\"></script>\n"
    "<roundcube:endif />\n";

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& skinFiles() {
  static const std::vector<std::pair<std::string_view, std::string_view>> files = {
      {"meta.json", kMeta},           {"styles.css", kStyles},    {"outlook.js", kScript},
      {"watermark.html", kWatermark}, {"images/logo.svg", kLogo}, {"README.md", kReadme},
      {"LICENSE", kLicense},
  };
  return files;
}

base::Result<std::string> skinLayout(std::string layout,
                                     const std::function<bool(const std::string&)>& exists) {
  const size_t head = layout.find("</head>");
  if (head == std::string::npos) {
    return base::Error("webmail skin: unexpected Elastic layout (no </head>)");
  }
  static const RE2 ref(R"re(((?:href|src)=")(/[A-Za-z0-9/_.-]+?)\.(css|js)")re");
  std::string out;
  re2::StringPiece in(layout);
  re2::StringPiece attr, path, ext;
  const char* last = layout.data();
  while (RE2::FindAndConsume(&in, ref, &attr, &path, &ext)) {
    const char* start = attr.data();
    out.append(last, static_cast<size_t>(start - last));
    std::string p(path), e(ext);
    const bool keep = p.ends_with(".min") || exists(p + "." + e) || !exists(p + ".min." + e);
    out += std::string(attr) + p + (keep ? "." : ".min.") + e + "\"";
    last = in.data();
  }
  out.append(last, static_cast<size_t>(layout.data() + layout.size() - last));
  const size_t at = out.find("</head>");
  out.insert(at, kLayoutBlock);
  return out;
}

}  // namespace quillmar::pma::internal
