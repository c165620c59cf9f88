// Random operation sequences on the library, each answer and trace line
// compared with the reference model; and sequences in the chaos mode, whose
// hooks run operations inside the library's calls out, checked by their
// invariants. KELVANE_MODEL_SEED=seed:length (chaos:seed:length for the chaos
// mode) reruns one sequence (and lists its operations) instead of the seed
// ranges.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Harness.h"
#include "Operations.h"
#include "support/LibraryTest.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using kelvane_model::Mode;
using kelvane_model::Op;

constexpr int kCases = 8;
constexpr std::uint64_t kSeedsPerCase = 16;
constexpr std::size_t kLength = 10000;
// Chaos sequences: shorter, since a hook's body runs again at every firing.
constexpr std::size_t kChaosLength = 5000;

// The seed running now, named if a sanitizer ends the process.
std::uint64_t runningSeed = 0;
std::size_t runningLength = 0;
Mode runningMode = Mode::kExact;

#if defined(__SANITIZE_ADDRESS__)
void NameTheRunningSeed() {
  std::fprintf(stderr, "model sequence running: KELVANE_MODEL_SEED=%s%llu:%zu\n",
               runningMode == Mode::kChaos ? "chaos:" : "",
               static_cast<unsigned long long>(runningSeed), runningLength);
}
#endif

// What KELVANE_MODEL_SEED asks for: "seed" or "seed:length", in decimal,
// after "chaos:" for the chaos mode.
struct Rerun {
  bool given = false;
  std::string error;  // why the value is not one
  Mode mode = Mode::kExact;
  std::uint64_t seed = 0;
  std::size_t length = kLength;
};

Rerun FromEnvironment() {
  Rerun rerun;
  const char* value = std::getenv("KELVANE_MODEL_SEED");
  if (value == nullptr || *value == '\0') return rerun;
  rerun.given = true;
  const char* first = value;
  constexpr const char kChaos[] = "chaos:";
  if (std::strncmp(first, kChaos, sizeof kChaos - 1) == 0) {
    rerun.mode = Mode::kChaos;
    rerun.length = kChaosLength;
    first += sizeof kChaos - 1;
  }
  const char* const last = value + std::strlen(value);
  auto read = std::from_chars(first, last, rerun.seed);
  bool ok = read.ec == std::errc();
  if (ok && read.ptr != last) {
    ok = *read.ptr == ':';
    if (ok) read = std::from_chars(read.ptr + 1, last, rerun.length);
    ok = ok && read.ec == std::errc() && read.ptr == last && rerun.length > 0;
  }
  if (!ok)
    rerun.error = std::string("KELVANE_MODEL_SEED=") + value +
                  " is not [chaos:]seed or [chaos:]seed:length (decimal numbers, length above 0)";
  return rerun;
}

std::string List(const std::vector<Op>& ops) {
  std::string listed;
  for (std::size_t i = 0; i < ops.size(); ++i)
    listed += "  " + std::to_string(i) + " " + kelvane_model::Describe(ops[i]) + "\n";
  return listed;
}

// Runs one seed; on a failure, reports the shortest failing prefix.
void RunSeed(std::uint64_t seed, std::size_t length, Mode mode) {
  runningSeed = seed;
  runningLength = length;
  runningMode = mode;
  const std::vector<Op> ops = kelvane_model::GenerateOps(seed, length, mode);
  const std::string error = kelvane_model::RunSequence(ops, mode);
  if (error.empty()) return;
  const std::string prefix = mode == Mode::kChaos ? "chaos:" : "";
  const std::size_t shortest = kelvane_model::ShortestFailingPrefix(ops, mode);
  if (shortest == 0) {
    ADD_FAILURE() << prefix << "seed " << seed << ": " << error
                  << "\nit passed when run again: the failure depends on addresses";
    return;
  }
  const std::vector<Op> failing(ops.begin(), ops.begin() + static_cast<long>(shortest));
  ADD_FAILURE() << prefix << "seed " << seed << ": " << error << "\nshortest failing prefix: " << shortest
                << " operations (KELVANE_MODEL_SEED=" << prefix << seed << ":" << shortest << ")\n"
                << kelvane_model::RunSequence(failing, mode) << "\n"
                << (shortest <= 200 ? List(failing) : std::string());
}

class ModelTest : public kelvane_test::LibraryTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(&NameTheRunningSeed);
#endif
  }
};

TEST_P(ModelTest, SequencesAgreeWithTheModel) {
  if (FromEnvironment().given) GTEST_SKIP() << "KELVANE_MODEL_SEED reruns one sequence";
  const std::uint64_t first = static_cast<std::uint64_t>(GetParam()) * kSeedsPerCase;
  for (std::uint64_t seed = first; seed < first + kSeedsPerCase; ++seed) RunSeed(seed, kLength, Mode::kExact);
}

TEST_P(ModelTest, ChaosSequencesKeepTheInvariants) {
  if (FromEnvironment().given) GTEST_SKIP() << "KELVANE_MODEL_SEED reruns one sequence";
  const std::uint64_t first = static_cast<std::uint64_t>(GetParam()) * kSeedsPerCase;
  for (std::uint64_t seed = first; seed < first + kSeedsPerCase; ++seed)
    RunSeed(seed, kChaosLength, Mode::kChaos);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest, ::testing::Range(0, kCases));

// The fuzzers' seed corpora, replayed in every build: each chaos seed aims a
// hook at one call out, where a library that lets a callback break the table
// fails.
struct Corpus {
  const char* directory;
  Mode mode;
};

class ModelCorpusTest : public kelvane_test::LibraryTest, public ::testing::WithParamInterface<Corpus> {};

TEST_P(ModelCorpusTest, EverySeedPasses) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(GetParam().directory)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::vector<Op> ops = kelvane_model::DecodeOps(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                         bytes.size(), GetParam().mode);
    EXPECT_EQ(kelvane_model::RunSequence(ops, GetParam().mode), "") << entry.path().filename() << "\n" << List(ops);
    ++seeds;
  }
  EXPECT_GT(seeds, 0) << "no seed in " << GetParam().directory;
}

INSTANTIATE_TEST_SUITE_P(Fuzzers, ModelCorpusTest,
                         ::testing::Values(Corpus{KELVANE_FUZZ_CORPUS, Mode::kExact},
                                           Corpus{KELVANE_FUZZ_CHAOS_CORPUS, Mode::kChaos}),
                         [](const ::testing::TestParamInfo<Corpus>& info) {
                           return std::string(info.param.mode == Mode::kChaos ? "Chaos" : "Exact");
                         });

// The rerun of one sequence, registered only when KELVANE_MODEL_SEED is set:
// ordinary runs neither list nor skip it.
class ModelRerunTest : public ModelTest {
 public:
  explicit ModelRerunTest(Rerun rerun) : rerun_(std::move(rerun)) {}

  void TestBody() override {
    if (!rerun_.error.empty()) FAIL() << rerun_.error;
    std::cerr << List(kelvane_model::GenerateOps(rerun_.seed, rerun_.length, rerun_.mode));
    RunSeed(rerun_.seed, rerun_.length, rerun_.mode);
  }

 private:
  Rerun rerun_;
};

const bool kRerunRegistered = [] {
  Rerun rerun = FromEnvironment();
  if (!rerun.given) return false;
  ::testing::RegisterTest("ModelRerunTest", "TheSeedOfTheEnvironment", nullptr, nullptr, __FILE__,
                          __LINE__, [rerun]() -> ModelTest* { return new ModelRerunTest(rerun); });
  return true;
}();

}  // namespace
