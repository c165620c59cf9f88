# gdb pretty-printers for Kelvane's identifiers, glues, table handles, cells
# and table objects.
#
# Installed as <datadir>/gdb/auto-load/<libdir>/libKelvane.so.<version>-gdb.py,
# gdb loads it with the library wherever auto-load is allowed. Elsewhere:
#
#   (gdb) source /path/to/kelvane_printers.py
#
# Every walk of a ring or of the hash table of cells stops at the first broken
# link and after `kelvane-walk-limit` elements (default 10000; 0 or
# "unlimited" for none), saying so in the output: a damaged table never hangs
# the debugger. Where gdb cannot read the library's objects at all, most often
# because libKelvane's debug information is not loaded, a value prints raw
# with one line that says why.

import gdb
import gdb.printing

# What the printers know of the library's layouts, all in this one place.
# Fields are read by name, so a reordered class needs no change here; a
# renamed or restructured one needs a change here and nowhere else.


class RingLayout(object):
    """The fields of one kind of attachment ring: the element's owner and
    links, and the owner's head."""

    def __init__(self, owner, next_, previous, head, noun):
        self.owner = owner
        self.next = next_
        self.previous = previous
        self.head = head
        self.noun = noun


IDENTIFIER_RING = RingLayout("cell_", "next_", "previous_", "firstIdentifier_", "identifier")
GLUE_RING = RingLayout("cell_", "next_", "previous_", "firstGlue_", "glue")
HANDLE_RING = RingLayout("table_", "next_", "previous_", "firstHandle_", "handle")

CELL_FLAGS = "flags_"
CELL_COMPONENT = "component_"
CELL_TABLE = "table_"
CELL_LIFE_BITS = 0x3  # a signed two-bit field: 0 created, 1 declared, -1 killed
CELL_INSERTED = 0x4
CELL_LEFT = 0x8
LIFE_STATES = {0: "created", 1: "declared", 3: "killed"}

GLUE_IID = "iid_"
GLUE_VALUE = "value_"
GLUE_CELL = "cell_"

TABLE_CELLS = "cellTable_"  # a KorHashTabTomCell*
TYPED_CELLS_TABLE = "table_"  # the KorHashTable inside KorHashTabTomCell

# The library's own types, which the public headers only declare: gdb knows
# their fields from libKelvane's debug information alone.
LIBRARY_TYPES = ("TomCell", "Kelvane", "KorHashTabTomCell")


def hash_table_items(table, limit, buckets=None):
    """Walks a KorHashTable bucket by bucket: yields its item pointers (void*),
    then at most one string that says why the walk stopped early. Buckets are
    heads of chains of pool nodes linked by 32-bit indices. A list given as
    `buckets` gets the bucket number of each item yielded."""
    none = 0xFFFFFFFF
    size = hash_table_size(table)
    try:
        table = hash_table_state(table)
        bucket_count = int(table["bucketCount_"])
        node_count = int(table["nodeUsed_"])
        heads = table["heads_"]
        nodes = table["nodes_"]
    except gdb.error as error:
        yield "the hash table cannot be read: %s" % error
        return
    if size is None:
        yield "the hash table's size cannot be read"
        return
    if bucket_count == 0 or size == 0:
        return
    head_size = heads.type.target().sizeof
    inferior = gdb.selected_inferior()
    seen = 0
    chunk = 1 << 14
    for first in range(0, bucket_count, chunk):
        count = min(chunk, bucket_count - first)
        try:
            raw = inferior.read_memory(int(heads) + first * head_size, count * head_size)
        except gdb.MemoryError:
            yield "the bucket heads at %s cannot be read" % hex(int(heads))
            return
        raw = bytes(raw)
        for slot in range(count):
            index = int.from_bytes(raw[slot * head_size:(slot + 1) * head_size], "little")
            while index != none:
                if index >= node_count:
                    yield "bucket %d leads to node %d of %d" % (first + slot, index, node_count)
                    return
                if seen == size:
                    yield "more items in the chains than the %d the table holds" % size
                    return
                if limit and seen == limit:
                    yield "walk stopped at the limit of %d" % limit
                    return
                try:
                    node = nodes[index]
                    item = node["item"]
                    index = int(node["next"])
                except gdb.MemoryError:
                    yield "node %d cannot be read" % index
                    return
                seen += 1
                if buckets is not None:
                    buckets.append(first + slot)
                yield item


