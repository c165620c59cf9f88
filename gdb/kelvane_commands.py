# The gdb commands `kelvane table`, `kelvane holders CELL` and `kelvane stats`,
# loaded by the pretty-printers' script (kelvane_printers.py, installed beside
# this file) and given its layout knowledge and walks. They only read memory:
# they work on a live process and on a core file alike, of the ordinary build
# and of the diagnostics build, whose counters `kelvane stats` adds.

import gdb

# The printers' module, set by register().
P = None

# What the commands read of the runtime's objects, besides the printers'
# layouts: a component's way to its implementation object, and the
# metaclass of a host object, whose name is its class name.
OBJECT_ROLE = "role_"
OBJECT_OUTER = "outer_"  # an extension's extended object, a tie's delegate
ROLE_PLAIN = 0
HOST_OBJECT_META = "meta_"
META_NAME = "name_"
COUNTERS = "KorTomDiagnostics::counters"
COUNTED_KINDS = ("cells", "identifiers", "glues", "agents")


def current_table(argument):
    """The Kelvane value an argument names (a Kelvane or a pointer to one),
    or the table the default handle designates; None when there is none."""
    if argument.strip():
        value = gdb.parse_and_eval(argument)
        if value.type.strip_typedefs().code == gdb.TYPE_CODE_PTR:
            if int(value) == 0:
                return None
            value = value.dereference()
        return value.cast(gdb.lookup_type("Kelvane"))
    table = gdb.parse_and_eval("DefaultTom")[P.HANDLE_RING.owner]
    if int(table) == 0:
        return None
    return table.dereference()


def table_cells_listed(table):
    """(cell values, reason the walk stopped or None, bucket of each cell)."""
    cells = P.table_cells(table)
    if cells is None:
        return [], None, []
    pointer = P.cell_type().pointer()
    listed, buckets = [], []
    for item in P.hash_table_items(cells, P.walk_limit(), buckets):
        if isinstance(item, str):
            return listed, item, buckets
        listed.append(item.cast(pointer).dereference())
    return listed, None, buckets


def class_name(component):
    """What can be read of a component's class: for an object of the
    platform, its metaclass's name; else the C++ type of the object that
    implements it. A tie or an extension leads to that object as GetImpl(0)
    does. None when nothing can be read."""
    if int(component) == 0:
        return None
    try:
        base = gdb.lookup_type("KorBaseUnknown").pointer()
        impl = component.cast(base)
        for _ in range(8):
            outer = impl.dereference()[OBJECT_OUTER]
            if int(impl.dereference()[OBJECT_ROLE]) == ROLE_PLAIN or int(outer) == 0:
                break
            impl = outer
        dynamic = impl.dynamic_type
        typed = impl.cast(dynamic).dereference()
        try:
            meta = typed[HOST_OBJECT_META]
            return meta.dereference()[META_NAME].string()
        except gdb.error:
            pass
        return str(dynamic.target())
    except (gdb.error, gdb.MemoryError, RuntimeError):
        return None


def cell_line(cell):
    component = cell[P.CELL_COMPONENT]
    name = class_name(component)
    return "TomCell %s {%s, component %s%s, %s, %s}" % (
        P.address(cell.address), P.life_state(cell), P.address(component),
        " <%s>" % name if name else "", P.ring_count(cell, P.IDENTIFIER_RING),
        P.ring_count(cell, P.GLUE_RING))


class KelvanePrefix(gdb.Command):
    """Commands on Kelvane's session table: table, holders CELL, stats."""

    def __init__(self):
        super(KelvanePrefix, self).__init__("kelvane", gdb.COMMAND_DATA, gdb.COMPLETE_NONE, True)


