// Lexical work on slash-separated paths, as Go's path package and filepath.Rel do it on Linux.
// Nothing here looks at the file system: symlinks and ".." are taken as text.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::base::paths {

// The shortest path naming the same file by text alone (path.Clean): repeated slashes become one,
// "." elements go, each ".." takes the element before it with it (at the root it is dropped; a
// relative path keeps leading ".."s), a trailing slash goes unless the path is "/", and an empty
// result is ".".
std::string clean(std::string_view p);

// The non-empty elements joined with "/" and cleaned (path.Join); "" when all are empty.
std::string join(std::initializer_list<std::string_view> elems);
std::string join(std::span<const std::string> elems);

// The path that names target when read from base (filepath.Rel): both are cleaned first, and the
// answer is "." for the same path, "../.." to go up, "x/y" to go down. Fails with
// "Rel: can't make TARGET relative to BASE" when one is absolute and the other is not, or when base
// climbs above "." with ".." elements that text alone cannot undo.
Result<std::string> relative(std::string_view base, std::string_view target);

// True when p, cleaned, is base or lies below it by whole elements ("/srv/ab" is not beneath
// "/srv/a"). Both must be absolute or both relative; a relative p that climbs out with ".." is not
// beneath.
bool is_beneath(std::string_view p, std::string_view base);

}  // namespace quillmar::base::paths