def hash_table_state(table):
    """The inner state of a KorHashTable, whose header shows only storage: the
    stand-in runtime's standard build keeps it as a KorHashTable::State, which
    gdb knows from libMordane's debug information. Raises gdb.error for a
    runtime whose state is not that one."""
    state = gdb.lookup_type("KorHashTable::State")
    return table["state_"].address.cast(state.pointer()).dereference()


def hash_table_size(table):
    """The number of items a KorHashTable says it holds, or None."""
    try:
        return int(hash_table_state(table)["size_"])
    except gdb.error:
        return None


# The printers.


class WalkLimit(gdb.Parameter):
    """The most elements the Kelvane printers walk in one ring or table."""

    set_doc = "Set the most elements the Kelvane printers walk in one ring or table."
    show_doc = "Show the most elements the Kelvane printers walk in one ring or table."

    def __init__(self):
        super(WalkLimit, self).__init__("kelvane-walk-limit", gdb.COMMAND_DATA,
                                        gdb.PARAM_UINTEGER)
        self.value = 10000

    def get_show_string(self, value):
        return "The Kelvane printers walk at most %s elements." % value


def walk_limit():
    """The limit of a walk; 0 when there is none."""
    value = gdb.parameter("kelvane-walk-limit")
    return 0 if value is None else int(value)


def address(pointer):
    return hex(int(pointer))


def plural(count, noun):
    return "%d %s%s" % (count, noun, "" if count == 1 else "s")


def ring_count(owner, ring):
    """The number of elements on owner's ring, walked from its head, as text:
    exact for a sound ring, "at least" with the reason when the walk stopped
    early (a missing link, a next whose previous is not the element, an
    element of another owner, an unreadable element, or the limit). Checking
    each back link also ends every walk that would loop without reaching the
    head: the element where such a loop closes has two predecessors."""
    limit = walk_limit()
    owner_address = int(owner.address)
    try:
        head = owner[ring.head]
    except gdb.MemoryError:
        return "%ss unreadable" % ring.noun
    if int(head) == 0:
        return plural(0, ring.noun)
    problem = None
    element = head
    count = 1
    try:
        if int(head.dereference()[ring.owner]) != owner_address:
            problem = "ring broken: the head %s names another owner" % address(head)
        while problem is None:
            following = element.dereference()[ring.next]
            if int(following) == 0:
                problem = "ring broken: %s has no next link" % address(element)
            elif int(following.dereference()[ring.previous]) != int(element):
                problem = "ring broken: %s is not the previous of its next %s" % (
                    address(element), address(following))
            elif int(following) == int(head):
                break
            elif limit and count == limit:
                problem = "walk stopped at the limit of %d" % limit
            elif int(following.dereference()[ring.owner]) != owner_address:
                problem = "ring broken: %s names another owner" % address(following)
            else:
                element = following
                count += 1
    except gdb.MemoryError:
        problem = "ring broken: an element after %s cannot be read" % address(element)
    if problem is None:
        return plural(count, ring.noun)
    return "at least %s (%s)" % (plural(count, ring.noun), problem)


def life_state(cell):
    bits = int(cell[CELL_FLAGS]) & CELL_LIFE_BITS
    return LIFE_STATES.get(bits, "life state %d (invalid)" % bits)


def hash_membership(cell):
    bits = int(cell[CELL_FLAGS]) & (CELL_INSERTED | CELL_LEFT)
    if bits == CELL_INSERTED:
        return "in the hash table"
    if bits == CELL_INSERTED | CELL_LEFT:
        return "out of the hash table"
    if bits == 0:
        return "never in the hash table"
    return "hash flags %s (invalid)" % hex(bits)


