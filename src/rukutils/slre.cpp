#include "rukutils/slre.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace ruk {

namespace {

enum Opcode : unsigned char {
  END = 0,
  BRANCH = 1,     // offset to the second alternative, offset to behind the group
  ANY = 2,
  EXACT = 3,      // data index, length
  ANYOF = 4,      // data index, count
  ANYBUT = 5,     // data index, count
  OPEN = 6,       // capture number
  CLOSE = 7,      // capture number
  BOL = 8,
  EOL = 9,
  STAR = 10,      // offset to behind the body
  PLUS = 11,
  STARQ = 12,
  PLUSQ = 13,
  QUEST = 14,
  SPACE = 15,
  NONSPACE = 16,
  DIGIT = 17,
  numOpcodes
};

// Operand kinds for the dump: 'i' number, 'o' offset, 'd' literal data, 'D' set data.
struct OpcodeInfo
{
  const char* name;
  const char* operands;
};

const OpcodeInfo opcodeInfo[numOpcodes] = {
  { "END", "" },
  { "BRANCH", "oo" },
  { "ANY", "" },
  { "EXACT", "d" },
  { "ANYOF", "D" },
  { "ANYBUT", "D" },
  { "OPEN", "i" },
  { "CLOSE", "i" },
  { "BOL", "" },
  { "EOL", "" },
  { "STAR", "o" },
  { "PLUS", "o" },
  { "STARQ", "o" },
  { "PLUSQ", "o" },
  { "QUEST", "o" },
  { "SPACE", "" },
  { "NONSPACE", "" },
  { "DIGIT", "" },
};

/// Bytes an instruction occupies, operands included.
int instructionLength(unsigned char op)
{
  if (op >= numOpcodes) return 1;
  switch (opcodeInfo[op].operands[0]) {
    case 'd':
    case 'D':
      return 3;
    case 'i':
    case 'o':
      return 1 + static_cast<int>(std::strlen(opcodeInfo[op].operands));
    default:
      return 1;
  }
}

const char metaChars[] = "|.^$*+?()[\\";

const char* const codeOverflow = "RE is too long (code overflow)";
const char* const dataOverflow = "RE is too long (data overflow)";
const char* const offsetTooBig = "Jump offset is too big";
const char* const noClosingBracket = "No closing bracket";
const char* const unbalancedBrackets = "Unbalanced brackets";
const char* const noClosingSetBracket = "No closing ']' bracket";
const char* const nothingToRepeat = "Nothing to repeat";
const char* const invalidEscape = "Invalid escape";

bool isClassOpcode(unsigned char op)
{
  return op == SPACE || op == NONSPACE || op == DIGIT;
}

const int maxOperand = 255;
const int branchPlaceholder = 0xff;

int hexDigitValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// MARK: - Compiler

/// Compiles one pattern into a record. Every method returns false once an error is recorded, and
/// the callers stop at once; every write into the code and data areas is checked first.
class Compiler
{
public:
  Compiler(slre& record, const char* pattern) : r(record), cursor(pattern) {}

  bool compilePattern()
  {
    if (*cursor == '^') r.anchored = 1;
    return emit(OPEN) && emit(0) && sequence(false) && emit(CLOSE) && emit(0) && emit(END);
  }

private:
  bool fail(const char* text)
  {
    if (!r.errorText) r.errorText = text;
    return false;
  }

  bool emit(int byte)
  {
    if (r.codeSize >= slre::codeCapacity) return fail(codeOverflow);
    r.code[r.codeSize++] = static_cast<unsigned char>(byte);
    return true;
  }

  bool storeData(int byte)
  {
    if (r.dataSize >= slre::dataCapacity) return fail(dataOverflow);
    r.data[r.dataSize++] = static_cast<unsigned char>(byte);
    return true;
  }

  /// An instruction over the data stored since `dataStart`; index and length must fit one byte each.
  bool emitDataInstruction(int op, int dataStart)
  {
    int length = r.dataSize - dataStart;
    if (dataStart > maxOperand || length > maxOperand) return fail(dataOverflow);
    return emit(op) && emit(dataStart) && emit(length);
  }

