/*
 * Predicts, on plain data, what the library answers to each operation: result, pointer, counts and
 * trace lines. Apply picks a handler by the operation's kind; the handler reduces the operation's
 * bytes to slots and choices and calls the shared rules, which also write traces through out_.
 * Entities, cells, tables, agents and sessions sit in lists that grow and are addressed by index;
 * an ended one is marked, not removed, so indices stay valid, and -1 stands for none. The rules
 * re-enter each other: killing a cell releases its entity, whose death may withdraw, declare or
 * end sessions, so state is updated before each such call. A table gained from Access must be let
 * go by ReleaseTie, and Teardown comes last.
 */
#include "Model.h"

#include <algorithm>

#include "support/TraceLines.h"

namespace kelvane_model {

namespace {

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005u);

// XCopy has the same words as X: it is the same interface.
int ClassOf(int iid) { return iid == kXCopy ? kX : iid; }

// Marks the result as present too, so that the comparison can tell an operation with a result from
// one without.
void SetResult(Outcome& outcome, std::int32_t hr) {
  outcome.hasResult = true;
  outcome.result = hr;
}

}  // namespace

// The modulo maps all 256 byte values to an interface, so no generated operation is rejected for
// its byte.
Iid QueryIid(std::uint8_t byte) { return static_cast<Iid>(byte % kIidCount); }

// Draws only from interfaces that a glue may carry. Byte 8, for example, gives 8 % 6 = 2, which is
// kXCopy.
Iid GlueIid(std::uint8_t byte) {
  static const Iid kGlued[] = {kX, kY, kXCopy, kTomCell, kTestSecond, kAdapter};
  return kGlued[byte % 6];
}

// Three bytes of four ask for kInSession, since Access fails for other interfaces. Byte 5 gives
// kInSession; byte 8 is divisible by 4 and gives QueryIid(2).
Iid AccessIid(std::uint8_t byte) { return byte % 4 == 0 ? QueryIid(byte / 4) : kInSession; }

// One byte of four gives -1, a glue whose value is null; the others give an index below kValues.
int GlueValue(std::uint8_t byte) { return byte % 4 == 3 ? -1 : byte % 4 % kValues; }

// The low three bits of kind choose: three cases of eight give the first interface, two the
// second, two a host and one null. Kind 12 gives 12 % 8 = 4, the second interface. Higher bits are
// free for other uses, as in DeclareOrRemove.
Target DecodeTarget(std::uint8_t slot, std::uint8_t kind) {
  switch (kind % 8) {
    case 0: case 1: case 2: return {Target::kFirst, slot % kComponents};
    case 3: case 4: return {Target::kSecond, slot % kComponents};
    case 5: case 6: return {Target::kHost, slot % kHosts};
    default: return {Target::kNull, -1};
  }
}

// A glue on kTomCell outlives the component it was given to; Die leaves it where it is.
bool DestroyedWithOwner(int glueIid) { return glueIid != kTomCell; }

// Answers a kept-table slot, or -1 for a table fetched just for the one operation.
int DecodeTableSource(std::uint8_t byte) { return byte % 5 < kTables ? byte % 5 : -1; }

// Remainders 0 and 1 both give kOwnImpl, so half of the bytes make a component with its own
// implementation.
Placement DecodePlacement(std::uint8_t byte) {
  return byte % 4 == 2 ? kPlacedImpl : byte % 4 == 3 ? kNullImpl : kOwnImpl;
}

// Enough cells to grow a table of 256 buckets; null implementations share one
// bucket, where every lookup compares each of them, so they come fewer.
int BatchSize(std::uint8_t count, Placement placement) {
  static const int kSizes[] = {8, 40, 136, 264};
  static const int kNullSizes[] = {4, 8, 16, 24};
  return placement == kNullImpl ? kNullSizes[count % 4] : kSizes[count % 4];
}

// Every slot starts at -1, which means empty. The first kIds entries of ids_ are those that
// operations can name; Scratch appends its own behind them.
Model::Model() : ids_(kIds) {
  std::fill(std::begin(componentSlots_), std::end(componentSlots_), -1);
  std::fill(std::begin(hostSlots_), std::end(hostSlots_), -1);
  std::fill(std::begin(agentSlots_), std::end(agentSlots_), -1);
  std::fill(std::begin(tableSlots_), std::end(tableSlots_), -1);
}

// --- The rules ---------------------------------------------------------------

void Model::ReleaseEntity(int e) {
  // While a lookup runs its callback, releases are queued instead of done, so no entity dies in
  // the middle of the search. ReleasePutOff catches up on them.
  if (puttingOff_) {
    putOff_.push_back(e);
    return;
  }
  Entity& entity = entities_[e];
  // A host is not counted here: whether it lives follows from hostRef, liveCells and heldHost_, so
  // the caller must have changed those before.
  if (entity.host) {
    ResolveHost(e);
    return;
  }
  --entity.refs;
  ++entity.releases;
  if (entity.refs == 0) Die(e);
}

// Performs the queued releases in the order they came.
void Model::ReleasePutOff() {
  for (std::size_t i = 0; i < putOff_.size(); ++i) {
    const int e = putOff_[i];
    // The flag is down during the call, because ReleaseEntity would otherwise queue the entity
    // again and the loop would never end.
    puttingOff_ = false;
    ReleaseEntity(e);
    puttingOff_ = true;
  }
  putOff_.clear();
  puttingOff_ = false;
}

// A host object lives for the host's reference and for the interface that
// its cells hold; during a state change the runtime holds it too.
void Model::ResolveHost(int e) {
  // May be called at any time and more than once: the alive test keeps a host from dying twice.
  Entity& entity = entities_[e];
  if (entity.alive && !entity.hostRef && entity.liveCells == 0 && heldHost_ != e) Die(e);
}

// Marks the entity dead and frees its slot before anything else, because the steps after it
// re-enter the model and must not find it by its slot. For a component the order is fixed:
// withdrawals, owned identifiers, owned glues, then the destructor's action.
void Model::Die(int e) {
  Entity& entity = entities_[e];
  entity.alive = false;
  if (entity.host) {
    hostSlots_[entity.slot] = -1;
    // The adapter goes with its object and takes its glue off the cell.
    if (entity.adapterGlue == 1) DetachGlue({2, e}, entity.adapterCell);
    entity.adapterGlue = 0;
    return;
  }
  if (entity.slot >= 0) componentSlots_[entity.slot] = -1;
  // Keyed by serial, not slot, because a slot is used again by later components. The counts are
  // final here, as nothing counts on a dead component any more.
  finalCounts_[entity.serial] = {entity.addRefs, entity.releases};
  // Only the first kIds entries are searched; scratch identifiers are dropped by whoever made
  // them.
  for (int i = 0; i < kIds; ++i)
    if (ids_[i].present && ids_[i].withdrawer == e) Withdraw(i);
  for (int i = 0; i < kIds; ++i)
    if (ids_[i].present && ids_[i].owner == e) DestroyId(i);
  for (int i = 0; i < kGlues; ++i)
    if (glues_[i].present && glues_[i].owner == e && DestroyedWithOwner(glues_[i].iid)) DestroyGlue(i);
  // The actor is cleared before its action runs, so the action happens once even if it leads to
  // further deaths.
  if (actor_ == e) {
    actor_ = -1;
    RunDestructorAction(actorAction_, actorArg_);
  }
}

