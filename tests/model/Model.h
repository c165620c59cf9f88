// The reference model: what the library's rules say a host's operations do,
// written with plain vectors, sets and maps. It shares no code with the
// library; it only knows the rules.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Operations.h"

namespace kelvane_model {

// The interfaces operations ask for. XCopy is a copy of X at another address.
enum Iid : int {
  kX, kY, kXCopy, kTomCell, kItfComponent, kTestSecond, kAdapter, kZ, kIUnknown, kInSession,
  kIidCount
};
// The interface asked for by argument `byte`, and the one a glue is made with
// (a glue never carries the library's own marker or IUnknown).
Iid QueryIid(std::uint8_t byte);
Iid GlueIid(std::uint8_t byte);
// The interface KorTom::Acces is asked for: mostly the table's own.
Iid AccessIid(std::uint8_t byte);
// Whether a component's destructor destroys a glue it was given, by the
// glue's interface (-1: none yet). A glue under IID_KorTomCell stands in for
// the cell's agent, so destroying it would change what another destructor's
// withdrawal finds, depending on which destructor the table's hash order runs
// first: such glues are left alone.
bool DestroyedWithOwner(int glueIid);
// The glue value of argument `byte`: a value object, or -1 for null.
int GlueValue(std::uint8_t byte);

// What a component argument designates: an interface pointer of a test
// component, the KorITomComponent interface of a host object, or null.
struct Target {
  enum Kind { kFirst, kSecond, kHost, kNull } kind;
  int slot;
};
Target DecodeTarget(std::uint8_t slot, std::uint8_t kind);
// A table argument: a kept KorTomInSession pointer (0..kTables-1), or -1 for
// one fetched with KorTom::Acces for this operation only.
int DecodeTableSource(std::uint8_t byte);

// Where a test component's implementation object lies: as usual (the
// component itself), placed so that all placed ones hash alike, or none
// (GetImpl(0) null: all hash 0, and GetComponent gives nothing back).
enum Placement : int { kOwnImpl, kPlacedImpl, kNullImpl };
Placement DecodePlacement(std::uint8_t byte);
// The components one DeclareBatch makes, by its argument.
int BatchSize(std::uint8_t count, Placement placement);

// What a component's callback or destructor does when it calls back into
// the library (the arguments of Reenter, ReenterLookup and Give).
enum Callback : int { kWithdrawOwn, kWithdrawId, kDeclareOther, kEndSessions };
enum class Hook { kNone, kGetImpl, kIsNull };

// An expected pointer, named by what it is rather than by its address.
struct Pointer {
  enum Kind {
    kNull,       // null
    kUnchanged,  // the caller's pointer left as it was
    kFirst,      // First() of the test component in slot `index`
    kSecond,     // Second() of it
    kHostObject, // the host object in host slot `index`
    kHostTie,    // its KorITomComponent interface
    kAdapter,    // the adapter extending it
    kValue,      // value object `index`
    kAgent,      // the agent kept in agent slot `index`
    kNewAgent,   // an agent no slot holds
    kTable,      // the table interface kept in table slot `index`, or (index -1) none kept
  } kind;
  int index;
};

// What one operation answered: result code, pointer, other numbers, and the
// trace lines written (line numbers shown as '#').
struct Outcome {
  bool hasResult = false;
  std::int32_t result = 0;
  bool hasPointer = false;
  Pointer pointer{Pointer::kNull, -1};
  std::vector<long> numbers;
  std::vector<std::string> traces;
  // Set when component destructors reported while a table emptied: their
  // order follows the table's hash order, which the model does not know.
  bool unordered = false;
  // Not an answer: the component slot whose callback the host arms for this
  // operation (-1: none), where the model knows what the callback meets.
  int armSlot = -1;
};

class Model {
 public:
  Model();

  // Applies `op` and answers what the library must answer.
  Outcome Apply(const Op& op);
  // Releases everything the host holds, in the harness's order: agents,
  // tables, glues, identifiers, sessions (latest first), host objects, test
  // components.
  Outcome Teardown();

