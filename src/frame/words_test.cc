/*
 * Checks word splitting, option removal and number handling on literal command lines. The
 * splitting tests hold their own CommandText next to the list, while the Drop tests go through
 * Split, which keeps one line alive for them. Expected words are in upper case because that is the
 * spelling the list compares. Only the CheckRange test needs a fixture, as it reads back what was
 * printed.
 */
#include "frame/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_pc.h"

namespace frame {
namespace {

// Copies words 1 to upTo into strings for comparison. upTo may exceed the word count, which lets a
// test see that vacated places are empty.
std::vector<std::string> Words(const WordList& words, int16_t upTo) {
  std::vector<std::string> out;
  for (int16_t i = 1; i <= upTo; ++i) out.emplace_back(words[i]);
  return out;
}

struct SplitCase {
  const char* line;
  int16_t count;
  std::vector<std::string> words;
};

TEST(SplitWords, SplitsAtBlanksOnly) {
  const SplitCase cases[] = {
      {"", 0, {}},
      {"     ", 0, {}},
      {"   one   two  three ", 3, {"ONE", "TWO", "THREE"}},
      {"tab\tinside word", 2, {"TAB\tINSIDE", "WORD"}},
      {"a b c d e f g h i j k l m n o p q r s t", 20, {"A", "B", "C", "D", "E", "F", "G",
                                                       "H", "I", "J", "K", "L", "M", "N",
                                                       "O", "P", "Q", "R", "S", "T"}},
  };
  for (const SplitCase& c : cases) {
    CommandText line;
    ASSERT_TRUE(line.Set(c.line));
    WordList words;
    // The line is printed in quotes on failure, so that blank cases can be told apart.
    EXPECT_EQ(SplitWords(line, words), c.count) << '"' << c.line << '"';
    EXPECT_EQ(Words(words, c.count), c.words) << '"' << c.line << '"';
  }
}

TEST(SplitWords, TwentyOneWordsCountZeroWithTwentyFilled) {
  CommandText line;
  ASSERT_TRUE(line.Set("a b c d e f g h i j k l m n o p q r s t u"));
  WordList words;
  // The same 0 comes back for a blank line, but here the list has been filled.
  EXPECT_EQ(SplitWords(line, words), 0);
  EXPECT_EQ(words[1], "A");
  EXPECT_EQ(words[20], "T");
}

TEST(SplitWords, KeepsTheTypedSpellingBesideTheUpperCase) {
  CommandText line;
  ASSERT_TRUE(line.Set("  gethash My.Bin"));
  WordList words;
  ASSERT_EQ(SplitWords(line, words), 2);
  EXPECT_EQ(words[2], "MY.BIN");
  EXPECT_EQ(words.Typed(2), "My.Bin");
  // Only a to z change case: other bytes pass through.
  ASSERT_TRUE(line.Set("\xe9t\xe9"));
  ASSERT_EQ(SplitWords(line, words), 1);
  EXPECT_EQ(words[1], "\xe9T\xe9");
}

TEST(CommandText, RefusesALineLongerThanItsCapacity) {
  CommandText line;
  // Set copies the bytes, so the temporary string may end with the statement. 1024 characters fit
  // and 1025 do not.
  EXPECT_TRUE(line.Set(std::string(kMaxCommandLine, 'x')));
  EXPECT_FALSE(line.Set(std::string(kMaxCommandLine + 1, 'x')));
}

// The line is static because the returned words are views into it and would dangle with a local
// one. Each call overwrites it, so only the list from the latest call may be used.
WordList Split(const char* text, int16_t& count) {
  static CommandText line;
  line.Set(text);
  WordList words;
  count = SplitWords(line, words);
  return words;
}

TEST(DropWord, RemovesTheFirstMatchAndShiftsTheRestDown) {
  int16_t count = 0;
  WordList words = Split("1 0 BADF6 0 1 BADF6 X", count);
  ASSERT_EQ(count, 7);
  EXPECT_TRUE(DropWord(words, "BADF6", count));
  EXPECT_EQ(count, 6);
  // Seven words are read although six remain: the seventh shows that X moved down and left no copy
  // behind. The second BADF6 stays, now as word 5.
  EXPECT_EQ(Words(words, 7), (std::vector<std::string>{"1", "0", "0", "1", "BADF6", "X", ""}));
  EXPECT_EQ(words[20], "");
  // An absent word changes nothing.
  EXPECT_FALSE(DropWord(words, "NOHEADER", count));
  EXPECT_EQ(count, 6);
}

TEST(DropWord, FindsNothingBeyondTheCount) {
  int16_t count = 0;
  WordList words = Split("TOLVASK A", count);
  // Word 1 still holds TOLVASK, so only the count can keep the search from finding it.
  count = 0;
  EXPECT_FALSE(DropWord(words, "TOLVASK", count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(words[1], "TOLVASK");
}

TEST(DropWordPair, TakesTheWordAfterTheKeyword) {
  int16_t count = 0;
  WordList words = Split("1 CHECKFILE Force.bin 0 0 1 x 100 AB", count);
  ASSERT_EQ(count, 9);
  Word value;
  EXPECT_TRUE(DropWordPair(words, "CHECKFILE", count, value));
  EXPECT_EQ(value.upper, "FORCE.BIN");
  EXPECT_EQ(value.typed, "Force.bin");
  EXPECT_EQ(count, 7);
  // Places 8 and 9 are read as well, since removing two words must empty both.
  EXPECT_EQ(Words(words, 9),
            (std::vector<std::string>{"1", "0", "0", "1", "X", "100", "AB", "", ""}));
}

TEST(DropWordPair, NeverTakesTheLastWord) {
  int16_t count = 0;
  WordList words = Split("1 0 0 1 X 100 AB CHECKFILE", count);
  // Filled beforehand, so that a failed search writing to it would show. With a count of 8 only
  // words 1 to 7 are compared, and the keyword is word 8.
  Word value{"KEEP", "keep"};
  EXPECT_FALSE(DropWordPair(words, "CHECKFILE", count, value));
  EXPECT_EQ(count, 8);
  EXPECT_EQ(value.upper, "KEEP");
}

// The limit is on digits, not on size: 1234567890 would fit 32 signed bits but is refused, while
// "-123456789" passes with ten characters.
TEST(IsNumber, AcceptsUpToNineDigitsAfterAnOptionalMinus) {
  const struct {
    const char* text;
    bool result;
  } cases[] = {
      {"0", true},
      {"-0", true},
      {"123456789", true},
      {"-123456789", true},
      {"", false},
      {"-", false},
      {"1234567890", false},
      {"+5", false},
      {"12A", false},
      {"1.5", false},
      {"--5", false},
      {" 5", false},
      {"-1234567890", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNumber(c.text), c.result) << '"' << c.text << '"';
}

TEST(NumberValue, ConvertsWhatIsNumberAccepts) {
  EXPECT_EQ(NumberValue("0"), 0);
  EXPECT_EQ(NumberValue("-0"), 0);
  // Leading zeros add nothing: 0, 0, then 7.
  EXPECT_EQ(NumberValue("007"), 7);
  EXPECT_EQ(NumberValue("999999999"), 999999999);
  EXPECT_EQ(NumberValue("-123456789"), -123456789);
}

class CheckRangeTest : public testing_pc::PcTest {};

TEST_F(CheckRangeTest, BoundsAreInsideAndTheFirstValueOutsideIsReported) {
  bool ok = true;
  CheckRange("Head", 0, 0, 254, ok);
  CheckRange("Head", 254, 0, 254, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Output(), "");
  CheckRange("Head", 255, 0, 254, ok);
  EXPECT_FALSE(ok);
  // ok is already false here, yet the second message must still be printed: each failing check
  // reports itself, and Output() holds both lines in order.
  CheckRange("Cluster KB", -1, 0, 64, ok);
  EXPECT_EQ(Output(), "Head out of range.\nCluster KB out of range.\n");
  // A later value inside its range never sets ok again.
  CheckRange("Sector", 1, 1, 63, ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace frame