def cell_summary(cell, detailed):
    """A cell (a TomCell value) as {state, component, rings}; detailed adds
    its place in the hash table and its table."""
    try:
        parts = [life_state(cell)]
        if detailed:
            parts.append(hash_membership(cell))
        parts.append("component " + address(cell[CELL_COMPONENT]))
    except gdb.MemoryError:
        return "{unreadable}"
    parts.append(ring_count(cell, IDENTIFIER_RING))
    parts.append(ring_count(cell, GLUE_RING))
    if detailed:
        parts.append("table " + address(cell[CELL_TABLE]))
    return "{" + ", ".join(parts) + "}"


def cell_type():
    return gdb.lookup_type("TomCell")


def table_cells(table):
    """The KorHashTable of a Kelvane value, or None while it has none."""
    typed = table[TABLE_CELLS]
    if int(typed) == 0:
        return None
    return typed.dereference()[TYPED_CELLS_TABLE]


def table_summary(table):
    """A table object (a Kelvane value) as {cells by life state; handles}."""
    try:
        cells = table_cells(table)
    except gdb.MemoryError:
        return "{unreadable}"
    handles = ring_count(table, HANDLE_RING)
    if cells is None:
        return "{no cells; %s}" % handles
    counts = {"created": 0, "declared": 0, "killed": 0}
    other = 0
    walked = 0
    stopped = None
    pointer = cell_type().pointer()
    for item in hash_table_items(cells, walk_limit()):
        if isinstance(item, str):
            stopped = item
            break
        walked += 1
        try:
            state = life_state(item.cast(pointer).dereference())
        except gdb.MemoryError:
            state = None
        if state in counts:
            counts[state] += 1
        else:
            other += 1
    text = "%d created, %d declared, %d killed" % (
        counts["created"], counts["declared"], counts["killed"])
    if other:
        text += ", %d unreadable or invalid" % other
    size = hash_table_size(cells)
    head = "cells" if size is None else plural(size, "cell")
    if stopped is not None:
        head = "%s, the first %d (%s)" % (head, walked, stopped)
    return "{%s: %s; %s}" % (head, text, handles)


def has_fields(type_):
    """Whether gdb knows the fields of a type, not only its name."""
    try:
        return bool(type_.strip_typedefs().fields())
    except (gdb.error, TypeError):
        return False


def unknown_type(value):
    """The name of the first type a printer of value reads whose fields gdb
    does not know: value's own (a client compiled by clang describes the
    library's exported classes only by name), then the library's; or None."""
    if not has_fields(value.type):
        return str(value.type.strip_typedefs())
    for name in LIBRARY_TYPES:
        try:
            known = has_fields(gdb.lookup_type(name))
        except gdb.error:
            known = False
        if not known:
            return name
    return None


def raw_with_reason(value, error):
    """A value that cannot be read through the printers: its raw fields, and
    why, in one line."""
    missing = unknown_type(value)
    if missing:
        reason = ("no debug information for %s: install libKelvane's "
                  "(libkelvane1-dbgsym) or build it with -g" % missing)
    else:
        reason = "cannot read it (%s)" % error
    try:
        raw = value.format_string(raw=True)
    except gdb.error:
        raw = "at %s" % address(value.address)
    return "%s (Kelvane printers: %s)" % (raw, reason)


class Printer(object):
    """A printer of one type: show() makes its text. A value whose objects
    gdb cannot read is shown raw with the reason, never as an exception."""

    def __init__(self, value):
        self.value = value

    def to_string(self):
        try:
            return self.show()
        except gdb.error as error:
            return raw_with_reason(self.value, error)


class IdentifierPrinter(Printer):
    """KorTomComponentId: empty, or its cell's state, component and rings."""

    def show(self):
        cell = self.value[IDENTIFIER_RING.owner]
        if int(cell) == 0:
            return "KorTomComponentId empty"
        return "KorTomComponentId -> TomCell %s %s" % (
            address(cell), cell_summary(cell.dereference(), False))


