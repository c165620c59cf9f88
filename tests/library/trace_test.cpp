// The exact bytes of the two trace functions, flushes included, whatever state
// the host left std::cout in, and a host stream that throws.

#include <KorTomTrace.h>
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <ios>
#include <iostream>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "KorTom.h"
#include "KorTomInSession.h"
#include "support/HostWorld.h"
#include "support/LibraryTest.h"

namespace {

// Puts std::cout on `buffer` with the exception mask `mask` while it lives,
// then gives the stream back as it was: buffer, format, locale, mask, and a
// good state.
class CoutOn {
 public:
  explicit CoutOn(std::streambuf* buffer, std::ios_base::iostate mask = std::ios_base::goodbit)
      : saved_(nullptr) {
    saved_.copyfmt(std::cout);
    previous_ = std::cout.rdbuf(buffer);
    std::cout.exceptions(mask);
  }
  ~CoutOn() {
    std::cout.exceptions(std::ios_base::goodbit);
    std::cout.rdbuf(previous_);
    std::cout.copyfmt(saved_);
  }
  CoutOn(const CoutOn&) = delete;
  CoutOn& operator=(const CoutOn&) = delete;

 private:
  std::ios saved_;
  std::streambuf* previous_;
};

// Records what std::cout receives, with a '|' for each flush.
class FlushRecorder : public std::stringbuf {
 protected:
  int sync() override {
    sputn("|", 1);
    return 0;
  }
};

// Refuses every character: each write fails.
class RefusingBuffer : public std::streambuf {};

// Throws from every write, as a buffer over a lost device might.
class ThrowingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { throw std::runtime_error("device gone"); }
  std::streamsize xsputn(const char*, std::streamsize) override {
    throw std::runtime_error("device gone");
  }
};

// Takes the text but fails every flush.
class FailingFlush : public std::stringbuf {
 protected:
  int sync() override { return -1; }
};

class TraceTest : public ::testing::Test {
 protected:
  std::string Written() { return recorder_.str(); }