  /// Stores at `pc` the distance from `from` to the current end of the code.
  bool setJumpOffset(int pc, int from)
  {
    int offset = r.codeSize - from;
    if (offset > maxOperand) return fail(offsetTooBig);
    r.code[pc] = static_cast<unsigned char>(offset);
    return true;
  }

  /// Closes the code from `begin` with an END and opens a gap of `shift` bytes in front of it.
  bool insertGap(int begin, int shift)
  {
    if (!emit(END)) return false;
    if (r.codeSize + shift > slre::codeCapacity) return fail(codeOverflow);
    std::memmove(r.code + begin + shift, r.code + begin, static_cast<size_t>(r.codeSize - begin));
    r.codeSize += shift;
    return true;
  }

  /// Ends the alternative before a pending BRANCH placeholder and points the placeholder behind it.
  bool fixupBranch(int placeholder)
  {
    if (placeholder <= 0) return true;
    return emit(END) && setJumpOffset(placeholder, placeholder - 2);
  }

  /// Wraps the atom at `atom` into the quantifier `op`; `atom` then holds the quantifier's position,
  /// so a further quantifier applies to the quantified atom as a whole.
  bool quantifier(int& atom, int op)
  {
    if (atom < 0) return fail(nothingToRepeat);
    if (r.code[atom] == EXACT && r.code[atom + 2] > 1) {
      // only the last character of a literal run is repeated
      r.code[atom + 2]--;
      if (!(emit(EXACT) && emit(r.code[atom + 1] + r.code[atom + 2]) && emit(1))) return false;
      atom = r.codeSize - 3;
    }
    if (!insertGap(atom, 2)) return false;
    r.code[atom] = static_cast<unsigned char>(op);
    return setJumpOffset(atom + 1, atom);
  }

  /// After a backslash: a character (value 0..255) or a class (its opcode in `classOp`).
  bool escape(int& value, int& classOp)
  {
    classOp = 0;
    char c = *cursor;
    if (c == '\0') return fail(invalidEscape);
    cursor++;
    switch (c) {
      case 'n': value = '\n'; break;
      case 'r': value = '\r'; break;
      case 't': value = '\t'; break;
      case '0': value = 0; break;
      case 's': classOp = SPACE; break;
      case 'S': classOp = NONSPACE; break;
      case 'd': classOp = DIGIT; break;
      case 'x': {
        int high = hexDigitValue(*cursor);
        if (high < 0) return fail(invalidEscape);
        cursor++;
        value = high;
        int low = hexDigitValue(*cursor);
        if (low >= 0) {
          cursor++;
          value = high * 16 + low;
        }
        break;
      }
      default: value = static_cast<unsigned char>(c); break;
    }
    return true;
  }

  bool exactRun()
  {
    int dataStart = r.dataSize;
    while (*cursor != '\0' && std::strchr(metaChars, *cursor) == nullptr) {
      if (!storeData(static_cast<unsigned char>(*cursor++))) return false;
    }
    return emitDataInstruction(EXACT, dataStart);
  }

  bool escapedAtom()
  {
    int value = 0;
    int classOp = 0;
    if (!escape(value, classOp)) return false;
    if (classOp) return emit(classOp);
    int dataStart = r.dataSize;
    return storeData(value) && emitDataInstruction(EXACT, dataStart);
  }

  /// Behind "[": the members up to "]"; a class escape is stored as the pair NUL, opcode.
  bool characterSet()
  {
    int dataStart = r.dataSize;
    int op = ANYOF;
    if (*cursor == '^') {
      op = ANYBUT;
      cursor++;
    }
    while (*cursor != '\0') {
      char c = *cursor++;
      if (c == ']') return emitDataInstruction(op, dataStart);
      if (c != '\\') {
        if (!storeData(static_cast<unsigned char>(c))) return false;
        continue;
      }
      int value = 0;
      int classOp = 0;
      if (!escape(value, classOp)) return false;
      if (classOp) {
        if (!(storeData(0) && storeData(classOp))) return false;
      }
      else if (!storeData(value)) {
        return false;
      }
    }
    return fail(noClosingSetBracket);
  }