// Writes both sides of the link, the identifier's cell and the cell's set of identifiers. The slot
// must be empty: a link left on another cell would keep that one from being deleted.
void Model::AttachId(int slot, int cell) {
  ids_[slot].cell = cell;
  cells_[cell].ids.insert(slot);
}

// Does nothing for an empty identifier. The link is gone from both sides before MaybeDelete looks,
// so the last identifier of a killed cell takes the cell with it.
void Model::DetachId(int slot) {
  const int cell = ids_[slot].cell;
  if (cell < 0) return;
  cells_[cell].ids.erase(slot);
  ids_[slot].cell = -1;
  MaybeDelete(cell);
}

// The fresh Id also forgets its owner and withdrawer, so a later identifier in this slot is not
// bound to an old destructor.
void Model::DestroyId(int slot) {
  DetachId(slot);
  ids_[slot] = Id{};
}

// Takes a glue off a cell's ring by kind: 0 for a glue slot, 1 for an agent, 2 for a host's
// adapter. Callers pass a newly built GlueRef; a reference into the ring itself would no longer be
// valid after the erase.
void Model::DetachGlue(const GlueRef& glue, int cell) {
  std::vector<GlueRef>& ring = cells_[cell].glues;
  const auto found = std::find(ring.begin(), ring.end(), glue);
  // A destructor run by a kill may have taken it off already.
  if (found == ring.end()) return;
  ring.erase(found);
  if (glue.kind == 0) glues_[glue.index].cell = -1;
  if (glue.kind == 1) agents_[glue.index].cell = -1;
  // Only the cell is cleared here. The caller sets adapterGlue, to 0 when the host dies and to 2
  // when the glue has merely ended.
  if (glue.kind == 2) entities_[glue.index].adapterCell = -1;
  MaybeDelete(cell);
}

void Model::DestroyGlue(int slot) {
  if (glues_[slot].cell >= 0) DetachGlue({0, slot}, glues_[slot].cell);
  glues_[slot] = Glue{};
}

// A killed cell goes with its last identifier and glue; a declared one stays.
void Model::MaybeDelete(int cell) {
  Cell& c = cells_[cell];
  if (c.exists && c.killed && c.ids.empty() && c.glues.empty()) c.exists = false;
}

// Ends a declaration: the cell leaves its table, so lookups miss it, and the entity loses the
// reference the cell held. The cell itself stays for its identifiers and glues, and callers follow
// up with MaybeDelete or DetachGlue.
void Model::KillCell(int cell) {
  Cell& c = cells_[cell];
  // A second kill must not release the entity again.
  if (c.killed) return;
  c.killed = true;
  tables_[c.table].cells.erase(c.entity);
  --entities_[c.entity].liveCells;
  // Comes last, because it may run a destructor that searches this same table and must find the
  // cell gone.
  ReleaseEntity(c.entity);
}

// Cells declared by destructors while the table empties are killed too.
void Model::ClearTable(int table) {
  const std::size_t traced = out_->traces.size();
  // Starts over from begin() each round: the kill erases the entry, and a destructor may add or
  // erase others.
  while (!tables_[table].cells.empty()) {
    const int cell = tables_[table].cells.begin()->second;
    KillCell(cell);
    MaybeDelete(cell);
  }
  // The model kills cells in its own order, which need not be the library's. With two or more new
  // trace lines their order is therefore not to be compared; with one there is nothing to mix up.
  if (out_->traces.size() > traced + 1) out_->unordered = true;
}

// Removes an identifier's component the way a destructor or callback does, through a table it
// fetches itself. Without a table only the trace line from Access remains. Needs out_, so it can
// run only inside Apply or Teardown.
void Model::Withdraw(int slot) {
  int table = -1;
  Access(kInSession, true, table, *out_);
  if (table < 0) return;
  Remove(slot, *out_);
  ReleaseTie(table);
}

// Gives back one reference from Access. A table lives while it has such references or its creation
// reference: with tieRefs 1 and creationRef set, the count drops to 0 and the table stays.
void Model::ReleaseTie(int table) {
  Table& t = tables_[table];
  if (--t.tieRefs > 0 || t.creationRef) return;
  // The last reference of an emptied table: it is destroyed, killing the
  // cells declared in it since.
  ClearTable(table);
  tables_[table].alive = false;
}

// The last reference takes the agent's glue off its cell, which may delete a killed cell. An agent
// whose cell is gone already just counts down.
void Model::ReleaseAgent(int agent) {
  Agent& a = agents_[agent];
  if (--a.refs == 0 && a.cell >= 0) DetachGlue({1, agent}, a.cell);
}

// The designated table is the one that Access hands out; -1 when there is none.
int Model::CurrentTable() const {
  for (std::size_t t = 0; t < tables_.size(); ++t)
    if (tables_[t].designated) return static_cast<int>(t);
  return -1;
}

// Ended sessions stay in the list but have lost their holder, so they do not count.
int Model::SessionHolders() const {
  int holders = 0;
  for (const Session& s : sessions_) holders += s.holder ? 1 : 0;
  return holders;
}

// The session must still be in openOrder_, since the erase needs an element that was found. Ending
// a session that had no holder, or one that leaves other holders, does not touch the table.
void Model::EndSession(int session) {
  sessions_[session].open = false;
  // Taken out first, so that a destructor running during the emptying cannot end the same session
  // again.
  openOrder_.erase(std::find(openOrder_.begin(), openOrder_.end(), session));
  if (!sessions_[session].holder) return;
  sessions_[session].holder = false;
  if (SessionHolders() > 0) return;
  // The last holder: the table empties while still designated, then drops
  // its creation reference. A holder made and ended again meanwhile (by a
  // component destructor) leaves the emptying alone.
  const int table = CurrentTable();
  if (table < 0 || table == emptying_) return;
  emptying_ = table;
  ClearTable(table);
  emptying_ = -1;
  Table& t = tables_[table];
  t.designated = false;
  t.creationRef = false;
  // References kept from Access hold the emptied table alive; the last ReleaseTie then destroys
  // it.
  if (t.tieRefs == 0) t.alive = false;
  // Holders made during the emptying get a table of their own after it.
  if (SessionHolders() > 0) tables_.push_back(Table{});
}

void Model::MakeHolder(int session) {
  if (sessions_[session].holder) return;
  // Read before this session counts, as afterwards the number of holders is at least 1.
  const bool first = SessionHolders() == 0;
  sessions_[session].holder = true;
  // The first live holder makes the table, unless the last one's end is
  // still emptying the old one.
  if (first && CurrentTable() < 0) tables_.push_back(Table{});
}

// Ends the newest session first and looks at the list anew each time, because a destructor run by
// one end may open or end other sessions.
void Model::EndAllSessions() {
  while (!openOrder_.empty()) EndSession(openOrder_.back());
}

// Answers live declarations only, since KillCell takes the entry out of the map.
int Model::DeclaredCellOf(int table, int entity) const {
  const auto found = tables_[table].cells.find(entity);
  return found != tables_[table].cells.end() ? found->second : -1;
}

// Tells whether the search for `entity` meets another placed component, and so whether a callback
// on comparison would run at all.
bool Model::PlacedDeclared(int table, int entity) const {
  for (const auto& entry : tables_[table].cells)
    if (entry.first != entity && entities_[entry.first].placement == kPlacedImpl) return true;
  return false;
}

