#include "core/utf8.h"

#include <gtest/gtest.h>

namespace vantrel {

TEST(Utf8, RepairReplacesEachInvalidByte) {
  EXPECT_EQ(make_valid_utf8("ok"), "ok");
  EXPECT_EQ(make_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(make_valid_utf8("\xC3"), "\xEF\xBF\xBD");                    // cut sequence
  EXPECT_EQ(make_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(make_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");    // overlong
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Utf8, TruncationNeverCutsACharacter) {
  EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(truncate_chars("abc", 10), "abc");
  EXPECT_EQ(truncate_bytes("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(truncate_bytes("h\xC3\xA9llo", 3), "h\xC3\xA9");
  EXPECT_EQ(count_chars("h\xC3\xA9"), 2u);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_ws(" \t\n x y \r"), "x y");
  EXPECT_EQ(trim_unicode_ws("\xC2\xA0" "a" "\xE3\x80\x80"), "a");  // no-break and ideographic spaces
  EXPECT_EQ(trim_unicode_ws("   "), "");
  EXPECT_EQ(trim_unicode_ws("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
}

TEST(Utf8, EscapeControlsForLogging) {
  EXPECT_EQ(escape_controls("a\nb\x01"), "a\\nb\\x01");
}

}  // namespace vantrel