  // The state a harness compares after every operation.
  bool ComponentAlive(int slot) const;
  long ComponentRefs(int slot) const;
  long ComponentAddRefs(int slot) const;
  long ComponentReleases(int slot) const;
  // The AddRef and Release counts each test component had when it was
  // destroyed, by its number in the order of creation.
  const std::map<int, std::pair<long, long>>& FinalCounts() const { return finalCounts_; }
  bool HostAlive(int slot) const;
  long HostRefCount(int slot) const;
  bool IdPresent(int slot) const { return ids_[slot].present; }
  bool IdEmpty(int slot) const { return ids_[slot].cell < 0; }
  bool IdsEqual(int a, int b) const;
  // The test component slot whose cell the identifier designates while the
  // cell holds it, else -1.
  int IdComponentSlot(int slot) const;
  bool GluePresent(int slot) const { return glues_[slot].present; }
  bool GlueUnset(int slot) const;
  bool GlueGlued(int slot) const { return glues_[slot].cell >= 0; }
  int GlueValueOf(int slot) const { return glues_[slot].value; }
  bool AgentPresent(int slot) const { return agentSlots_[slot] >= 0; }
  bool TablePresent(int slot) const { return tableSlots_[slot] >= 0; }
  long ValueRefs(int v) const { return values_[v].refs; }
  long ValueAddRefs(int v) const { return values_[v].addRefs; }
  long ValueRemoveCalls(int v) const { return values_[v].removeCalls; }
  int LiveCells() const;
  int LiveTables() const;
  int LiveAgents() const;
  int SessionCount() const;
  // Test components alive now.
  int LiveComponents() const;

 private:
  // One function per operation (Operations.def); Apply runs the one of its
  // kind.
#define KELVANE_OPERATION(name, weight) void Apply##name(const Op& op, Outcome& outcome);
#include "Operations.def"
#undef KELVANE_OPERATION

  struct Entity {
    bool host = false;
    bool alive = true;
    bool hostRef = true;
    bool dead = false;
    int slot = -1;
    int serial = -1;     // test components: number in the order of creation
    int liveCells = 0;   // undestroyed, unkilled cells holding it
    long refs = 1;       // test components
    long addRefs = 0;
    long releases = 0;
    int adapterGlue = 0;   // hosts: 0 empty, 1 bound, 2 ended
    int adapterCell = -1;  // hosts: the cell the bound glue is on
    Placement placement = kOwnImpl;
  };
  // One glue on a cell's ring: a host's glue (kind 0, glue slot), an agent's
  // (kind 1, agent), an adapter's (kind 2, entity).
  struct GlueRef {
    int kind;
    int index;
    bool operator==(const GlueRef& o) const { return kind == o.kind && index == o.index; }
  };
  struct Cell {
    bool exists = true;
    int entity;
    Target::Kind via;
    int table;
    bool killed = false;
    std::set<int> ids;
    std::vector<GlueRef> glues;  // in the order of gluing
  };
  struct Id {
    bool present = false;
    int cell = -1;
    int owner = -1;       // the entity whose destructor destroys it
    int withdrawer = -1;  // the entity whose destructor withdraws through it
  };
  struct Glue {
    bool present = false;
    int iid = -1;
    int value = -1;
    int cell = -1;
    int owner = -1;
  };
  struct Agent {
    int refs = 1;
    int cell = -1;
  };
  struct Table {
    bool alive = true;
    bool designated = true;
    bool creationRef = true;
    int tieRefs = 0;
    std::map<int, int> cells;  // entity -> declared cell
  };
  struct Session {
    bool open = true;
    bool holder = false;
  };
  struct Value {
    long refs = 0;
    long addRefs = 0;
    long removeCalls = 0;
  };

  // The entity a target designates if it is alive, else -1.
  int EntityOf(const Target& target) const;
  int CurrentTable() const;
  int SessionHolders() const;
  // The declared cell a lookup of `entity` in `table` finds, or -1.
  int DeclaredCellOf(int table, int entity) const;
  // Whether a placed component other than `entity` is declared in `table`.
  bool PlacedDeclared(int table, int entity) const;
  // A temporary identifier (beyond the host's slots), and its end.
  int Scratch();
  void DropScratch(int slot);

