/*
 * Converts int to decimal text and back, the way back also taking prefixed hexadecimal. StrToInt
 * eats its view from the front: spaces, then a prefix or a sign, then digits. Each failure passes
 * the whole original text to ThrowNotAnInteger, so the message quotes the input uncut.
 */
#include "platform/sysutils/SysUtils.h"

#include <cstdint>
#include <string_view>

#include "platform/sysutils/Exceptions.h"

std::string IntToStr(int value) { return std::to_string(value); }

namespace {

[[noreturn]] void ThrowNotAnInteger(const std::string& text) {
  throw EConvertError(FormatMessage(msg::InvalidInteger, text));
}

int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

int StrToInt(const std::string& text) {
  std::string_view rest(text);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);

  // The value is gathered in 64 bits; any digit that would take it past 32
  // bits (hexadecimal) or past 2^31 (decimal magnitude) ends the parse, so long
  // runs of leading zeros cost nothing and nothing can overflow.
  std::uint64_t value = 0;
  if (!rest.empty() && (rest.front() == '$' || rest.front() == 'x' || rest.front() == 'X' ||
                        (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')))) {
    // A plain "0" or "012" fails the test above and is read as decimal.
    rest.remove_prefix(rest.front() == '0' ? 2 : 1);
    if (rest.empty()) ThrowNotAnInteger(text);
    for (const char ch : rest) {
      const int digit = HexDigit(ch);
      if (digit < 0) ThrowNotAnInteger(text);
      value = value * 16 + static_cast<std::uint64_t>(digit);
      if (value > 0xFFFFFFFFu) ThrowNotAnInteger(text);
    }
    // Narrowing through 32 bits wraps the upper half to negatives: "$80000000" gives -2147483648.
    return static_cast<int>(static_cast<std::uint32_t>(value));
  }

  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // Catches empty text, spaces alone and a lone sign, which would otherwise skip the loop and
  // return 0.
  if (rest.empty()) ThrowNotAnInteger(text);
  const std::uint64_t limit = negative ? std::uint64_t{2147483648u} : std::uint64_t{2147483647u};
  for (const char ch : rest) {
    if (ch < '0' || ch > '9') ThrowNotAnInteger(text);
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    if (value > limit) ThrowNotAnInteger(text);
  }
  // Negated while still 64 bits wide, since the magnitude 2147483648 has no positive int.
  return negative ? static_cast<int>(-static_cast<std::int64_t>(value)) : static_cast<int>(value);
}
