// The .htaccess parser: Apache configuration syntax turned into a tree of directives and
// sections. It knows no directive and never fails; meaning is given by the evaluator.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::htaccess {

// One directive or section. A tree may be nested tens of thousands of levels deep (a file is
// written by an account owner), so destruction is iterative and copying is not offered.
struct Node {
  std::string Name;               // first field, lower case ("rewriterule", "ifmodule")
  std::vector<std::string> Args;  // the other fields, quotes removed, case kept
  int Line = 0;                   // physical line (from 1) where the directive or tag begins
  bool Block = false;             // a section
  std::vector<Node> Body;         // a section's nodes, in file order

  Node() = default;
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();
};

// The top-level nodes of a file's text, in file order. A line whose name is empty (it begins with
// an empty quoted field: `""`, `<"" x>`) is left out, a section tag without its body, which stays
// where the tag stood; the numbers of those lines are added to unnamed when it is set.
std::vector<Node> Parse(std::string_view text, std::vector<int>* unnamed = nullptr);

// The fields of one line: split at spaces and tabs, with single- or double-quoted sections.
std::vector<std::string> Fields(std::string_view line);

namespace internal {
struct Line {
  int n = 0;
  std::string text;
};
std::vector<Line> logicalLines(std::string_view text);
}  // namespace internal

}  // namespace quillmar::htaccess
