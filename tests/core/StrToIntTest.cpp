/*
 * Pins down which strings StrToInt takes, what it throws for the rest, and how IntToStr writes
 * decimals. Two tables drive the StrToInt tests: one pairs a text with its value, the other lists
 * texts that must throw EConvertError. SCOPED_TRACE puts the current text into failure messages,
 * so one loop can serve a whole table.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/SysUtils.h"

namespace {

struct Accepted {
  std::string text;
  int value;
};

TEST(StrToInt, AcceptsDecimalAndHexadecimalForms) {
  // Hexadecimal digits give the 32-bit pattern, so $FFFFFFFF is -1, while a decimal above
  // 2147483647 is refused. The lowest int is written -2147483647 - 1 because 2147483648 does not
  // fit an int literal.
  const Accepted cases[] = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {" 12", 12},
      {"     -7", -7},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"+2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"0000000000000000000000000000000000000000002147483647", 2147483647},
      {"-000000000000000000000000000000000000000002147483648", -2147483647 - 1},
      {"$1F", 31},
      {"$ff", 255},
      {"x10", 16},
      {"X10", 16},
      {"0x7fffffff", 2147483647},
      {"0X80000000", -2147483647 - 1},
      {"$FFFFFFFF", -1},
      {"$fffffffe", -2},
      {"$00000000000000000FFFFFFFF", -1},
      {"  $A", 10},
      {"0x0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrToInt(c.text), c.value);
  }
}

TEST(StrToInt, RejectsEverythingElseNamingTheTextAsTyped) {
  const std::string cases[] = {
      "",
      "   ",
      "+",
      "-",
      "$",
      "x",
      "0x",
      "0X",
      "2147483648",
      "+2147483648",
      "-2147483649",
      "99999999999999999999",
      "$100000000",
      "0x1FFFFFFFF",
      "-$1",
      "+$1",
      "-0x1",
      "- 1",
      "+-1",
      "12 ",
      "\t1",
      "1\t",
      "1.5",
      "1e3",
      "abc",
      "0x12g",
      "$ 1",
      "１２",  // full-width digits
      "00x1",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    try {
      (void)StrToInt(text);
      ADD_FAILURE() << "accepted";
    } catch (const EConvertError& e) {
      // The message quotes the input untrimmed, so "12 " must keep its blank.
      EXPECT_EQ(std::string(e.what()), "'" + text + "' は整数ではありません");
    }
  }
}

TEST(IntToStr, WritesDecimal) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(180), "180");
  EXPECT_EQ(IntToStr(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(IntToStr(2147483647), "2147483647");
}

}  // namespace