def iid_text(iid):
    """An IID pointer as its GUID string, with the symbol it points at."""
    if int(iid) == 0:
        return "no IID"
    try:
        guid = iid.dereference()
        data4 = [int(guid["Data4"][i]) for i in range(8)]
        text = "{%08X-%04X-%04X-%02X%02X-%s}" % (
            int(guid["Data1"]), int(guid["Data2"]), int(guid["Data3"]), data4[0], data4[1],
            "".join("%02X" % byte for byte in data4[2:]))
    except gdb.MemoryError:
        return "IID %s unreadable" % address(iid)
    # gdb names the symbol at a data address as "0x... <name>".
    shown = iid.format_string(symbols=True, raw=True)
    if "<" in shown:
        text += " " + shown[shown.index("<"):]
    return text


class GluePrinter(Printer):
    """KorTomComponentIdGlue: IID, value, and its cell with its state, or
    "ended"."""

    def show(self):
        text = "KorTomComponentIdGlue %s = %s" % (
            iid_text(self.value[GLUE_IID]), address(self.value[GLUE_VALUE]))
        cell = self.value[GLUE_CELL]
        if int(cell) == 0:
            return text + ", ended"
        try:
            state = life_state(cell.dereference())
        except gdb.MemoryError:
            state = "unreadable"
        return "%s, on TomCell %s (%s)" % (text, address(cell), state)


class HandlePrinter(Printer):
    """KorTom: the table it designates, or none."""

    def show(self):
        table = self.value[HANDLE_RING.owner]
        if int(table) == 0:
            return "KorTom designates no table"
        return "KorTom -> Kelvane %s %s" % (address(table), table_summary(table.dereference()))


class CellPrinter(Printer):
    """TomCell: state, place in the hash table, component, rings, table."""

    def show(self):
        return "TomCell %s %s" % (address(self.value.address), cell_summary(self.value, True))


class TablePrinter(Printer):
    """Kelvane: cells by life state and handles; the cells as children, so
    that `print -elements N` lists the first N."""

    def show(self):
        return "Kelvane %s %s" % (address(self.value.address), table_summary(self.value))

    def children(self):
        try:
            cells = table_cells(self.value)
        except gdb.error:  # unreadable, or unknown fields: to_string says why
            return
        if cells is None:
            return
        pointer = cell_type().pointer()
        index = 0
        for item in hash_table_items(cells, walk_limit()):
            if isinstance(item, str):
                yield ("stopped", item)
                return
            yield ("[%d]" % index, item.cast(pointer).dereference())
            index += 1


def build_printers():
    printers = gdb.printing.RegexpCollectionPrettyPrinter("Kelvane")
    printers.add_printer("KorTomComponentId", "^KorTomComponentId$", IdentifierPrinter)
    printers.add_printer("KorTomComponentIdGlue", "^KorTomComponentIdGlue$", GluePrinter)
    printers.add_printer("KorTom", "^KorTom$", HandlePrinter)
    printers.add_printer("TomCell", "^TomCell(_InSession)?$", CellPrinter)
    printers.add_printer("Kelvane", "^Kelvane$", TablePrinter)
    return printers


def register(objfile):
    """Adds the printers to objfile (None: everywhere). Loading the file again
    replaces them."""
    try:
        gdb.parameter("kelvane-walk-limit")
    except RuntimeError:
        WalkLimit()
    gdb.printing.register_pretty_printer(objfile, build_printers(), replace=True)


register(gdb.current_objfile())

# The `kelvane` commands, from kelvane_commands.py beside this file, on the
# names defined above.
# This file's own name: __file__ is the outer script's when a script sources it.
import inspect  # noqa: E402
import os  # noqa: E402
import sys  # noqa: E402
import types  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(inspect.currentframe().f_code.co_filename)))
try:
    import kelvane_commands
    kelvane_commands.register(types.SimpleNamespace(**globals()))
except ImportError:
    gdb.write("Kelvane: the printers are loaded, not the commands: no kelvane_commands.py "
              "beside this script\n")