class TableCommand(gdb.Command):
    """List the cells of the session table.

    Every cell of the current session table (or of the table object TABLE):
    address, life state, component and class name, identifiers and glues. At
    most kelvane-walk-limit cells.

    Usage: kelvane table [TABLE]"""

    def __init__(self):
        super(TableCommand, self).__init__("kelvane table", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        table = current_table(argument)
        if table is None:
            gdb.write("no table: the default handle designates none\n")
            return
        gdb.write("Kelvane %s %s\n" % (P.address(table.address), P.table_summary(table)))
        cells, stopped, _ = table_cells_listed(table)
        for index, cell in enumerate(cells):
            gdb.write("[%d] %s\n" % (index, cell_line(cell)))
        if stopped is not None:
            gdb.write("stopped: %s\n" % stopped)


def thread_stacks():
    """For each thread: (number, LWP, [(lowest address, function) of each
    frame from the innermost out], the stack's highest address seen)."""
    stacks = []
    selected_thread = gdb.selected_thread()
    selected_frame = None
    try:
        selected_frame = gdb.selected_frame()
    except gdb.error:
        pass
    try:
        for thread in gdb.selected_inferior().threads():
            thread.switch()
            frames = []
            frame = gdb.newest_frame()
            while frame is not None and len(frames) < 10000:
                try:
                    sp = int(frame.read_register("sp"))
                except (gdb.error, ValueError):
                    break
                frames.append((sp, frame.name() or "??"))
                frame = frame.older()
            if frames:
                stacks.append((thread.num, thread.ptid[1], frames))
    finally:
        if selected_thread is not None:
            selected_thread.switch()
            if selected_frame is not None:
                selected_frame.select()
    return stacks


# Below the innermost frame's stack pointer: the red zone a leaf may use.
RED_ZONE = 128
# Above the outermost frame's: its own locals and the start-up's.
OUTERMOST_REACH = 1 << 12


def where_is(location, stacks):
    """Where an object at `location` lives: a thread's stack frame, a
    static variable, or elsewhere (the heap, or inside another object)."""
    for number, lwp, frames in stacks:
        if location < frames[0][0] - RED_ZONE or location >= frames[-1][0] + OUTERMOST_REACH:
            continue
        for index, (sp, name) in enumerate(frames):
            above = frames[index + 1][0] if index + 1 < len(frames) else sp + OUTERMOST_REACH
            if sp - (RED_ZONE if index == 0 else 0) <= location < above:
                return "on the stack of thread %d (LWP %d), frame #%d %s" % (
                    number, lwp, index, name)
    symbol = gdb.execute("info symbol %d" % location, to_string=True).strip()
    if not symbol.startswith("No symbol"):
        return "static: " + symbol
    return "not on a stack or in a static (heap, or inside another object)"


def ring_elements(owner, ring):
    """The elements of one of owner's rings from its head, stopping at a
    broken link and at the walk limit; then None or the reason it stopped."""
    elements = []
    limit = P.walk_limit()
    head = owner[ring.head]
    element = head
    while int(element) != 0:
        if limit and len(elements) == limit:
            return elements, "walk stopped at the limit of %d" % limit
        elements.append(element)
        try:
            element = element.dereference()[ring.next]
        except gdb.MemoryError:
            return elements, "ring broken: %s cannot be read" % P.address(element)
        if int(element) == int(head):
            return elements, None
        if int(element) != 0 and int(element.dereference()[ring.previous]) != int(elements[-1]):
            return elements, "ring broken: %s is not the previous of its next %s" % (
                P.address(elements[-1]), P.address(element))
    if elements:
        return elements, "ring broken: %s has no next link" % P.address(elements[-1])
    return elements, None


class HoldersCommand(gdb.Command):
    """List the identifiers and glues on a cell, and where each lives.

    Each identifier and glue on CELL (a TomCell, a pointer to one, or an
    address), and where it lives: on which thread's stack and in which frame,
    in a static variable, or elsewhere.

    Usage: kelvane holders CELL"""

    def __init__(self):
        super(HoldersCommand, self).__init__("kelvane holders", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        if not argument.strip():
            raise gdb.GdbError("usage: kelvane holders CELL")
        value = gdb.parse_and_eval(argument)
        code = value.type.strip_typedefs().code
        if code in (gdb.TYPE_CODE_PTR, gdb.TYPE_CODE_INT):
            value = value.cast(P.cell_type().pointer()).dereference()
        cell = value.cast(P.cell_type())
        gdb.write("%s\n" % cell_line(cell))
        stacks = thread_stacks()
        identifiers, stopped = ring_elements(cell, P.IDENTIFIER_RING)
        for element in identifiers:
            gdb.write("identifier %s: %s\n" % (P.address(element), where_is(int(element), stacks)))
        if stopped is not None:
            gdb.write("identifiers stopped: %s\n" % stopped)
        glues, stopped = ring_elements(cell, P.GLUE_RING)
        for element in glues:
            glue = element.dereference()
            gdb.write("glue %s %s = %s: %s\n" % (
                P.address(element), P.iid_text(glue[P.GLUE_IID]), P.address(glue[P.GLUE_VALUE]),
                where_is(int(element), stacks)))
        if stopped is not None:
            gdb.write("glues stopped: %s\n" % stopped)


def diagnostics_counters():
    """The diagnostics build's counters, or None in the ordinary build."""
    try:
        return gdb.parse_and_eval(COUNTERS)
    except gdb.error:
        return None


class StatsCommand(gdb.Command):
    """Show the shape of the session table, and the diagnostics counters.

    The current session table (or the table object TABLE): its cells by life
    state, buckets used and the longest bucket, the handles on it; in the
    diagnostics build, its counters too.

    Usage: kelvane stats [TABLE]"""

    def __init__(self):
        super(StatsCommand, self).__init__("kelvane stats", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        table = current_table(argument)
        if table is None:
            gdb.write("no table: the default handle designates none\n")
        else:
            self.shape(table)
        counters = diagnostics_counters()
        if counters is not None:
            self.counters(counters)

    @staticmethod
    def shape(table):
        gdb.write("Kelvane %s\n" % P.address(table.address))
        cells = P.table_cells(table)
        listed, stopped, buckets = table_cells_listed(table)
        states = {}
        for cell in listed:
            state = P.life_state(cell)
            states[state] = states.get(state, 0) + 1
        by_state = ", ".join("%d %s" % (states.get(s, 0), s) for s in ("created", "declared",
                                                                       "killed"))
        size = 0 if cells is None else P.hash_table_size(cells)
        gdb.write("cells: %d (%s)%s\n" % (size, by_state,
                                          "" if stopped is None else "; walk: " + stopped))
        try:
            total = 0 if cells is None else int(P.hash_table_state(cells)["bucketCount_"])
        except gdb.error:
            total = 0
        lengths = {}
        for bucket in buckets:
            lengths[bucket] = lengths.get(bucket, 0) + 1
        gdb.write("buckets: %d used of %d, longest %d\n" % (
            len(lengths), total, max(lengths.values()) if lengths else 0))
        gdb.write("handles: %s\n" % P.ring_count(table, P.HANDLE_RING))

    @staticmethod
    def counters(c):
        n = lambda name: int(c[name])
        alive, peak = c["alive"], c["peak"]
        gdb.write("counters: declarations: %d direct, %d by the adapter, %d again; lookups: %d "
                  "found, %d missed\n" % (n("declaredDirect"), n("declaredByAdapter"),
                                          n("declaredAgain"), n("lookupsFound"),
                                          n("lookupsMissed")))
        gdb.write("counters: kills: %d by withdrawal, %d by the adapter, %d found dead, %d by "
                  "emptying\n" % (n("killedByWithdrawal"), n("killedByAdapter"),
                                  n("killedDead"), n("killedByEmptying")))
        gdb.write("counters: alive: %s; peak: %s; cell table growths: %d\n" % (
            ", ".join("%s %d" % (k, int(alive[i])) for i, k in enumerate(COUNTED_KINDS)),
            ", ".join("%s %d" % (k, int(peak[i])) for i, k in enumerate(COUNTED_KINDS)),
            n("cellTableGrowths")))


def register(printers):
    """Defines the commands on the printers' layouts and walks (a namespace
    with the printers' names). Defining them again replaces them."""
    global P
    P = printers
    KelvanePrefix()
    TableCommand()
    HoldersCommand()
    StatsCommand()
