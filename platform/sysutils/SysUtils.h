#pragma once
// Integer <-> text conversion as the user types numbers into the window.

#include <string>

// Decimal text of value ("-12", "0", "2147483647").
std::string IntToStr(int value);

// The integer that text spells. Accepted: leading spaces (only spaces), then
// either an optional "+" or "-" and decimal digits in -2147483648..2147483647
// (leading zeros allowed), or one of the prefixes "$", "x", "X", "0x", "0X"
// followed by hexadecimal digits (either case) whose value fits in 32 bits,
// read as two's complement ("$FFFFFFFF" is -1). Nothing may follow the digits.
// Anything else throws EConvertError with "'<text>' は整数ではありません".
int StrToInt(const std::string& text);
