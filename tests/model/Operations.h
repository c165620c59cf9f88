// The operation vocabulary of the model-based tests: what a host can do to the
// library, as small records that a seeded generator and a fuzzer's input
// bytes both decode into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kelvane_model {

// How many objects of each kind a sequence juggles at once. Small pools make
// operations collide on the same cells often.
constexpr int kComponents = 6;   // test components
constexpr int kHosts = 3;        // platform host objects (declared by the adapter)
constexpr int kIds = 10;         // identifiers
constexpr int kGlues = 6;        // glues
constexpr int kAgents = 4;       // KorTomCell pointers kept by the host
constexpr int kTables = 3;       // KorTomInSession pointers kept by the host
constexpr int kSessions = 3;     // sessions open at once
constexpr int kValues = 3;       // objects that glues carry as values

enum class OpKind : std::uint8_t {
  NewComponent,     // a: component slot, b % 4: 2 its implementation object placed so that
                    // it collides with the other placed ones, 3 GetImpl(0) null
  DropComponent,    // a: component slot; the host's reference goes
  MakeDead,         // a: component slot (b odd: the host object instead)
  NewHost,          // a: host slot, b: class
  DropHost,         // a: host slot
  HostState,        // a: host slot, b: the state changed to (0, 1 or 2)
  NewId,            // a: id slot, empty
  CopyId,           // a: new id slot, b: id copied
  AssignId,         // a = b
  DestroyId,        // a
  IdFromComponent,  // a: new id slot, b/c: component reference
  CompareIds,       // a, b
  GetComponent,     // a: id, c: bit 0 out given, bit 1 implementation answers null
  QueryId,          // a: id, b: interface, c: bit 0 out given, bit 1 keep an agent
  Give,             // a: id or glue slot, b: component slot; the component's destructor
                    // c % 9 == 0: destroys the id, 1: destroys the glue,
                    // 2: withdraws through the id (KorTom::Acces, RemoveFromSession);
                    // an id is given for one of the two only. One component at a time
                    // does one of the following, and while it lives none withdraws:
                    // 3: declares a new component, 4: opens a session and asks it for its
                    // holder, 5: opens, asks and ends one, 6: ends the newest session,
                    // 7: releases agent a, 8: releases table a
  GlueInit,         // a: glue, b: id, c: interface, d: value
  GlueKill,         // a: glue
  GlueDestroy,      // a: glue
  GlueRead,         // a: glue (operator!, GetValue)
  GlueToId,         // a: glue, b: id (GetComponentId)
  GlueSearch,       // a: id, b: interface
  Access,           // a: table slot, b: interface, c: bit 0 out given
  ReleaseTable,     // a: table slot
  Declare,          // a: table source, b/c: component reference, d: id
  Remove,           // a: table source, d: id
  AgentRemove,      // a: agent slot
  AgentRelease,     // a: agent slot
  AgentQuery,       // a: agent slot
  OpenSession,      //
  EndSession,       // a: which open session
  DeclareBatch,     // a: how many, b: null implementations (odd) or not; new components
                    // declared in the current table, which alone holds them
  AskHolder,        // a: which open session, b: interface, c: bit 0 GetTom, bit 1 out given
  Reenter,          // GetComponent on id a whose component's callback, b bit 0: IsNull (else
                    // GetImpl), calls back (bit 1 out given): c % 4: 0 withdraws the cell
                    // through another identifier, 1 withdraws through id d, 2 declares
                    // component d, 3 ends every session
  ReenterLookup,    // a lookup of component b, c bit 2: an identifier constructed into id
                    // a, else DeclareInSession into id a. When b is placed, held by the
                    // host and not declared, its IsEqual with the first placed component
                    // compared calls back as Reenter does (c % 4, d), except that 0
                    // waits for component d, withdraws it and answers 1
  kCount
};

// One operation: a kind and four small arguments, interpreted by kind.
struct Op {
  OpKind kind;
  std::uint8_t a, b, c, d;
};

// The bytes of one operation in a fuzzer's input.
constexpr std::size_t kOpBytes = 5;

// Decodes kOpBytes bytes. The first byte picks the kind through a weight
// table, so generated and fuzzed sequences lean the same way.
Op DecodeOp(const std::uint8_t* bytes);
// A sequence of `length` operations drawn from `seed`.
std::vector<Op> GenerateOps(std::uint64_t seed, std::size_t length);
// The operations that `size` bytes hold (a partial last one is dropped).
std::vector<Op> DecodeOps(const std::uint8_t* data, std::size_t size);
// One line naming the operation and its arguments.
std::string Describe(const Op& op);

}  // namespace kelvane_model
