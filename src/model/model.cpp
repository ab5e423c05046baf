/*
 * Lists the PHP versions an account uses and fills a site's empty settings from its account.
 */
#include "model/model.h"

#include <algorithm>

namespace quillmar::model {

std::vector<std::string> Account::PHPVersionsInUse() const {
  std::vector<std::string> out;
  auto add = [&out](const std::string& v) {
    // Searching the list itself drops duplicates while keeping first-seen order.
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  add(php_version);
  for (const auto& s : sites) add(s.php_version);
  return out;
}

Site Account::SiteFor(const Site& site) const {
  Site out = site;
  if (out.php_version.empty()) out.php_version = php_version;
  if (out.docroot.empty()) out.docroot = "public_html";
  return out;
}

}  // namespace quillmar::model