// Gives a temporary identifier at an index of kIds or above, which no operation can name because
// operations reduce theirs by kIds. Used slots are taken again first. Each one must go back
// through DropScratch.
int Model::Scratch() {
  int slot = static_cast<int>(ids_.size());
  if (!freeScratch_.empty()) {
    slot = freeScratch_.back();
    freeScratch_.pop_back();
  } else {
    ids_.push_back(Id{});
  }
  ids_[slot].present = true;
  return slot;
}

// Detaches before the slot is offered again, so the next user finds it empty.
void Model::DropScratch(int slot) {
  DestroyId(slot);
  freeScratch_.push_back(slot);
}

// Declares a component from within a callback. It skips the component that is calling and the one
// being searched for: declaring the latter would spoil the assumption that the search finds no
// cell for it.
void Model::DeclareThroughAccess(int entity, int self) {
  if (entity < 0 || entity == self || entity == lookingUp_) return;
  int table = -1;
  Access(kInSession, true, table, *out_);
  if (table < 0) return;
  const int slot = Scratch();
  Declare(table, entity, Target::kFirst, slot, *out_);
  // Should this end the table, the scratch identifier still holds the killed cell, which then goes
  // with DropScratch.
  ReleaseTie(table);
  DropScratch(slot);
}

// `own` is a scratch identifier that the caller made, used by kWithdrawOwn alone and -1 otherwise.
// `arg` is reduced to a slot here, so it may be any non-negative value.
void Model::RunCallback(Callback callback, int arg, int self, int own) {
  switch (callback) {
    case kWithdrawOwn: Withdraw(own); break;
    case kWithdrawId:
      if (ids_[arg % kIds].present) Withdraw(arg % kIds);
      break;
    case kDeclareOther: DeclareThroughAccess(componentSlots_[arg % kComponents], self); break;
    case kEndSessions: EndAllSessions(); break;
  }
}

// Covers actions 3 to 8 of ApplyGive; the lower ones are stored on identifiers and glues and
// carried out by Die. Action 4 leaves a session with a holder open, while 5 ends it at once, which
// may empty a table.
void Model::RunDestructorAction(int action, int arg) {
  switch (action) {
    case 3: {
      // A new component: one that the table holds already would make the
      // outcome depend on whether its cell was killed before this destructor
      // ran, when the table empties.
      int table = -1;
      Access(kInSession, true, table, *out_);
      if (table < 0) break;
      DeclareNew(table, kOwnImpl);
      ReleaseTie(table);
      break;
    }
    case 4:
    case 5: {
      sessions_.push_back(Session{});
      const int session = static_cast<int>(sessions_.size()) - 1;
      openOrder_.push_back(session);
      MakeHolder(session);
      if (action == 5) EndSession(session);
      break;
    }
    case 6:
      if (!openOrder_.empty()) EndSession(openOrder_.back());
      break;
    case 7: {
      const int agent = agentSlots_[arg % kAgents];
      agentSlots_[arg % kAgents] = -1;
      if (agent >= 0) ReleaseAgent(agent);
      break;
    }
    case 8: {
      const int table = tableSlots_[arg % kTables];
      // Emptied before the release, which may destroy the table and run further destructors: the
      // slot must not name it meanwhile.
      tableSlots_[arg % kTables] = -1;
      if (table >= 0) ReleaseTie(table);
      break;
    }
    default: break;
  }
}

// Fetches the current table. On success `table` carries a new reference that the caller must pass
// to ReleaseTie or keep in a slot; on failure it is -1. Only kInSession with an out pointer is
// answered, yet a failing request can still make a holder and a table.
std::int32_t Model::Access(Iid iid, bool out, int& table, Outcome& outcome) {
  table = -1;
  const bool answered = iid == kInSession && out;
  // Both must be missing. While the end of the last holder empties the table there is no holder,
  // but the table is still designated and still answers.
  if (SessionHolders() == 0 && CurrentTable() < 0) {
    if (openOrder_.empty()) {
      outcome.traces.push_back(
          kelvane_test::Debug("NULL KorSession::GetPtrSession", "KorTomSession"));
      return kFail;
    }
    // Asking the current session for its holder makes the holder, which
    // makes the table.
    MakeHolder(openOrder_.back());
    if (!answered) {
      outcome.traces.push_back(kelvane_test::Debug("Failed GetTom", "KorTomSession"));
      return kFail;
    }
  }
  const int current = CurrentTable();
  if (current < 0) {
    outcome.traces.push_back(kelvane_test::Debug("Failed GetTom", "KorTomSession"));
    return kFail;
  }
  // With a table at hand, a wrong interface or a null out fails without a trace line.
  if (!answered) return kFail;
  ++tables_[current].tieRefs;
  table = current;
  return kOk;
}

// Declaring twice gives the same cell, which keeps the `via` of the first declaration. Only a new
// cell takes a reference on the component; for a host it just raises liveCells.
int Model::DeclareCell(int table, int entity, Target::Kind via) {
  const int found = DeclaredCellOf(table, entity);
  if (found >= 0) return found;
  Cell cell;
  cell.entity = entity;
  cell.via = via;
  cell.table = table;
  cells_.push_back(cell);
  const int index = static_cast<int>(cells_.size()) - 1;
  tables_[table].cells[entity] = index;
  Entity& e = entities_[entity];
  ++e.liveCells;
  if (!e.host) {
    ++e.refs;
    ++e.addRefs;
  }
  return index;
}

// A null component fails before the identifier is touched, so that one keeps its old cell.
std::int32_t Model::Declare(int table, int entity, Target::Kind via, int slot, Outcome& outcome) {
  if (entity < 0) {
    outcome.traces.push_back(kelvane_test::Debug("NULL Register ComponentId", "Kelvane"));
    return kFail;
  }
  // Detached first, because AttachId needs an empty slot. If the old cell is the one found again,
  // it survives: it is in the table, so it is not killed.
  DetachId(slot);
  AttachId(slot, DeclareCell(table, entity, via));
  return kOk;
}

// Answers the first match in ring order, so an earlier glue hides a later one of the same
// interface. A glue on kX also answers kXCopy. The pointer is good only until the ring changes.
const Model::GlueRef* Model::FindGlue(int cell, Iid iid) const {
  for (const GlueRef& glue : cells_[cell].glues) {
    const int glued = glue.kind == 0 ? glues_[glue.index].iid : glue.kind == 1 ? kTomCell : kAdapter;
    if (ClassOf(glued) == ClassOf(iid)) return &glue;
  }
  return nullptr;
}

// Turns a ring entry into what a query would hand out. An agent that no slot keeps is answered
// with index -1.
Pointer Model::GlueValuePointer(const GlueRef& glue) const {
  if (glue.kind == 0) {
    const int value = glues_[glue.index].value;
    return value < 0 ? Pointer{Pointer::kNull, -1} : Pointer{Pointer::kValue, value};
  }
  if (glue.kind == 1) return {Pointer::kAgent, AgentSlotOf(glue.index)};
  return {Pointer::kAdapter, entities_[glue.index].slot};
}

// One agent may be kept in several slots, since each query can hand it out again; the lowest slot
// is answered.
int Model::AgentSlotOf(int agent) const {
  for (int i = 0; i < kAgents; ++i)
    if (agentSlots_[i] == agent) return i;
  return -1;
}

