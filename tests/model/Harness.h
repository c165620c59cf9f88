// The real side of the model-based tests: a host that performs the
// operations on the library and compares every answer, every trace line and
// the state afterwards with the reference model.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Operations.h"

namespace kelvane_model {

// Runs `ops` on a fresh host and model, then releases everything and checks
// that nothing is left. Answers an empty string, or a description of the
// first difference (the operation's index and what differed). The chaos mode
// runs hooks and checks invariants instead of consulting the model.
std::string RunSequence(const std::vector<Op>& ops, Mode mode = Mode::kExact);

// The shortest prefix of `ops` that still fails, by its length (0 when the
// whole sequence passes). Tries prefixes by bisection, then steps down while
// shorter ones fail too.
std::size_t ShortestFailingPrefix(const std::vector<Op>& ops, Mode mode = Mode::kExact);

}  // namespace kelvane_model
