#pragma once

#include <cstddef>
#include <string>

namespace ruk {

/// The XML parser descends one level of recursion per element nesting level; a document from the
/// network could nest deeply enough to exhaust the stack. This walks a text the way the parser reads
/// it (parse flags 0), without recursion, and tells whether it may be parsed.
///
/// Returns an empty text when the elements nest at most `maxDepth` levels deep; otherwise what is
/// wrong: the nesting limit, or the first point at which the parser would refuse the text anyway.
std::string xmlNestingProblem(const char* text, size_t maxDepth);

} // namespace ruk