int Model::TableSlotOf(int table) const {
  for (int i = 0; i < kTables; ++i)
    if (tableSlots_[i] == table) return i;
  return -1;
}

// The new agent starts with one reference, which belongs to the caller, and is glued to the cell
// at once, so later queries find it.
int Model::MakeAgent(int cell) {
  agents_.push_back(Agent{1, cell});
  const int agent = static_cast<int>(agents_.size()) - 1;
  cells_[cell].glues.push_back({1, agent});
  return agent;
}

// Asks in order: the cell's glues, then an agent for kTomCell, then the component itself. A killed
// cell thus still answers its glues and agents. `out` false stands for a null out pointer, `keep`
// for a host that wants to hold an agent it gets.
std::int32_t Model::QueryCell(int cell, Iid iid, bool out, bool keep, Outcome& outcome) {
  // Answers an agent: kept in a free agent slot when asked to, else released.
  auto handOutAgent = [&](int agent) {
    for (int i = 0; keep && i < kAgents; ++i) {
      if (agentSlots_[i] < 0) {
        agentSlots_[i] = agent;
        return;
      }
    }
    ReleaseAgent(agent);
  };
  if (out) outcome.hasPointer = true;

  if (const GlueRef* glue = FindGlue(cell, iid)) {
    const Pointer value = GlueValuePointer(*glue);
    // A glue with a null value does not end the query: it goes on as if the glue were not there.
    if (value.kind != Pointer::kNull) {
      if (!out) return kOk;
      outcome.pointer = value;
      if (value.kind == Pointer::kValue) ++values_[value.index].addRefs;
      if (glue->kind == 1) {
        // The reference handed out. handOutAgent either leaves it with a slot or gives it back.
        ++agents_[glue->index].refs;
        handOutAgent(glue->index);
      }
      return kOk;
    }
  }
  if (iid == kTomCell) {
    // With a null out the query succeeds without making an agent.
    if (!out) return kOk;
    outcome.pointer = {Pointer::kNewAgent, -1};
    handOutAgent(MakeAgent(cell));
    return kOk;
  }
  const Cell& c = cells_[cell];
  if (c.killed) {
    outcome.pointer = {Pointer::kUnchanged, -1};
    return kFail;
  }
  Entity& entity = entities_[c.entity];
  Pointer answer{Pointer::kNull, -1};
  if (!entity.host && iid == kItfComponent) answer = {Pointer::kFirst, entity.slot};
  if (!entity.host && iid == kTestSecond) answer = {Pointer::kSecond, entity.slot};
  if (entity.host && iid == kItfComponent) answer = {Pointer::kHostTie, entity.slot};
  if (entity.host && iid == kIUnknown) answer = {Pointer::kHostObject, entity.slot};
  outcome.pointer = answer;
  if (answer.kind == Pointer::kNull) return kFail;
  // Handed out (or, for a null out, probed) and released again.
  if (!entity.host) {
    ++entity.addRefs;
    ++entity.releases;
  }
  return kOk;
}

// Removes the component behind an identifier through the agent that the cell answers. The
// identifier stays attached to the killed cell, so the cell exists until the identifier lets go.
std::int32_t Model::Remove(int slot, Outcome& outcome) {
  const int cell = ids_[slot].cell;
  if (cell < 0) {
    outcome.traces.push_back(kelvane_test::Debug("NULL QueryInterface", "Kelvane"));
    return kFail;
  }
  // The agent the identifier answers: a glue's value, or a new agent.
  int agent = -1;
  int value = -1;
  const GlueRef* glue = FindGlue(cell, kTomCell);
  const Pointer glued = glue != nullptr ? GlueValuePointer(*glue) : Pointer{Pointer::kNull, -1};
  if (glued.kind == Pointer::kAgent) {
    agent = glue->index;
    // Keeps the agent alive through the kill below, whose destructors may release the reference a
    // slot held.
    ++agents_[agent].refs;
  } else if (glued.kind == Pointer::kValue) {
    value = glued.index;
    ++values_[value].addRefs;
    // A glued value takes the call in place of an agent, so the cell is not killed and the
    // component stays declared.
    ++values_[value].removeCalls;
  } else {
    agent = MakeAgent(cell);
  }
  if (agent >= 0) {
    const int agentCell = agents_[agent].cell;
    if (agentCell >= 0) {
      KillCell(agentCell);
      DetachGlue({1, agent}, agentCell);
    }
    ReleaseAgent(agent);
  }
  return kOk;
}

// State 0 declares the host and binds its adapter, state 2 kills the bound cell, and state 1
// changes nothing. adapterGlue is 0 when never bound, 1 when bound and 2 when ended. The slot must
// hold a live host.
void Model::HostState(int slot, int to, Outcome& outcome) {
  const int e = hostSlots_[slot];
  // Holds the host for the whole change: the kill in state 2 may take its last cell, and the
  // adapter's fields are still needed after it.
  heldHost_ = e;
  if (to == 0) {
    int cell = -1;
    const int current = CurrentTable();
    if (current >= 0) {
      cell = DeclaredCellOf(current, e);
      if (cell < 0) outcome.traces.push_back(kelvane_test::Failed(" ! DeclaredInSession", "KorTomComponentId"));
    }
    if (cell < 0) {
      int table = -1;
      // This may make the holder and the table as well, so a host can be declared when only an
      // open session exists.
      Access(kInSession, true, table, outcome);
      if (table >= 0) {
        cell = DeclareCell(table, e, Target::kHost);
        ReleaseTie(table);
      }
    }
    Entity& entity = entities_[e];
    if (cell >= 0 && entity.adapterCell != cell && entity.adapterGlue == 1) {
      // A glue left on the cell of an earlier declaration comes off first.
      DetachGlue({2, e}, entity.adapterCell);
      entity.adapterGlue = 2;
    }
    // Empty or ended, the glue binds to the declared cell when no adapter's
    // glue is on it yet.
    if (cell >= 0 && entity.adapterGlue != 1 && FindGlue(cell, kAdapter) == nullptr) {
      // The adapter binds itself to the cell the current table gives.
      const int table = CurrentTable();
      int bound = -1;
      if (table >= 0) {
        bound = DeclaredCellOf(table, e);
        if (bound < 0) outcome.traces.push_back(kelvane_test::Failed(" ! DeclaredInSession", "KorTomComponentId"));
      }
      entity.adapterGlue = bound >= 0 ? 1 : 2;
      entity.adapterCell = bound;
      if (bound >= 0) cells_[bound].glues.push_back({2, e});
    }
  }
  if (to == 2 && entities_[e].adapterGlue == 1) {
    // Copied, because DetachGlue clears adapterCell.
    const int cell = entities_[e].adapterCell;
    KillCell(cell);
    DetachGlue({2, e}, cell);
    entities_[e].adapterGlue = 2;
  }
  heldHost_ = -1;
  // With the hold gone, a host that neither the host reference nor a cell keeps dies now.
  ResolveHost(e);
  outcome.hasResult = true;
  outcome.result = kOk;
}

