// The exact bytes of the two trace functions, flushes included.

#include <KorTomTrace.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace {

// Records what std::cout receives, with a '|' for each flush.
class FlushRecorder : public std::stringbuf {
 protected:
  int sync() override {
    sputn("|", 1);
    return 0;
  }
};

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = std::cout.rdbuf(&recorder_); }
  void TearDown() override { std::cout.rdbuf(previous_); }
  std::string Written() { return recorder_.str(); }

  FlushRecorder recorder_;
  std::streambuf* previous_ = nullptr;
};

char kFile[] = "KorTomComponentId";

struct Case {
  const char* name;
  HRESULT (*function)(const char* const, char*, int);
  const char* message;
  char* file;
  int line;
  const char* expected;
};

TEST_F(TraceTest, WritesEachLineExactly) {
  const Case cases[] = {
      {"debug with file", KorTomDebugFct, "ItfPrev", kFile, 17,
       "<** KorTom Debug \"ItfPrev\"  KorTomComponentId [ 17 ] |\n||"},
      {"failed with file", KorTomFailedFct, " ! DeclaredInSession", kFile, 17,
       "...   KorTomKO E_FAIL (usage) \" ! DeclaredInSession\"  KorTomComponentId [ 17 ] |\n||"},
      {"no file: no flush before the end of line", KorTomDebugFct, "Kelvane Cell", nullptr, 17,
       "<** KorTom Debug \"Kelvane Cell\"\n||"},
      {"failed, no file", KorTomFailedFct, "x", nullptr, 3,
       "...   KorTomKO E_FAIL (usage) \"x\"\n||"},
      {"empty message", KorTomDebugFct, "", nullptr, 0, "<** KorTom Debug \"\"\n||"},
      {"line 0", KorTomDebugFct, "m", kFile, 0, "<** KorTom Debug \"m\"  KorTomComponentId [ 0 ] |\n||"},
      {"negative line", KorTomDebugFct, "m", kFile, -42,
       "<** KorTom Debug \"m\"  KorTomComponentId [ -42 ] |\n||"},
  };
  for (const Case& c : cases) {
    recorder_.str("");
    EXPECT_EQ(c.function(c.message, c.file, c.line), E_FAIL) << c.name;
    EXPECT_EQ(Written(), c.expected) << c.name;
  }
}

TEST_F(TraceTest, NullMessageIsWrittenEmptyAndLeavesTheStreamGood) {
  EXPECT_EQ(KorTomDebugFct(nullptr, nullptr, 1), E_FAIL);
  EXPECT_EQ(KorTomFailedFct(nullptr, kFile, 2), E_FAIL);
  EXPECT_TRUE(std::cout.good());
  EXPECT_EQ(Written(),
            "<** KorTom Debug \"\"\n||...   KorTomKO E_FAIL (usage) \"\"  KorTomComponentId [ 2 ] |\n||");
}

TEST_F(TraceTest, FailingStreamStillAnswersEFail) {
  std::cout.setstate(std::ios::badbit);
  EXPECT_EQ(KorTomDebugFct("m", kFile, 1), E_FAIL);
  EXPECT_EQ(KorTomFailedFct("m", nullptr, 1), E_FAIL);
  std::cout.clear();
  EXPECT_EQ(Written(), "");
}

}  // namespace