  bool group(int& atom)
  {
    atom = r.codeSize;
    int captureNo = ++r.numCaps;
    if (!(emit(OPEN) && emit(captureNo) && sequence(true))) return false;
    cursor++; // the ")" that ended the sequence
    return emit(CLOSE) && emit(captureNo);
  }

  /// Alternatives up to the end of the pattern or, when `nested`, up to the ")" of the group (left
  /// for the caller).
  bool sequence(bool nested)
  {
    int branchStart = r.codeSize;
    int atom = -1;         // start of the latest atom of the current alternative, -1 before the first
    int placeholder = 0;   // pending BRANCH operand to point behind the group, 0 when none
    for (;;) {
      char c = *cursor;
      if (c == '\0') {
        if (nested) return fail(noClosingBracket);
        return fixupBranch(placeholder);
      }
      if (c == ')') {
        if (!nested) return fail(unbalancedBrackets);
        return fixupBranch(placeholder);
      }
      if (std::strchr(metaChars, c) == nullptr) {
        atom = r.codeSize;
        if (!exactRun()) return false;
        continue;
      }
      cursor++;
      bool ok = true;
      switch (c) {
        case '^': ok = emit(BOL); break;
        case '$': ok = emit(EOL); break;
        case '.': atom = r.codeSize; ok = emit(ANY); break;
        case '[': atom = r.codeSize; ok = characterSet(); break;
        case '\\': atom = r.codeSize; ok = escapedAtom(); break;
        case '(': ok = group(atom); break;
        case '*':
        case '+': {
          bool lazy = *cursor == '?';
          if (lazy) cursor++;
          int op = c == '*' ? (lazy ? STARQ : STAR) : (lazy ? PLUSQ : PLUS);
          ok = quantifier(atom, op);
          break;
        }
        case '?': ok = quantifier(atom, QUEST); break;
        case '|':
          ok = fixupBranch(placeholder) && insertGap(branchStart, 3);
          if (!ok) break;
          r.code[branchStart] = BRANCH;
          ok = setJumpOffset(branchStart + 1, branchStart);
          placeholder = branchStart + 2;
          r.code[placeholder] = branchPlaceholder;
          atom = -1;
          break;
      }
      if (!ok) return false;
    }
  }

  slre& r;
  const char* cursor;   // into the pattern, behind what has been compiled
};

// MARK: - Matcher

/// Runs a compiled program over one text. Every position in the code and the data is checked before
/// it is read, so even an inconsistent program ends in a failed match.
class Matcher
{
public:
  Matcher(const slre& record, const char* text, int length) :
    r(record), s(reinterpret_cast<const unsigned char*>(text)), len(length) {}

  /// Runs the (sub)program at `pc` from `ofs` up to its END; `ofs` moves behind what matched.
  bool run(int pc, int& ofs, slre_cap* caps) const
  {
    for (;;) {
      if (pc < 0 || pc >= r.codeSize) return false;
      unsigned char op = r.code[pc];
      if (op == END) return true;
      if (op >= numOpcodes || pc + instructionLength(op) > r.codeSize) return false;
      if (!step(pc, ofs, caps)) return false;
    }
  }

private:
  bool step(int& pc, int& ofs, slre_cap* caps) const
  {
    const unsigned char* operands = r.code + pc + 1;
    switch (r.code[pc]) {
      case BRANCH: return branch(pc, ofs, caps);
      case ANY: pc += 1; return consumeIf(ofs, true);
      case EXACT: pc += 3; return exact(operands[0], operands[1], ofs);
      case ANYOF: pc += 3; return inSet(operands[0], operands[1], ofs, true);
      case ANYBUT: pc += 3; return inSet(operands[0], operands[1], ofs, false);
      case OPEN:
        pc += 2;
        if (caps && operands[0] <= r.numCaps) caps[operands[0]] = { reinterpret_cast<const char*>(s) + ofs, 0 };
        return true;
      case CLOSE:
        pc += 2;
        if (caps && operands[0] <= r.numCaps && caps[operands[0]].ptr) {
          caps[operands[0]].len = static_cast<int>(reinterpret_cast<const char*>(s) + ofs - caps[operands[0]].ptr);
        }
        return true;
      case BOL: pc += 1; return ofs == 0;
      case EOL: pc += 1; return ofs == len;
      case STAR:
      case STARQ:
      case PLUS:
      case PLUSQ:
        return repeat(pc, ofs, caps);
      case QUEST: return optional(pc, ofs, caps);
      case SPACE: pc += 1; return ofs < len && consumeIf(ofs, std::isspace(s[ofs]));
      case NONSPACE: pc += 1; return ofs < len && consumeIf(ofs, !std::isspace(s[ofs]));
      case DIGIT: pc += 1; return ofs < len && consumeIf(ofs, std::isdigit(s[ofs]));
      default: return false;
    }
  }