// Gets the component back from an identifier. Failure is set first and every early return keeps
// it. The cell's state is read again after each callback, because a callback may have killed it.
void Model::GetBack(int id, bool out, bool nullImpl, Hook hook, Callback callback, int arg,
                    Outcome& outcome) {
  outcome.hasPointer = out;
  outcome.hasResult = true;
  outcome.result = kFail;
  const int cell = ids_[id].cell;
  if (cell < 0 || cells_[cell].killed) return;
  const int e = cells_[cell].entity;
  const bool host = entities_[e].host;
  // Armed only on a test component that the host holds, so that the callback
  // cannot end it while it runs, and through an identifier that no destructor
  // destroys (the callback would delete the cell under its own call).
  const bool armed = hook != Hook::kNone && !host && entities_[e].hostRef && entities_[e].slot >= 0 &&
                     ids_[id].owner < 0;
  auto callBack = [&] {
    outcome.armSlot = entities_[e].slot;
    const int own = callback == kWithdrawOwn ? Scratch() : -1;
    // The extra identifier names the same cell, so withdrawing it kills the very declaration being
    // read.
    if (own >= 0) AttachId(own, cell);
    RunCallback(callback, arg, e, own);
    if (own >= 0) DropScratch(own);
  };
  // Whatever the callback did, a cell it killed gives nothing back.
  if (armed && hook == Hook::kGetImpl) callBack();
  if (cells_[cell].killed) return;
  if (!host && (nullImpl || entities_[e].placement == kNullImpl)) return;
  if (armed && hook == Hook::kIsNull) {
    callBack();
    if (cells_[cell].killed) return;
  }
  // A component marked dead is noticed only here: its cell is killed and nothing is given back.
  if (entities_[e].dead) {
    KillCell(cell);
    MaybeDelete(cell);
    return;
  }
  outcome.result = kOk;
  if (!out) return;
  // The answer follows the first declaration. A component declared by its second interface and
  // then by its first still comes back as kSecond, because DeclareCell keeps the old cell.
  const Target::Kind via = cells_[cell].via;
  const Pointer::Kind kind = via == Target::kFirst    ? Pointer::kFirst
                             : via == Target::kSecond ? Pointer::kSecond
                                                      : Pointer::kHostTie;
  outcome.pointer = {kind, entities_[e].slot};
  if (!host) {
    // Handed out and released again by the host, so both counts rise and refs stays as it was.
    ++entities_[e].addRefs;
    ++entities_[e].releases;
  }
}

// Models a search of the table during which a comparison calls back into the library. Bit 4 of c
// chooses constructing an identifier over declaring, and the low two bits choose the callback: c =
// 6 constructs with callback 2.
void Model::ApplyReenterLookup(const Op& op, Outcome& outcome) {
  const int s = componentSlots_[op.b % kComponents];
  if (s < 0) return;
  const int id = op.a % kIds;
  const bool construct = (op.c & 4) != 0;
  const Callback callback = static_cast<Callback>(op.c % 4);
  int table = -1;
  if (construct) {
    // The identifier exists once its constructor is done.
    if (ids_[id].present) return;
    // Constructing only looks at the current table and takes no reference, so that path returns
    // without a ReleaseTie, unlike declaring.
    table = CurrentTable();
    if (table < 0) {
      ids_[id].present = true;
      return;
    }
  } else {
    ids_[id].present = true;
    const std::int32_t hr = Access(kInSession, true, table, outcome);
    if (table < 0) {
      outcome.hasResult = true;
      outcome.result = hr;
      return;
    }
    DetachId(id);
  }
  // The callback is armed where the walk is known to meet a placed component
  // (they all share one bucket) and to find no cell of the searched one: it
  // is placed, not declared, and its host holds it. It runs at the first
  // placed component compared, or for kWithdrawOwn at component d.
  // (An identifier that a destructor destroys is not passed to the lookup.)
  bool fires = entities_[s].placement == kPlacedImpl && entities_[s].hostRef &&
               DeclaredCellOf(table, s) < 0 && (construct || ids_[id].owner < 0);
  int compared = -1;
  if (fires && callback == kWithdrawOwn) {
    const int t = componentSlots_[op.d % kComponents];
    if (t >= 0 && t != s && entities_[t].placement == kPlacedImpl) compared = DeclaredCellOf(table, t);
    fires = compared >= 0;
  } else if (fires) {
    fires = PlacedDeclared(table, s);
  }
  int found = -1;
  // A declaration whose search finds the table let go meanwhile makes no
  // cell: it fails, with the identifier empty.
  const bool ownedBefore = tables_[table].creationRef;
  if (fires) {
    outcome.armSlot = op.b % kComponents;
    // From here DeclareThroughAccess refuses the searched component and releases are queued, until
    // the search is over.
    lookingUp_ = s;
    puttingOff_ = true;
    int own = -1;
    if (callback == kWithdrawOwn) {
      // An identifier made from the compared component.
      own = Scratch();
      const int current = CurrentTable();
      const int c = current >= 0 ? DeclaredCellOf(current, cells_[compared].entity) : -1;
      if (c >= 0)
        AttachId(own, c);
      else if (current >= 0)
        outcome.traces.push_back(kelvane_test::Failed(" ! DeclaredInSession", "KorTomComponentId"));
    }
    RunCallback(callback, op.d, s, own);
    if (own >= 0) DropScratch(own);
    lookingUp_ = -1;
    // It answered 1 for the compared cell: a match only if that still lives.
    if (callback == kWithdrawOwn && !cells_[compared].killed) found = compared;
  } else {
    found = DeclaredCellOf(table, s);
  }
  if (construct) {
    ids_[id].present = true;
    if (found >= 0) AttachId(id, found);
    // The lookup's scope ends before the constructor reports a component
    // not declared: what it put off goes first.
    if (fires) ReleasePutOff();
    if (found < 0)
      outcome.traces.push_back(kelvane_test::Failed(" ! DeclaredInSession", "KorTomComponentId"));
    return;
  }
  outcome.hasResult = true;
  if (fires && ownedBefore && !tables_[table].creationRef) {
    outcome.result = kFail;
    ReleasePutOff();
    ReleaseTie(table);
    return;
  }
  // The identifier gets its cell before the queued releases run, and the reference on the table
  // goes last, because both can set off destructors.
  AttachId(id, found >= 0 ? found : DeclareCell(table, s, Target::kFirst));
  if (fires) ReleasePutOff();
  outcome.result = kOk;
  ReleaseTie(table);
}

void Model::DeclareBatch(int count, Placement placement, Outcome& outcome) {
  int table = -1;
  const std::int32_t hr = Access(kInSession, true, table, outcome);
  outcome.hasResult = true;
  outcome.result = hr;
  if (table < 0) return;
  // The reference from Access is held over the whole batch. A count of 6 gives 6 % 4 = 2: 136
  // components with their own implementation, or 16 with a null one.
  for (int i = BatchSize(static_cast<std::uint8_t>(count), placement); i > 0; --i)
    DeclareNew(table, placement);
  ReleaseTie(table);
}

// Makes a component that the table alone holds: it is declared through a scratch identifier, then
// the host's reference goes. It gets no slot, so operations cannot name it, but it has a serial
// and its final counts are recorded.
void Model::DeclareNew(int table, Placement placement) {
  Entity entity;
  entity.serial = madeComponents_++;
  entity.placement = placement;
  entities_.push_back(entity);
  const int e = static_cast<int>(entities_.size()) - 1;
  const int slot = Scratch();
  Declare(table, e, Target::kFirst, slot, *out_);
  DropScratch(slot);
  entities_[e].hostRef = false;
  ReleaseEntity(e);
}

