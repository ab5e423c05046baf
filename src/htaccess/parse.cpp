#include "htaccess/parse.h"

#include <utility>

#include "base/strings.h"

namespace quillmar::htaccess {

Node::~Node() {
  if (Body.empty()) return;
  // Flatten the subtree so that no destructor below recurses more than one level.
  std::vector<Node> pending = std::move(Body);
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    for (auto& child : n.Body) pending.push_back(std::move(child));
    n.Body.clear();
  }
}

namespace internal {

std::vector<Line> logicalLines(std::string_view text) {
  std::vector<Line> out;
  std::string acc;
  int start = 0;
  auto finish = [&] {
    std::string t = base::trim_space(acc);
    acc.clear();
    if (!t.empty() && t[0] != '#') out.push_back(Line{start, std::move(t)});
  };
  int n = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view phys =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++n;
    // A CR before the LF goes with the other trailing blanks.
    while (!phys.empty() && (phys.back() == ' ' || phys.back() == '\t' || phys.back() == '\r'))
      phys.remove_suffix(1);
    if (acc.empty()) start = n;
    if (!phys.empty() && phys.back() == '\\') {
      phys.remove_suffix(1);
      acc.append(phys);
    } else {
      acc.append(phys);
      finish();
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!acc.empty()) finish();
  return out;
}

}  // namespace internal

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted_field = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote != 0) {
      if (c == '\\' && i + 1 < s.size() && (s[i + 1] == quote || s[i + 1] == '\\')) {
        cur.push_back(s[i + 1]);
        ++i;
      } else if (c == quote) {
        quote = 0;
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if ((c == '"' || c == '\'') && cur.empty()) {
      quote = c;
      quoted_field = true;
    } else if (c == ' ' || c == '\t') {
      if (!cur.empty() || quoted_field) out.push_back(std::move(cur));
      cur.clear();
      quoted_field = false;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty() || quoted_field) out.push_back(std::move(cur));
  return out;
}

std::vector<Node> Parse(std::string_view text, std::vector<int>* unnamed) {
  auto lines = internal::logicalLines(text);
  std::vector<Node> top;
  // The open sections, innermost last; each collects its body until its closing tag or the end.
  std::vector<Node> open;
  auto sink = [&]() -> std::vector<Node>& { return open.empty() ? top : open.back().Body; };
  auto close_innermost = [&] {
    Node done = std::move(open.back());
    open.pop_back();
    sink().push_back(std::move(done));
  };
  for (auto& l : lines) {
    const std::string& t = l.text;
    if (t.starts_with("</")) {
      std::string_view name = std::string_view(t).substr(2);
      while (!name.empty() && (name.front() == '>' || name.front() == ' ' || name.front() == '\t'))
        name.remove_prefix(1);
      while (!name.empty() && (name.back() == '>' || name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
      if (!open.empty() && base::to_lower_ascii(name) == open.back().Name) close_innermost();
      continue;
    }
    if (t.size() >= 2 && t.front() == '<' && t.back() == '>') {
      auto f = Fields(base::trim_space(std::string_view(t).substr(1, t.size() - 2)));
      if (f.empty()) continue;
      if (f[0].empty()) {
        if (unnamed != nullptr) unnamed->push_back(l.n);
        continue;
      }
      Node n;
      n.Name = base::to_lower_ascii(f[0]);
      n.Args.assign(std::make_move_iterator(f.begin() + 1), std::make_move_iterator(f.end()));
      n.Line = l.n;
      n.Block = true;
      open.push_back(std::move(n));
      continue;
    }
    auto f = Fields(t);
    if (f.empty()) continue;
    if (f[0].empty()) {
      if (unnamed != nullptr) unnamed->push_back(l.n);
      continue;
    }
    Node n;
    n.Name = base::to_lower_ascii(f[0]);
    n.Args.assign(std::make_move_iterator(f.begin() + 1), std::make_move_iterator(f.end()));
    n.Line = l.n;
    sink().push_back(std::move(n));
  }
  while (!open.empty()) close_innermost();
  return top;
}

}  // namespace quillmar::htaccess