  // Building blocks, each following one rule of the library.
  void ReleaseEntity(int entity);
  void Die(int entity);
  void AttachId(int slot, int cell);
  void DetachId(int slot);
  void DestroyId(int slot);
  void DetachGlue(const GlueRef& glue, int cell);
  void DestroyGlue(int slot);
  void MaybeDelete(int cell);
  void KillCell(int cell);
  void ClearTable(int table);
  void ReleaseTie(int table);
  void ReleaseAgent(int agent);
  void EndSession(int session);
  // The session's holder, made when it has none.
  void MakeHolder(int session);
  void EndAllSessions();
  // What a callback of `self` does (kWithdrawOwn: withdraws the cell of
  // identifier `own`, which the caller made); `arg` picks its target.
  void RunCallback(Callback callback, int arg, int self, int own);
  // The destructor's action of the one component that has one.
  void RunDestructorAction(int action, int arg);
  // KorTom::Acces, DeclareInSession of `entity` with a temporary identifier,
  // Release; nothing for -1, for `self` or for the component being looked up.
  void DeclareThroughAccess(int entity, int self);
  // The operation's GetComponent, with a callback of the component's armed.
  void GetBack(int id, bool out, bool nullImpl, Hook hook, Callback callback, int arg,
               Outcome& outcome);
  void DeclareBatch(int count, Placement placement, Outcome& outcome);
  // A new component declared in `table` with a temporary identifier; then
  // only its cell holds it.
  void DeclareNew(int table, Placement placement);
  // KorTom::Acces: its result, and in `table` the table whose interface was
  // handed out with one reference, or -1.
  std::int32_t Access(Iid iid, bool out, int& table, Outcome& outcome);
  // The declared cell of `entity` in `table`, found or made.
  int DeclareCell(int table, int entity, Target::Kind via);
  // DeclareInSession of `entity` (-1: null) through `via` on `table`.
  std::int32_t Declare(int table, int entity, Target::Kind via, int slot, Outcome& outcome);
  std::int32_t Remove(int slot, Outcome& outcome);
  // Declare and Remove: the table from its source, then the call.
  void DeclareOrRemove(const Op& op, Outcome& outcome);
  // What a destructor does to withdraw through identifier `slot`: an access,
  // RemoveFromSession when it answers, and the release.
  void Withdraw(int slot);
  // The cell's query; fills the pointer of `outcome`.
  std::int32_t QueryCell(int cell, Iid iid, bool out, bool keep, Outcome& outcome);
  // A new agent glued to `cell`, with one reference.
  int MakeAgent(int cell);
  // The first glue of `cell` under `iid`, or null.
  const GlueRef* FindGlue(int cell, Iid iid) const;
  // The glue's value as a pointer expectation (null for a null value).
  Pointer GlueValuePointer(const GlueRef& glue) const;
  void HostState(int slot, int to, Outcome& outcome);
  void ResolveHost(int entity);
  int AgentSlotOf(int agent) const;
  int TableSlotOf(int table) const;

  std::vector<Entity> entities_;
  std::vector<Cell> cells_;
  std::vector<Agent> agents_;
  std::vector<Table> tables_;
  std::vector<Session> sessions_;
  std::vector<int> openOrder_;
  int componentSlots_[kComponents];
  int hostSlots_[kHosts];
  std::vector<Id> ids_;  // the host's slots, then temporary ones
  std::vector<int> freeScratch_;
  Glue glues_[kGlues];
  int agentSlots_[kAgents];
  int tableSlots_[kTables];
  Value values_[kValues];
  std::map<int, std::pair<long, long>> finalCounts_;
  int madeComponents_ = 0;
  int heldHost_ = -1;  // kept alive for the whole of a state change
  int emptying_ = -1;  // the table the last holder's end is emptying
  int lookingUp_ = -1; // the component whose armed lookup runs
  // While a lookup or declaration runs callbacks, the releases of the
  // components its kills let go of wait for its end, in order.
  bool puttingOff_ = false;
  std::vector<int> putOff_;
  // Ends the putting off: the releases waiting, and those they bring.
  void ReleasePutOff();
  // The one component whose destructor declares, opens or ends sessions, or
  // releases an agent or a table: -1 or its entity, the action, its argument.
  int actor_ = -1;
  int actorAction_ = 0;
  int actorArg_ = 0;
  Outcome* out_ = nullptr;  // of the operation running, for destructors' traces
};

}  // namespace kelvane_model