// Gives -1 both for a null target and for an empty slot. Callers that treat the two differently
// look at target.kind.
int Model::EntityOf(const Target& target) const {
  switch (target.kind) {
    case Target::kFirst:
    case Target::kSecond: return componentSlots_[target.slot];
    case Target::kHost: return hostSlots_[target.slot];
    case Target::kNull: break;
  }
  return -1;
}

// --- Operations --------------------------------------------------------------

Outcome Model::Apply(const Op& op) {
  using Apply = void (Model::*)(const Op&, Outcome&);
  // Indexed by the numeric value of op.kind, so Operations.def must list the operations in that
  // order, and each needs an Apply member.
  static constexpr Apply kApply[] = {
#define KELVANE_OPERATION(name, weight) &Model::Apply##name,
#include "Operations.def"
#undef KELVANE_OPERATION
  };
  Outcome outcome;
  // Lets rules deep in a chain of destructors add trace lines to this operation's outcome. It is
  // valid only during the call.
  out_ = &outcome;
  (this->*kApply[static_cast<int>(op.kind)])(op, outcome);
  out_ = nullptr;
  return outcome;
}

void Model::ApplyNewComponent(const Op& op, Outcome&) {
  const int slot = op.a % kComponents;
  // An occupied slot makes the operation do nothing.
  if (componentSlots_[slot] >= 0) return;
  Entity entity;
  entity.slot = slot;
  entity.serial = madeComponents_++;
  entity.placement = DecodePlacement(op.b);
  entities_.push_back(entity);
  componentSlots_[slot] = static_cast<int>(entities_.size()) - 1;
}

// Gives up the host's own reference, once. The component stays in its slot while a cell holds it,
// and can still be declared or looked up there.
void Model::ApplyDropComponent(const Op& op, Outcome&) {
  const int e = componentSlots_[op.a % kComponents];
  if (e < 0 || !entities_[e].hostRef) return;
  entities_[e].hostRef = false;
  ReleaseEntity(e);
}

// Only sets a mark, which the next GetBack acts on. An odd b chooses a host, an even one a
// component.
void Model::ApplyMakeDead(const Op& op, Outcome&) {
  const int e = op.b % 2 != 0 ? hostSlots_[op.a % kHosts] : componentSlots_[op.a % kComponents];
  if (e >= 0) entities_[e].dead = true;
}

// Hosts take no serial, so they leave no final counts.
void Model::ApplyNewHost(const Op& op, Outcome&) {
  const int slot = op.a % kHosts;
  if (hostSlots_[slot] >= 0) return;
  Entity entity;
  entity.host = true;
  entity.slot = slot;
  entities_.push_back(entity);
  hostSlots_[slot] = static_cast<int>(entities_.size()) - 1;
}

void Model::ApplyDropHost(const Op& op, Outcome&) {
  const int e = hostSlots_[op.a % kHosts];
  if (e < 0 || !entities_[e].hostRef) return;
  entities_[e].hostRef = false;
  ResolveHost(e);
}

void Model::ApplyHostState(const Op& op, Outcome& outcome) {
  if (hostSlots_[op.a % kHosts] >= 0) HostState(op.a % kHosts, op.b % 3, outcome);
}

void Model::ApplyNewId(const Op& op, Outcome&) {
  const int id = op.a % kIds;
  if (!ids_[id].present) ids_[id].present = true;
}

void Model::ApplyCopyId(const Op& op, Outcome&) {
  const int id = op.a % kIds;
  const int from = op.b % kIds;
  // Since one must be absent and the other present, an identifier is never copied from itself.
  if (ids_[id].present || !ids_[from].present) return;
  ids_[id].present = true;
  if (ids_[from].cell >= 0) AttachId(id, ids_[from].cell);
}

void Model::ApplyAssignId(const Op& op, Outcome&) {
  const int id = op.a % kIds;
  const int from = op.b % kIds;
  // Equal cells, two empty identifiers and self-assignment included, change nothing. Detaching
  // first would otherwise delete a killed cell that this identifier alone holds.
  if (!ids_[id].present || !ids_[from].present || ids_[id].cell == ids_[from].cell) return;
  const int cell = ids_[from].cell;
  DetachId(id);
  if (cell >= 0) AttachId(id, cell);
}

void Model::ApplyDestroyId(const Op& op, Outcome&) {
  const int id = op.a % kIds;
  if (ids_[id].present) DestroyId(id);
}

// Looks the component up without declaring it. A null target makes an empty identifier silently,
// an empty slot does nothing, and a component missing from the current table leaves a trace line.
void Model::ApplyIdFromComponent(const Op& op, Outcome& outcome) {
  const int id = op.a % kIds;
  const Target target = DecodeTarget(op.b, op.c);
  const int e = EntityOf(target);
  if (ids_[id].present || (target.kind != Target::kNull && e < 0)) return;
  ids_[id].present = true;
  const int table = CurrentTable();
  if (table < 0 || e < 0) return;
  const int found = DeclaredCellOf(table, e);
  if (found >= 0)
    AttachId(id, found);
  else
    outcome.traces.push_back(kelvane_test::Failed(" ! DeclaredInSession", "KorTomComponentId"));
}

// The first two numbers are the answers for equal and unequal. Two empty identifiers count as
// unequal and give 0 and 1.
void Model::ApplyCompareIds(const Op& op, Outcome& outcome) {
  const int id = op.a % kIds;
  const int other = op.b % kIds;
  if (!ids_[id].present || !ids_[other].present) return;
  const long equal = IdsEqual(id, other) ? 1 : 0;
  outcome.numbers = {equal, 1 - equal, IdEmpty(id) ? 1 : 0, IdEmpty(other) ? 1 : 0};
}

void Model::ApplyGetComponent(const Op& op, Outcome& outcome) {
  const int id = op.a % kIds;
  if (ids_[id].present) GetBack(id, op.c & 1, op.c & 2, Hook::kNone, kWithdrawOwn, 0, outcome);
}

// Bit 1 of b chooses the hook that calls back and bit 2 whether there is an out pointer.
void Model::ApplyReenter(const Op& op, Outcome& outcome) {
  const int id = op.a % kIds;
  if (ids_[id].present)
    GetBack(id, op.b & 2, false, op.b & 1 ? Hook::kIsNull : Hook::kGetImpl,
            static_cast<Callback>(op.c % 4), op.d, outcome);
}

void Model::ApplyDeclareBatch(const Op& op, Outcome& outcome) {
  DeclareBatch(op.a, op.b % 2 != 0 ? kNullImpl : kOwnImpl, outcome);
}

void Model::ApplyAskHolder(const Op& op, Outcome& outcome) {
  if (openOrder_.empty()) return;
  // Chosen among the sessions open now; the check for an empty list also keeps the modulo from
  // dividing by zero.
  MakeHolder(openOrder_[op.a % openOrder_.size()]);
  if ((op.c & 1) == 0) return;
  // GetTom: the designated table's query, or the report.
  const bool out = op.c & 2;
  outcome.hasPointer = out;
  const int current = CurrentTable();
  if (current < 0) {
    outcome.traces.push_back(kelvane_test::Debug("Failed GetTom", "KorTomSession"));
    SetResult(outcome, kFail);
    return;
  }
  if (AccessIid(op.b) != kInSession || !out) {
    SetResult(outcome, kFail);
    return;
  }
  SetResult(outcome, kOk);
  outcome.pointer = {Pointer::kTable, TableSlotOf(current)};
  // Handed out and released at once, so the count ends where it began.
  ++tables_[current].tieRefs;
  ReleaseTie(current);
}

