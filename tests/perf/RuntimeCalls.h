// The calls made into the runtime's collection and tie call context, counted
// by runtime_calls.cpp, which defines the runtime's exported functions in
// the test program itself: the library's objects and the benchmarks'
// yardstick, linked into it, call those, which count and call on the
// runtime's own.
#pragma once

#include <cstdint>
#include <ostream>

namespace kelvane_test {

struct RuntimeCalls {
  std::uint64_t insert = 0;             // KorHashTable::Insert
  std::uint64_t remove = 0;             // KorHashTable::Remove
  std::uint64_t keyLocatePosition = 0;  // KorHashTable::KeyLocatePosition
  std::uint64_t next = 0;               // KorHashTable::Next
  std::uint64_t size = 0;               // KorHashTable::Size
  std::uint64_t run = 0;                // Tie_StackCtx::Run

  // The calls so far, in this process.
  static RuntimeCalls Counted() noexcept;

  RuntimeCalls operator-(const RuntimeCalls& before) const noexcept {
    return {insert - before.insert, remove - before.remove,
            keyLocatePosition - before.keyLocatePosition, next - before.next,
            size - before.size, run - before.run};
  }
  bool operator==(const RuntimeCalls& other) const noexcept {
    return insert == other.insert && remove == other.remove &&
           keyLocatePosition == other.keyLocatePosition && next == other.next &&
           size == other.size && run == other.run;
  }
  friend std::ostream& operator<<(std::ostream& out, const RuntimeCalls& calls) {
    return out << "{Insert " << calls.insert << ", Remove " << calls.remove
               << ", KeyLocatePosition " << calls.keyLocatePosition << ", Next " << calls.next
               << ", Size " << calls.size << ", Run " << calls.run << "}";
  }
};

}  // namespace kelvane_test
