#pragma once

#include <cstdio>

namespace ruk {

/// A pattern compiled by slre_compile into a fixed-size byte program: instructions in `code`,
/// literal runs and set members in `data`, referenced from the code by index and length.
struct slre
{
  static constexpr int codeCapacity = 256;
  static constexpr int dataCapacity = 256;

  unsigned char code[codeCapacity];
  unsigned char data[dataCapacity];
  int codeSize = 0;                   // bytes of `code` in use
  int dataSize = 0;                   // bytes of `data` in use
  int numCaps = 0;                    // number of "(" groups
  int anchored = 0;                   // the pattern starts with "^"
  const char* errorText = nullptr;    // static text; null unless compiling failed
};

/// One captured substring: its first character in the matched text and its length. Capture 0 is the
/// whole match, 1 to numCaps the groups in the order of their "(". A group that took no part in the
/// match keeps a null `ptr` and length 0.
struct slre_cap
{
  const char* ptr;
  int len;
};

/// Compiles `pattern` into `r`. False with `r->errorText` set on a syntax error or when the program
/// does not fit the fixed areas; nothing is ever written beyond them.
bool slre_compile(slre* r, const char* pattern);

/// Searches `text` (`length` bytes, need not be NUL-terminated) for the pattern; an anchored pattern
/// is tried at position 0 only. `caps` is null or holds numCaps + 1 records, filled on success.
/// A record without a successfully compiled program matches nothing.
bool slre_match(const slre* r, const char* text, int length, slre_cap* caps);

/// Prints the program, one instruction a line, for debugging patterns.
void slre_dump(const slre* r, FILE* out);

} // namespace ruk
