/*
 * Wraps the slre engine: compile fills the embedded program, match runs it over the text and, when
 * asked, copies each capture span into owned strings, and getCapture reads them back by index.
 * Stored captures change only when a collecting match succeeds, so failed or plain matches keep
 * the previous ones.
 */
#include "rukutils/reg_exp.hpp"

#include <climits>

namespace ruk {

ErrorPtr RegExp::compile(const std::string& pattern)
{
  if (slre_compile(&compiledPattern, pattern.c_str())) return ErrorPtr();
  compiledPattern.numCaps = 0;
  return RegExpError::err(RegExpError::syntaxError, "RegExp Syntaxt error: %s", compiledPattern.errorText);
}

bool RegExp::match(const std::string& text, bool collectCaptures)
{
  // the engine counts in int; a longer text is searched in its first INT_MAX bytes
  int length = text.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
  if (!collectCaptures) return slre_match(&compiledPattern, text.data(), length, nullptr);
  // Slot 0 takes the whole match, then one slot per group, so numCaps 2 gives 3 slots.
  std::vector<slre_cap> caps(static_cast<size_t>(compiledPattern.numCaps) + 1, slre_cap{ nullptr, 0 });
  if (!slre_match(&compiledPattern, text.data(), length, caps.data())) return false;
  if (captures) captures->clear();
  else captures.reset(new std::vector<std::string>);
  for (const slre_cap& cap : caps) {
    // A group that took no part keeps its null pointer and is stored as an empty string, which
    // keeps indices aligned with group numbers.
    if (cap.ptr && cap.len > 0) captures->emplace_back(cap.ptr, static_cast<size_t>(cap.len));
    else captures->emplace_back();
  }
  return true;
}

std::string RegExp::getCapture(int index) const
{
  if (!captures || index < 0 || static_cast<size_t>(index) >= captures->size()) return std::string();
  return (*captures)[static_cast<size_t>(index)];
}

} // namespace ruk