  FlushRecorder recorder_;
  CoutOn cout_{&recorder_};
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
      {"extreme lines", KorTomDebugFct, "m", kFile, -2147483647 - 1,
       "<** KorTom Debug \"m\"  KorTomComponentId [ -2147483648 ] |\n||"},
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

// Groups digits one by one with an apostrophe: 1234 would read 1'2'3'4.
struct DigitByDigit : std::numpunct<char> {
  char do_thousands_sep() const override { return '\''; }
  std::string do_grouping() const override { return "\1"; }
};

struct StreamState {
  std::ios_base::fmtflags flags;
  std::streamsize width, precision;
  char fill;
  std::locale locale;
  std::ios_base::iostate mask, state;
};

StreamState StateOf(const std::ostream& out) {
  return {out.flags(), out.width(), out.precision(), out.fill(),
          out.getloc(), out.exceptions(), out.rdstate()};
}

TEST_F(TraceTest, WritesTheDefaultFormatWhateverTheHostLeftAndLeavesItAsItWas) {
  struct HostFormat {
    const char* name;
    std::function<void(std::ostream&)> apply;
  };
  const HostFormat formats[] = {
      {"hex", [](std::ostream& out) { out << std::hex; }},
      {"hex, upper case, base", [](std::ostream& out) { out << std::hex << std::uppercase << std::showbase; }},
      {"oct", [](std::ostream& out) { out << std::oct; }},
      {"showpos", [](std::ostream& out) { out << std::showpos; }},
      {"pending width", [](std::ostream& out) { out << std::setw(40); }},
      {"width, fill, left", [](std::ostream& out) { out << std::setw(40) << std::setfill('*') << std::left; }},
      {"width, internal, showpos",
       [](std::ostream& out) { out << std::setw(12) << std::setfill('0') << std::internal << std::showpos; }},
      {"fixed, precision", [](std::ostream& out) { out << std::fixed << std::setprecision(2); }},
      {"digit grouping locale",
       [](std::ostream& out) { out.imbue(std::locale(std::locale::classic(), new DigitByDigit)); }},
  };
  const std::ios defaults(nullptr);
  for (const HostFormat& format : formats) {
    recorder_.str("");
    format.apply(std::cout);
    const StreamState before = StateOf(std::cout);
    EXPECT_EQ(KorTomDebugFct("m", kFile, 1234), E_FAIL);
    EXPECT_EQ(KorTomFailedFct("m", kFile, -26), E_FAIL);
    EXPECT_EQ(Written(),
              "<** KorTom Debug \"m\"  KorTomComponentId [ 1234 ] |\n||"
              "...   KorTomKO E_FAIL (usage) \"m\"  KorTomComponentId [ -26 ] |\n||")
        << format.name;
    const StreamState after = StateOf(std::cout);
    EXPECT_EQ(after.flags, before.flags) << format.name;
    EXPECT_EQ(after.width, before.width) << format.name << ": a pending width is the host's";
    EXPECT_EQ(after.precision, before.precision) << format.name;
    EXPECT_EQ(after.fill, before.fill) << format.name;
    EXPECT_TRUE(after.locale == before.locale) << format.name;
    EXPECT_EQ(after.mask, before.mask) << format.name;
    EXPECT_EQ(after.state, before.state) << format.name;
    std::cout.copyfmt(defaults);
  }
}

// A host that turned on exceptions on std::cout: nothing is thrown out of a
// trace. A failed line leaves the stream bad with the host's mask, as any
// failed write would; a line that goes out leaves it good.
TEST(TraceOnAThrowingStream, NeverThrowsAndLeavesTheStreamAsAFailedWriteWould) {
  RefusingBuffer refusing;
  ThrowingBuffer throwing;
  FailingFlush failingFlush;
  FlushRecorder working;
  const std::ios_base::iostate all = std::ios_base::badbit | std::ios_base::failbit | std::ios_base::eofbit;
  struct ThrowingCase {
    const char* name;
    std::streambuf* buffer;
    std::ios_base::iostate mask;
    bool failedBefore;
    bool failing;
  };
  const ThrowingCase cases[] = {
      {"refused writes", &refusing, std::ios_base::badbit, false, true},
      {"refused writes, every bit", &refusing, all, false, true},
      {"a buffer that throws", &throwing, std::ios_base::badbit, false, true},
      {"failed flushes", &failingFlush, std::ios_base::badbit, false, true},
      {"failed before the trace", &refusing, all, true, true},
      {"working output", &working, all, false, false},
  };
  for (const ThrowingCase& c : cases) {
    CoutOn cout(c.buffer, c.mask);
    if (c.failedBefore) {
      // The host's own write failed and it caught the exception.
      try {
        std::cout.setstate(std::ios_base::badbit);
      } catch (const std::ios_base::failure&) {
      }
    }
    HRESULT debug = S_OK, failed = S_OK;
    EXPECT_NO_THROW(debug = KorTomDebugFct("m", kFile, 1)) << c.name;
    EXPECT_NO_THROW(failed = KorTomFailedFct("m", nullptr, 2)) << c.name;
    EXPECT_EQ(debug, E_FAIL) << c.name;
    EXPECT_EQ(failed, E_FAIL) << c.name;
    EXPECT_EQ(std::cout.exceptions(), c.mask) << c.name;
    EXPECT_EQ(std::cout.bad(), c.failing) << c.name;
  }
  EXPECT_EQ(working.str(),
            "<** KorTom Debug \"m\"  KorTomComponentId [ 1 ] |\n||...   KorTomKO E_FAIL (usage) \"m\"\n||");
}

using kelvane_test::HostObject;
using kelvane_test::SessionScope;

class HostStreamTest : public kelvane_test::LibraryTest {};

// The state changes of a host object trace on their way (KorTom::Acces
// without a session; the look-up before declaring). On a stream that throws
// they still do all their work: the object keeps exactly the references it
// should, and nothing is leaked.
TEST_F(HostStreamTest, AStateChangeThatTracesFinishesItsWorkOnAThrowingStream) {
  HostObject object("ASMPRODUCT");
  ASSERT_NE(object.get(), nullptr);
  RefusingBuffer refusing;
  CoutOn cout(&refusing, std::ios_base::badbit);

  HRESULT result = E_FAIL;
  EXPECT_NO_THROW(result = object.ChangeState(KorComponentCreated, KorComponentCreated));
  EXPECT_EQ(result, S_OK);
  EXPECT_TRUE(std::cout.bad()) << "the trace was tried";
  EXPECT_EQ(object.get()->RefCount(), 1u) << "no session: nothing declared";

  std::cout.clear();
  SessionScope session;
  void* table = nullptr;
  ASSERT_EQ(KorTom::Acces(IID_KorTomInSession, &table), S_OK);  // the table comes into being
  static_cast<KorBaseUnknown*>(table)->Release();
  EXPECT_NO_THROW(result = object.ChangeState(KorComponentCreated, KorComponentCreated));
  EXPECT_EQ(result, S_OK);
  EXPECT_TRUE(std::cout.bad()) << "the trace was tried";
  EXPECT_EQ(object.get()->RefCount(), 2u) << "the host's and the cell's";

  EXPECT_NO_THROW(result = object.ChangeState(KorComponentCreated, KorComponentDeleted));
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(object.get()->RefCount(), 1u) << "the cell was killed";
}

}  // namespace