  bool consumeIf(int& ofs, bool matches) const
  {
    if (!matches || ofs >= len) return false;
    ofs++;
    return true;
  }

  bool exact(int index, int length, int& ofs) const
  {
    if (index + length > r.dataSize || length > len - ofs) return false;
    if (std::memcmp(s + ofs, r.data + index, static_cast<size_t>(length)) != 0) return false;
    ofs += length;
    return true;
  }

  static bool inClass(unsigned char op, unsigned char ch)
  {
    switch (op) {
      case SPACE: return std::isspace(ch);
      case NONSPACE: return !std::isspace(ch);
      default: return std::isdigit(ch);
    }
  }

  /// Set members are bytes; the pair NUL and a class opcode stands for that class.
  bool inSet(int index, int count, int& ofs, bool wanted) const
  {
    if (ofs >= len || index + count > r.dataSize) return false;
    const unsigned char* members = r.data + index;
    unsigned char ch = s[ofs];
    bool found = false;
    for (int i = 0; i < count && !found; i++) {
      if (members[i] == 0 && i + 1 < count && isClassOpcode(members[i + 1])) {
        found = inClass(members[++i], ch);
      }
      else {
        found = members[i] == ch;
      }
    }
    return consumeIf(ofs, found == wanted);
  }

  /// A jump target; 0 would run the same instruction forever.
  static bool jump(int& pc, int offset)
  {
    if (offset == 0) return false;
    pc += offset;
    return true;
  }

  std::vector<slre_cap> saveCaptures(slre_cap* caps) const
  {
    if (!caps) return {};
    return std::vector<slre_cap>(caps, caps + r.numCaps + 1);
  }

  void restoreCaptures(slre_cap* caps, const std::vector<slre_cap>& saved) const
  {
    if (caps) std::copy(saved.begin(), saved.end(), caps);
  }

  /// A failed alternative leaves neither position nor captures behind.
  bool branch(int& pc, int& ofs, slre_cap* caps) const
  {
    int start = ofs;
    std::vector<slre_cap> saved = saveCaptures(caps);
    bool matched = run(pc + 3, ofs, caps);
    if (!matched) {
      ofs = start;
      restoreCaptures(caps, saved);
      matched = run(pc + r.code[pc + 1], ofs, caps);
      if (!matched) restoreCaptures(caps, saved);
    }
    return matched && jump(pc, r.code[pc + 2]);
  }

  bool optional(int& pc, int& ofs, slre_cap* caps) const
  {
    int start = ofs;
    std::vector<slre_cap> saved = saveCaptures(caps);
    if (!run(pc + 2, ofs, caps)) {
      ofs = start;
      restoreCaptures(caps, saved);
    }
    return jump(pc, r.code[pc + 1]);
  }

