/*
 * Checks that trimming and blankness follow Unicode white space rather than ASCII alone, and that
 * bytes which are not valid UTF-8 are replaced by lossy decoding but refused by the strict check.
 */
#include "support/text.h"

#include <gtest/gtest.h>

using namespace mossgrove;

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_white_space(" \t\n\v\f\r x y \xC2\x85"), "x y");
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80\xE2\x80\xAF/data\xC2\xA0"), "/data");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("\xE3\x80\x80"));  // U+3000
  EXPECT_TRUE(is_blank("\xE2\x80\xA8\xE2\x80\xA9\xE1\x9A\x80\xE2\x81\x9F"));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // U+200B is not White_Space
  EXPECT_FALSE(is_blank("\xFF"));
}

TEST(Text, LossyDecodingReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");        // truncated: one replacement
  // A0 cannot follow ED in UTF-8, so the three bytes are replaced one by one.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
}