// An empty identifier fails without touching the out pointer. Bit 1 of c asks for an out pointer,
// bit 2 for keeping an agent.
void Model::ApplyQueryId(const Op& op, Outcome& outcome) {
  const int id = op.a % kIds;
  if (!ids_[id].present) return;
  const bool out = op.c & 1;
  if (ids_[id].cell < 0) {
    outcome.hasPointer = out;
    outcome.pointer = {Pointer::kUnchanged, -1};
    SetResult(outcome, kFail);
    return;
  }
  SetResult(outcome, QueryCell(ids_[id].cell, QueryIid(op.b), out, (op.c & 2) != 0, outcome));
}

void Model::ApplyGive(const Op& op, Outcome&) {
  const int id = op.a % kIds;
  const int glue = op.a % kGlues;
  const int e = componentSlots_[op.b % kComponents];
  if (e < 0) return;
  // An identifier is given to one destructor for one purpose: which of
  // two destructors runs first is the table's hash order when it empties.
  // For the same reason one destructor at a time acts on sessions, tables
  // and agents, and none withdraws meanwhile.
  const int action = op.c % 9;
  // The cell is kept, while the owner replaces any withdrawer; the next-but-one case does the
  // reverse.
  if (action == 0 && ids_[id].present) ids_[id] = {true, ids_[id].cell, e, -1};
  if (action == 1 && glues_[glue].present) glues_[glue].owner = e;
  if (action == 2 && ids_[id].present && actor_ < 0) ids_[id] = {true, ids_[id].cell, -1, e};
  if (action >= 3) {
    actor_ = e;
    actorAction_ = action;
    actorArg_ = op.a;
    // A new actor ends all planned withdrawals, and while there is one the case for action 2 adds
    // none.
    for (Id& i : ids_) i.withdrawer = -1;
  }
}

// Binds a glue to the cell of an identifier. The glue exists afterwards even if that fails, but
// then keeps its earlier interface, value and cell.
void Model::ApplyGlueInit(const Op& op, Outcome& outcome) {
  const int glue = op.a % kGlues;
  const int from = op.b % kIds;
  glues_[glue].present = true;
  const int cell = ids_[from].present ? ids_[from].cell : -1;
  if (cell < 0) {
    SetResult(outcome, kFail);
    return;
  }
  Glue& g = glues_[glue];
  g.iid = GlueIid(op.c);
  g.value = GlueValue(op.d);
  // On the same cell the glue keeps its place in the ring; on another it goes to the end, behind
  // glues that FindGlue would answer first.
  if (g.cell != cell) {
    if (g.cell >= 0) DetachGlue({0, glue}, g.cell);
    cells_[cell].glues.push_back({0, glue});
    glues_[glue].cell = cell;
  }
  SetResult(outcome, kOk);
}

// Unlike ApplyGlueDestroy, this leaves the glue present with its interface and value, which
// ApplyGlueRead still reports.
void Model::ApplyGlueKill(const Op& op, Outcome&) {
  const int glue = op.a % kGlues;
  if (glues_[glue].present && glues_[glue].cell >= 0) DetachGlue({0, glue}, glues_[glue].cell);
}

void Model::ApplyGlueDestroy(const Op& op, Outcome&) {
  const int glue = op.a % kGlues;
  if (glues_[glue].present) DestroyGlue(glue);
}

void Model::ApplyGlueRead(const Op& op, Outcome& outcome) {
  const int glue = op.a % kGlues;
  if (!glues_[glue].present) return;
  outcome.numbers = {GlueUnset(glue) ? 1 : 0};
  SetResult(outcome, GlueGlued(glue) ? kOk : kFail);
  outcome.hasPointer = true;
  const int value = glues_[glue].value;
  outcome.pointer = value < 0 ? Pointer{Pointer::kNull, -1} : Pointer{Pointer::kValue, value};
}

// Makes the identifier if it is absent. A glue without a cell empties it, and that is a success
// too.
void Model::ApplyGlueToId(const Op& op, Outcome& outcome) {
  const int glue = op.a % kGlues;
  const int to = op.b % kIds;
  if (!glues_[glue].present) return;
  ids_[to].present = true;
  const int cell = glues_[glue].cell;
  if (ids_[to].cell != cell) {
    DetachId(to);
    if (cell >= 0) AttachId(to, cell);
  }
  SetResult(outcome, kOk);
}

// Looks at glues alone. A matching glue with a null value succeeds with a null pointer, where
// QueryCell would pass it over. No reference is counted.
void Model::ApplyGlueSearch(const Op& op, Outcome& outcome) {
  const int id = op.a % kIds;
  outcome.hasPointer = true;
  const int cell = ids_[id].present ? ids_[id].cell : -1;
  if (cell < 0) {
    outcome.pointer = {Pointer::kUnchanged, -1};
    SetResult(outcome, kFail);
    return;
  }
  const GlueRef* found = FindGlue(cell, QueryIid(op.b));
  outcome.pointer = found != nullptr ? GlueValuePointer(*found) : Pointer{Pointer::kNull, -1};
  SetResult(outcome, found != nullptr ? kOk : kFail);
}

void Model::ApplyAccess(const Op& op, Outcome& outcome) {
  const int slot = op.a % kTables;
  const bool out = op.c & 1;
  int table = -1;
  SetResult(outcome, Access(AccessIid(op.b), out, table, outcome));
  outcome.hasPointer = out;
  if (table < 0) return;
  // Read before the table is stored, so a table that no slot kept until now is reported with -1.
  outcome.pointer = {Pointer::kTable, TableSlotOf(table)};
  if (tableSlots_[slot] < 0)
    tableSlots_[slot] = table;
  else
    ReleaseTie(table);
}

void Model::ApplyReleaseTable(const Op& op, Outcome& outcome) {
  const int slot = op.a % kTables;
  const int table = tableSlots_[slot];
  if (table < 0) return;
  tableSlots_[slot] = -1;
  // The count that the release should answer, taken before ReleaseTie, which may clear the table.
  outcome.numbers = {tables_[table].tieRefs - 1};
  ReleaseTie(table);
}

// Shared by both operations, as they find their table alike: from a kept slot, or by Access. Bit 8
// of c lies outside what DecodeTarget reads, so c = 9 declares by the first interface (9 % 8 = 1)
// and then drops the host's reference.
void Model::DeclareOrRemove(const Op& op, Outcome& outcome) {
  const int source = DecodeTableSource(op.a);
  const int to = op.d % kIds;
  const Target target = DecodeTarget(op.b, op.c);
  const int e = EntityOf(target);
  if (op.kind == OpKind::Declare && target.kind != Target::kNull && e < 0) return;
  ids_[to].present = true;
  int table = source >= 0 ? tableSlots_[source] : -1;
  if (table < 0) {
    const std::int32_t hr = Access(kInSession, true, table, outcome);
    if (table < 0) {
      SetResult(outcome, hr);
      return;
    }
    // An empty kept slot keeps the table fetched.
    if (source >= 0) tableSlots_[source] = table;
  }
  SetResult(outcome, op.kind == OpKind::Declare ? Declare(table, e, target.kind, to, outcome)
                                    : Remove(to, outcome));
  // Only a reference fetched for this one operation is given back; otherwise it belongs to the
  // slot.
  if (source < 0) ReleaseTie(table);
  // The host lets go of its own reference: the table alone holds the
  // component now, if it declared it.
  if (op.kind == OpKind::Declare && (op.c & 8) != 0 && e >= 0 && !entities_[e].host &&
      entities_[e].hostRef) {
    entities_[e].hostRef = false;
    ReleaseEntity(e);
  }
}

