// libFuzzer target: the regular-expression compiler and matcher. An input is a pattern, optionally
// followed by a NUL byte and a text to search. Whatever the pattern, compiling must stay inside the
// record's fixed code and data areas (ASan sees the record as one object, so the areas' sizes are
// checked here) and matching must only report captures inside the text.
//
// Matching costs grow with the text's length to the power of the number of quantifiers (each greedy
// or lazy loop checks the rest of the program behind every repetition), so texts are kept short and
// patterns with many quantifiers are only compiled.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rukutils/reg_exp.hpp"
#include "rukutils/slre.hpp"

using namespace ruk;

namespace {

const size_t maxTextLength = 24;
const long maxQuantifiers = 6;

void check(bool condition)
{
  if (!condition) abort();
}

FILE* nullOutput()
{
  static FILE* out = fopen("/dev/null", "w");
  return out;
}

void checkCaptures(const slre& r, const std::string& text, const std::vector<slre_cap>& caps)
{
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (int i = 0; i <= r.numCaps; i++) {
    const slre_cap& cap = caps[static_cast<size_t>(i)];
    if (!cap.ptr) {
      check(cap.len == 0 && i > 0);
      continue;
    }
    check(cap.ptr >= begin && cap.ptr <= end);
    check(cap.len >= 0 && cap.len <= end - cap.ptr);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const char* begin = reinterpret_cast<const char*>(data);
  const char* end = begin + size;
  const char* split = std::find(begin, end, '\0');
  std::string pattern(begin, split);
  std::string text = split == end ? std::string() : std::string(split + 1, end);
  if (text.size() > maxTextLength) text.resize(maxTextLength);

  slre r;
  bool compiled = slre_compile(&r, pattern.c_str());
  check(r.codeSize >= 0 && r.codeSize <= slre::codeCapacity);
  check(r.dataSize >= 0 && r.dataSize <= slre::dataCapacity);
  check(compiled == (r.errorText == nullptr));
  if (FILE* out = nullOutput()) slre_dump(&r, out);
  int length = static_cast<int>(text.size());
  if (!compiled) {
    check(!slre_match(&r, text.data(), length, nullptr));
    return 0;
  }
  if (std::count_if(pattern.begin(), pattern.end(), [](char c) { return c == '*' || c == '+' || c == '?'; }) >
      maxQuantifiers) {
    return 0;
  }

  std::vector<slre_cap> caps(static_cast<size_t>(r.numCaps) + 1);
  bool matched = slre_match(&r, text.data(), length, caps.data());
  check(matched == slre_match(&r, text.data(), length, nullptr));
  if (matched) checkCaptures(r, text, caps);

  RegExp re;
  check(Error::succeeded(re.compile(pattern)));
  check(re.match(text, true) == matched);
  if (matched) check(re.getCapture(0) == std::string(caps[0].ptr, static_cast<size_t>(caps[0].len)));
  return 0;
}
