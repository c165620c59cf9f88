// kelvane-demo: a small host application on the stand-in platform that tells
// one story with the session table and checks every answer it gets.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "DemoStory.h"
#include "TraceTap.h"

namespace {

// Turns the command line into a product count, runs the story with it and maps the outcome to an
// exit status. Parsing fills an Options and answers an error text, empty on success, which main
// tests before it looks at the help flag. Only then are the tap and the story built, the story on
// top of the tap. Bad arguments exit with 2, a failed step or exhausted memory with 1.
constexpr std::size_t kDefaultProducts = 4;
// The story withdraws product 2 and deletes product 3.
constexpr std::size_t kMinProducts = 3;
constexpr std::size_t kMaxProducts = 10000000;

// The bounds and the default stand here as plain text, so a change to the constants above must be
// repeated by hand; the error message in ParseOptions follows them by itself.
constexpr const char* kUsage =
    "Usage: kelvane-demo [--products N] [--help]\n"
    "\n"
    "Tells one story on the stand-in platform and checks every answer:\n"
    "  1. opens a session and builds an assembly of products (host objects of\n"
    "     class \"ASMPRODUCT\" and one \"KorData\"); the component adapter\n"
    "     declares each of them when it reaches component state 0\n"
    "     (KorComponentCreated); a bought-in part that the host models itself\n"
    "     is declared through the table that KorTom::Acces answers;\n"
    "  2. looks the part up from its other interface pointer (the same cell),\n"
    "     gets components back, glues the data object to product 1 and finds\n"
    "     it through another identifier, and queries interfaces through\n"
    "     identifiers;\n"
    "  3. withdraws product 2 (RemoveFromSession) and deletes product 3\n"
    "     (component state 2, KorComponentDeleted);\n"
    "  4. opens a second session, ends the first (the table lives on), ends the\n"
    "     last: every identifier then designates a killed cell and every\n"
    "     component is released;\n"
    "  5. exits 0 when every step gave the expected result.\n"
    "Each call is printed with its result code. Each trace line the library\n"
    "writes is announced before it appears (beyond 8 in a step they are counted,\n"
    "not shown); docs/reference.md, \"Trace lines\", explains them.\n"
    "Every run ends with a table of its phases (time and change of the heap in\n"
    "use, in all and per component) and the peak resident memory.\n"
    "\n"
    "Options:\n"
    "  --products N  build the assembly from N products (3 to 10000000,\n"
    "                default 4). Memory: about 345 MiB per million products\n"
    "                at the peak (3.4 GiB for ten million). Below 10000\n"
    "                products one-time costs inflate the figures per\n"
    "                component; try 1000000. Long phases show a progress\n"
    "                line on the standard error stream.\n"
    "  --help        print this help and exit.\n"
    "\n"
    "Exit status: 0 when the story went as expected, 1 when a step did not (the\n"
    "message names it), 2 for bad arguments.\n";

struct Options {
  std::size_t products = kDefaultProducts;
  bool help = false;
};

// Parses a whole decimal number within the demo's bounds.
bool ParseProducts(const char* text, std::size_t& products) {
  // strtoull would skip leading blanks and accept a sign, and it wraps negatives: with a 64-bit
  // result, "-18446744073709551612" would read as 4. Demanding a digit first rules that out, and
  // the empty string too.
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // A number too large for the type comes back as the maximum value, which exceeds kMaxProducts,
  // so errno needs no look. "12x" stops at the x and is refused; `products` then keeps its old
  // value.
  if (*end != '\0' || value < kMinProducts || value > kMaxProducts) return false;
  products = static_cast<std::size_t>(value);
  return true;
}

// Fills `options`, or answers a one-line description of what is wrong.
std::string ParseOptions(int argc, char** argv, Options& options) {
  // Parsing goes on after --help, so a later bad argument still wins over it. A repeated
  // --products overwrites the earlier count.
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    const char* value = nullptr;
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
      options.help = true;
      continue;
    }
    if (std::strcmp(argument, "--products") == 0) {
      if (i + 1 == argc) return "--products needs a number";
      // The next argument is taken whatever it looks like: "--products --help" reports '--help' as
      // not a number.
      value = argv[++i];
    } else if (std::strncmp(argument, "--products=", 11) == 0) {
      // 11 is the length of "--products=".
      value = argument + 11;
    } else {
      return std::string("unknown argument '") + argument + "'";
    }
    if (!ParseProducts(value, options.products))
      return std::string("--products: '") + value + "' is not a number from " +
             std::to_string(kMinProducts) + " to " + std::to_string(kMaxProducts);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const std::string error = ParseOptions(argc, argv, options);
  if (!error.empty()) {
    std::fprintf(stderr, "kelvane-demo: %s (see kelvane-demo --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  try {
    kelvane_demo::TraceTap tap;
    // Declared after the tap, which it refers to, so it is destroyed first.
    kelvane_demo::DemoStory story(tap, options.products);
    if (story.Run()) return 0;
    // Pushes out the story's buffered text before the failure message goes to the other stream.
    tap.Out().flush();
    std::fprintf(stderr, "kelvane-demo: FAILED at %s\n", story.Failure().c_str());
    return 1;
  } catch (const std::bad_alloc&) {
    // `options` lives outside the try block, so the count is still readable after unwinding has
    // destroyed the story and the tap.
    std::fprintf(stderr, "kelvane-demo: out of memory for %zu products\n", options.products);
    return 1;
  }
}