void Model::ApplyDeclare(const Op& op, Outcome& outcome) { DeclareOrRemove(op, outcome); }

void Model::ApplyRemove(const Op& op, Outcome& outcome) { DeclareOrRemove(op, outcome); }

// Succeeds even when the agent's cell is gone already. The agent itself lives on without a cell
// until its references are released.
void Model::ApplyAgentRemove(const Op& op, Outcome& outcome) {
  const int agent = agentSlots_[op.a % kAgents];
  if (agent < 0) return;
  SetResult(outcome, kOk);
  const int cell = agents_[agent].cell;
  if (cell < 0) return;
  KillCell(cell);
  DetachGlue({1, agent}, cell);
}

void Model::ApplyAgentRelease(const Op& op, Outcome& outcome) {
  const int slot = op.a % kAgents;
  const int agent = agentSlots_[slot];
  if (agent < 0) return;
  agentSlots_[slot] = -1;
  outcome.numbers = {agents_[agent].refs - 1};
  ReleaseAgent(agent);
}

// A kept agent refuses the query, and its counts do not change.
void Model::ApplyAgentQuery(const Op& op, Outcome& outcome) {
  if (agentSlots_[op.a % kAgents] < 0) return;
  SetResult(outcome, kFail);
  outcome.hasPointer = true;
}

// Opens a session without a holder, so no table comes into being yet: Access or ApplyAskHolder
// makes it later. At kSessions open ones the operation does nothing.
void Model::ApplyOpenSession(const Op&, Outcome&) {
  if (openOrder_.size() >= static_cast<std::size_t>(kSessions)) return;
  sessions_.push_back(Session{});
  openOrder_.push_back(static_cast<int>(sessions_.size()) - 1);
}

// Hooks run inside calls out that the model does not follow: only the chaos
// mode arms them, and it does not consult the model.
void Model::ApplyHook(const Op&, Outcome&) {}

// An odd b ends all open sessions, an even one a single session chosen by a.
void Model::ApplyEndSession(const Op& op, Outcome& outcome) {
  if (openOrder_.empty()) return;
  if (op.b % 2 != 0)
    EndAllSessions();
  else
    EndSession(openOrder_[op.a % openOrder_.size()]);
  SetResult(outcome, kOk);
}

// Created cells are made inside the library only: the exact mode never draws
// the operation.
void Model::ApplyRegister(const Op&, Outcome&) {}

// Releases whatever the sequence left, in a fixed order: agents, tables, glues, identifiers,
// sessions, hosts, components. Each loop reads its slots as it comes to them, because an earlier
// release may have run a destructor that emptied some.
Outcome Model::Teardown() {
  Outcome outcome;
  out_ = &outcome;
  for (int i = 0; i < kAgents; ++i) {
    const int agent = agentSlots_[i];
    agentSlots_[i] = -1;
    if (agent >= 0) ReleaseAgent(agent);
  }
  for (int i = 0; i < kTables; ++i) {
    const int table = tableSlots_[i];
    tableSlots_[i] = -1;
    if (table >= 0) ReleaseTie(table);
  }
  for (int i = 0; i < kGlues; ++i)
    if (glues_[i].present) DestroyGlue(i);
  for (int i = 0; i < kIds; ++i)
    if (ids_[i].present) DestroyId(i);
  EndAllSessions();
  for (int i = 0; i < kHosts; ++i) {
    const int e = hostSlots_[i];
    // Slots whose host reference was dropped before must not be released twice.
    if (e < 0 || !entities_[e].hostRef) continue;
    entities_[e].hostRef = false;
    ResolveHost(e);
  }
  for (int i = 0; i < kComponents; ++i) {
    const int e = componentSlots_[i];
    if (e < 0 || !entities_[e].hostRef) continue;
    entities_[e].hostRef = false;
    ReleaseEntity(e);
  }
  // Sessions that the last destructors opened.
  EndAllSessions();
  // Nothing is left: an access finds no session and makes nothing.
  int table = -1;
  outcome.hasResult = true;
  // With no session open this fails and adds its trace line, so a session left over would show as
  // a difference.
  outcome.result = Access(kInSession, true, table, outcome);
  out_ = nullptr;
  return outcome;
}

// --- State -------------------------------------------------------------------

bool Model::ComponentAlive(int slot) const { return componentSlots_[slot] >= 0; }
// This and the two below need a live component in the slot: an empty one would index with -1.
long Model::ComponentRefs(int slot) const { return entities_[componentSlots_[slot]].refs; }
long Model::ComponentAddRefs(int slot) const { return entities_[componentSlots_[slot]].addRefs; }
long Model::ComponentReleases(int slot) const { return entities_[componentSlots_[slot]].releases; }
bool Model::HostAlive(int slot) const { return hostSlots_[slot] >= 0; }

// At most 2: one for the host's reference and one for all its cells together, so a held host with
// three live cells counts 2.
long Model::HostRefCount(int slot) const {
  const Entity& e = entities_[hostSlots_[slot]];
  return (e.hostRef ? 1 : 0) + (e.liveCells > 0 ? 1 : 0);
}

bool Model::IdsEqual(int a, int b) const { return ids_[a].cell >= 0 && ids_[a].cell == ids_[b].cell; }

// Gives -1 for an empty identifier, a killed cell or a host, and also for a component made without
// a slot.
int Model::IdComponentSlot(int slot) const {
  const int cell = ids_[slot].cell;
  if (cell < 0 || cells_[cell].killed || entities_[cells_[cell].entity].host) return -1;
  return entities_[cells_[cell].entity].slot;
}

bool Model::GlueUnset(int slot) const { return glues_[slot].iid < 0 || glues_[slot].value < 0; }

// Killed cells count as long as an identifier or a glue keeps them.
int Model::LiveCells() const {
  return static_cast<int>(std::count_if(cells_.begin(), cells_.end(), [](const Cell& c) { return c.exists; }));
}

// Includes tables that are no longer designated but still referenced.
int Model::LiveTables() const {
  return static_cast<int>(std::count_if(tables_.begin(), tables_.end(), [](const Table& t) { return t.alive; }));
}

int Model::LiveAgents() const {
  return static_cast<int>(std::count_if(agents_.begin(), agents_.end(), [](const Agent& a) { return a.refs > 0; }));
}

int Model::SessionCount() const { return SessionHolders(); }

// Includes components without a slot, such as those of a batch; hosts are left out.
int Model::LiveComponents() const {
  return static_cast<int>(std::count_if(entities_.begin(), entities_.end(),
                                        [](const Entity& e) { return e.alive && !e.host; }));
}

}  // namespace kelvane_model