  /// STAR, PLUS and their lazy forms. The repeated runs of the body and the checks of the rest record
  /// no captures. A run of the body that consumes nothing ends the repetition: repeating it could
  /// never get further.
  bool repeat(int& pc, int& ofs, slre_cap* caps) const
  {
    unsigned char op = r.code[pc];
    int body = pc + 2;
    int rest = pc + r.code[pc + 1];
    if (rest == pc) return false;
    if (op == PLUS || op == PLUSQ) {
      std::vector<slre_cap> saved = saveCaptures(caps);
      int start = ofs;
      if (!run(body, ofs, caps)) {
        ofs = start;
        restoreCaptures(caps, saved);
        return false;
      }
    }
    bool lazy = op == STARQ || op == PLUSQ;
    int continueAt = ofs;   // greedy: last position where the rest matched; lazy: last body end
    int position = ofs;
    for (;;) {
      int next = position;
      if (!run(body, next, nullptr) || next == position) break;
      position = next;
      int probe = position;
      bool restMatches = run(rest, probe, nullptr);
      if (lazy) {
        continueAt = position;
        if (restMatches) break;
      }
      else if (restMatches) {
        continueAt = position;
      }
    }
    ofs = continueAt;
    pc = rest;
    return true;
  }

  const slre& r;
  const unsigned char* s;   // the text, not owned
  int len;
};

// MARK: - Dump

void dumpPrintable(FILE* out, unsigned char ch)
{
  if (std::isprint(ch)) std::fputc(ch, out);
  else std::fprintf(out, "\\x%02x", ch);
}

void dumpSet(FILE* out, const unsigned char* members, int count)
{
  for (int i = 0; i < count; i++) {
    if (i > 0) std::fputc(',', out);
    if (members[i] == 0 && i + 1 < count && isClassOpcode(members[i + 1])) {
      std::fputs(opcodeInfo[members[++i]].name, out);
    }
    else {
      dumpPrintable(out, members[i]);
    }
  }
}

} // namespace

bool slre_compile(slre* r, const char* pattern)
{
  r->codeSize = 0;
  r->dataSize = 0;
  r->numCaps = 0;
  r->anchored = 0;
  r->errorText = nullptr;
  if (!pattern) pattern = "";
  Compiler compiler(*r, pattern);
  return compiler.compilePattern();
}

bool slre_match(const slre* r, const char* text, int length, slre_cap* caps)
{
  if (r->errorText || r->codeSize == 0 || (!text && length > 0)) return false;
  if (length < 0) length = 0;
  Matcher matcher(*r, text, length);
  int lastStart = r->anchored ? 0 : length - 1;
  for (int start = 0; start <= lastStart; start++) {
    if (caps) std::fill(caps, caps + r->numCaps + 1, slre_cap{ nullptr, 0 });
    int ofs = start;
    if (matcher.run(0, ofs, caps)) return true;
  }
  return false;
}

void slre_dump(const slre* r, FILE* out)
{
  for (int pc = 0; pc < r->codeSize; pc++) {
    unsigned char op = r->code[pc];
    if (op >= numOpcodes) {
      std::fprintf(out, "%3d ? %d\n", pc, op);
      continue;
    }
    std::fprintf(out, "%3d %s ", pc, opcodeInfo[op].name);
    int at = pc;
    if (pc + instructionLength(op) > r->codeSize) {
      std::fputc('\n', out);
      break;
    }
    for (const char* kind = opcodeInfo[op].operands; *kind; kind++) {
      switch (*kind) {
        case 'i':
          std::fprintf(out, "%d ", r->code[++pc]);
          break;
        case 'o':
          std::fprintf(out, "%d ", at + r->code[++pc]);
          break;
        case 'd':
        case 'D': {
          int index = r->code[pc + 1];
          int count = r->code[pc + 2];
          pc += 2;
          if (index + count > r->dataSize) count = index < r->dataSize ? r->dataSize - index : 0;
          if (*kind == 'D') {
            dumpSet(out, r->data + index, count);
            break;
          }
          std::fputc('"', out);
          for (int i = 0; i < count; i++) dumpPrintable(out, r->data[index + i]);
          std::fputc('"', out);
          break;
        }
      }
    }
    std::fputc('\n', out);
  }
}

} // namespace ruk
