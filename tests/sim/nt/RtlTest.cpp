// The run-time library's counted strings.
#include <gtest/gtest.h>

#include <string>

#include "sim/nt/NtTypes.h"

namespace {

std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

TEST(Rtl, InitUnicodeStringCountsBytes) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, u"\\Device\\Vexo4471001");
  EXPECT_EQ(s.Length, 38);
  EXPECT_EQ(s.MaximumLength, 40);
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.Buffer, nullptr);
}

TEST(Rtl, EqualUnicodeStringWithAndWithoutCase) {
  UNICODE_STRING a, b;
  RtlInitUnicodeString(&a, u"Common");
  RtlInitUnicodeString(&b, u"COMMON");
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
  EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
  RtlInitUnicodeString(&b, u"Commons");
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, TRUE));
}

TEST(Rtl, CopyAndAppendRespectTheMaximumLength) {
  WCHAR storage[12];
  UNICODE_STRING s{0, sizeof(storage), storage};
  UNICODE_STRING source;
  RtlInitUnicodeString(&source, u"\\Device\\");
  RtlCopyUnicodeString(&s, &source);
  EXPECT_EQ(Text(s), u"\\Device\\");
  EXPECT_EQ(storage[8], 0);  // terminated while there is room
  EXPECT_EQ(RtlAppendUnicodeToString(&s, u"Vex"), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"\\Device\\Vex");
  EXPECT_EQ(RtlAppendUnicodeToString(&s, u"o4"), STATUS_BUFFER_TOO_SMALL);
  UNICODE_STRING one;
  RtlInitUnicodeString(&one, u"o");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &one), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"\\Device\\Vexo");
  EXPECT_EQ(s.Length, s.MaximumLength);
  // A copy into a shorter string is cut.
  WCHAR small[4];
  UNICODE_STRING shortString{0, sizeof(small), small};
  RtlCopyUnicodeString(&shortString, &source);
  EXPECT_EQ(Text(shortString), u"\\Dev");
}

TEST(Rtl, IntegerToUnicodeString) {
  WCHAR storage[8];
  UNICODE_STRING s{0, sizeof(storage), storage};
  EXPECT_EQ(RtlIntegerToUnicodeString(4471, 10, &s), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"4471");
  EXPECT_EQ(RtlIntegerToUnicodeString(0x2A, 16, &s), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"2A");
  EXPECT_EQ(RtlIntegerToUnicodeString(5, 2, &s), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"101");
  EXPECT_EQ(RtlIntegerToUnicodeString(123456789, 0, &s), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(RtlIntegerToUnicodeString(1, 7, &s), STATUS_INVALID_PARAMETER);
}

}  // namespace
