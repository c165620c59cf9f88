# Run inside gdb (gdb -nx -batch -x check_printers.py) by RunPrinterTest.cmake.
# Starts the program (scene.cpp or linked_host.cpp), stops it in ShowScene,
# prints the objects it laid out and compares each output with what the
# program wrote about that object. Ends with one summary line.
#
# gdb is given the program; the environment gives KELVANE_FACTS, the file the
# program writes, KELVANE_PRINTERS, the printers to source (unset: gdb must
# have auto-loaded them with the library), and KELVANE_EXPECT=raw when the
# library's debug information is missing on purpose.

import os
import re

import gdb

MEMBERSHIP = {"in": "in the hash table", "left": "out of the hash table",
              "never": "never in the hash table"}
SCENE_IID = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0} <IID_KelvaneGdbScene>"
LOOPED_CHAIN = "more items in the chains than the 2 the table holds"


def read_facts(path):
    facts = {}
    with open(path) as lines:
        for line in lines:
            key, value = line.split(" ", 1)
            facts[key] = value.strip()
    return facts


def plural(count, noun):
    return "%d %s%s" % (count, noun, "" if count == 1 else "s")


class Expect(object):
    """What the printers must show for the objects the facts describe, under
    a walk limit (0: none)."""

    def __init__(self, facts, limit):
        self.f = facts
        self.limit = limit

    def ring(self, count, noun):
        if self.limit and count > self.limit:
            return "at least %s (walk stopped at the limit of %d)" % (
                plural(self.limit, noun), self.limit)
        return plural(count, noun)

    def rings(self, name):
        f = self.f
        if name == "looped":
            # Damaged on purpose: the third identifier's next is the second;
            # the second glue has no next.
            return ("at least 3 identifiers (ring broken: %s is not the previous of its "
                    "next %s), at least 2 glues (ring broken: %s has no next link)" % (
                        f["looped.third"], f["looped.second"], f["cut.second"]))
        return "%s, %s" % (self.ring(int(f[name + ".identifiers"]), "identifier"),
                           self.ring(int(f[name + ".glues"]), "glue"))

    def identifier(self, name):
        f = self.f
        if f[name + ".cell"] == "0x0":
            return "KorTomComponentId empty"
        return "KorTomComponentId -> TomCell %s {%s, component %s, %s}" % (
            f[name + ".cell"], f[name + ".state"], f[name + ".component"], self.rings(name))

    def cell(self, name):
        f = self.f
        return "TomCell %s {%s, %s, component %s, %s, table %s}" % (
            f[name + ".cell"], f[name + ".state"], MEMBERSHIP[f[name + ".hashed"]],
            f[name + ".component"], self.rings(name), f[name + ".table"])

    def glue(self, name):
        f = self.f
        text = "KorTomComponentIdGlue %s = %s" % (SCENE_IID, f[name + ".value"])
        if name + ".state" not in f:
            return text + ", ended"
        return "%s, on TomCell %s (%s)" % (text, f[name + ".cell"], f[name + ".state"])

    def cells(self, table):
        """The cells of a table in the order of its hash table."""
        by_address = dict((self.f[name + ".cell"], name) for name in (
            "created", "declared", "crookedCreated", "crookedKilled", "looped"))
        count = int(self.f[table + ".cells"])
        return [by_address[self.f["%s.cell%d" % (table, i)]] for i in range(count)]

    def table(self, table, handles):
        f = self.f
        cells = self.cells(table)
        walked = cells[:self.limit] if self.limit else cells
        head = plural(len(cells), "cell")
        if len(walked) < len(cells):
            head += ", the first %d (walk stopped at the limit of %d)" % (self.limit, self.limit)
        states = [f[name + ".state"] for name in walked]
        return "Kelvane %s {%s: %d created, %d declared, %d killed; %s}" % (
            f["scene." + table], head, states.count("created"), states.count("declared"),
            states.count("killed"), plural(handles, "handle"))

    def table_with_cells(self, table, handles, shown=None):
        cells = self.cells(table)
        items = ["[%d] = %s" % (i, self.cell(name)) for i, name in enumerate(cells)]
        tail = ""
        if self.limit and len(cells) > self.limit:
            items = items[:self.limit] + ["stopped = walk stopped at the limit of %d" % self.limit]
        elif shown is not None and shown < len(items):
            items, tail = items[:shown], "..."
        return "%s = {%s%s}" % (self.table(table, handles), ", ".join(items), tail)


def printed(command):
    text = gdb.execute(command, to_string=True).strip()
    return text.split(" = ", 1)[1] if text.startswith("$") else text


def scene_checks(facts):
    """(setting, command, expected output) for the scene program: a walk
    limit to set first (0: none), or a gdb command."""
    e = Expect(facts, 0)
    short = Expect(facts, 1)
    return [
        (None, "print scene->empty", e.identifier("empty")),
        (None, "print scene->created", e.identifier("created")),
        (None, "print scene->declared", e.identifier("declared")),
        (None, "print scene->declaredCopy", e.identifier("declared")),
        (None, "print scene->killed", e.identifier("killed")),
        (None, "print scene->glue", e.glue("glue")),
        (None, "print scene->killedGlue", e.glue("killedGlue")),
        (None, "print scene->ended", e.glue("ended")),
        (None, "print scene->noTable", "KorTom designates no table"),
        (None, "print scene->handle", "KorTom -> " + e.table("table", 1)),
        (None, "print *scene->table", e.table_with_cells("table", 1)),
        (None, "print -elements 1 -- *scene->table", e.table_with_cells("table", 1, shown=1)),
        (None, "print *scene->crooked", e.table_with_cells("crooked", 0)),
        (None, "print scene->looped[1]", e.identifier("looped")),
        (None, "print *scene->crookedKilled.cell_", e.cell("crookedKilled")),
        (1, "print scene->declared", short.identifier("declared")),
        (1, "print *scene->table", short.table_with_cells("table", 1)),
        (0, "print scene->declared", e.identifier("declared")),
        # A chain of the hash table that loops on its first node: the walk
        # stops at the table's size. The pattern leaves the order open.
        ("set var ((KorHashTable::State*)&scene->table->cellTable_->table_.state_)"
         "->nodes_[0].next = 0",
         "print *scene->table", re.compile(
             r"Kelvane %s \{2 cells, the first 2 \(%s\): [0-2] created, [0-2] declared, "
             r"0 killed; 1 handle\} = \{\[0\] = TomCell .*, \[1\] = TomCell .*, stopped = %s\}" % (
                 facts["scene.table"], LOOPED_CHAIN, LOOPED_CHAIN))),
    ]


def linked_checks(facts):
    """The same for the host linked with libKelvane.so, whose cells and table
    the program cannot name: their addresses match any."""
    address = "0x[0-9a-f]+"
    return [
        (None, "info pretty-printer",
         re.compile(r"(?s).*objfile \S*/libKelvane\.so\.[0-9.]+ pretty-printers:\n  Kelvane\n.*")),
        (None, "print scene->declared", re.compile(re.escape(
            "KorTomComponentId -> TomCell @ {declared, component %s, 1 identifier, 0 glues}" %
            facts["linked.declared"]).replace("@", address))),
        (None, "print scene->killed", re.compile(re.escape(
            "KorTomComponentId -> TomCell @ {killed, component 0x0, 1 identifier, 0 glues}"
        ).replace("@", address))),
        (None, "print DefaultTom", re.compile(re.escape(
            "KorTom -> Kelvane @ {1 cell: 0 created, 1 declared, 0 killed; 1 handle}"
        ).replace("@", address))),
        # The commands come with the printers (check_commands.py tests them).
        (None, "kelvane stats", re.compile(
            r"Kelvane %s\ncells: 1 \(0 created, 1 declared, 0 killed\)\n"
            r"buckets: 1 used of \d+, longest 1\nhandles: 1 handle(\ncounters: .*)*" % address)),
    ]


def raw_checks(facts):
    """The host linked with a libKelvane.so without debug information: an
    identifier prints raw, with the reason. GCC describes the identifier's
    class in the host, so its fields show and the cell's type is the one
    missing; clang describes it only by name, leaving that type missing."""
    address = "0x[0-9a-f]+"
    reason = " (Kelvane printers: no debug information for %s: install libKelvane's " \
             "(libkelvane1-dbgsym) or build it with -g)"
    raw = "|".join(re.escape(text).replace("@", address) for text in (
        "{cell_ = @, next_ = @, previous_ = @}" + reason % "TomCell",
        "<incomplete type>" + reason % "KorTomComponentId"))
    return [
        (None, "print scene->declared", re.compile(raw)),
        (None, "print scene->killed", re.compile(raw)),
    ]


def main():
    printers = os.environ.get("KELVANE_PRINTERS")
    if printers:
        gdb.execute("source " + printers)
    gdb.execute("break ShowScene")
    gdb.execute("run " + os.environ["KELVANE_FACTS"])
    facts = read_facts(os.environ["KELVANE_FACTS"])
    if os.environ.get("KELVANE_EXPECT") == "raw":
        checks = raw_checks(facts)
    elif "linked.declared" in facts:
        checks = linked_checks(facts)
    else:
        checks = scene_checks(facts)
    failed = 0
    for setting, command, expected in checks:
        label = command
        if isinstance(setting, str):
            gdb.execute(setting)
            label = "%s, after %s" % (command, setting)
        elif setting is not None:
            gdb.execute("set kelvane-walk-limit %s" % (setting or "unlimited"))
            label = "%s (walk limit %s)" % (command, setting)
        got = printed(command)
        if isinstance(expected, str):
            matched = got == expected
        else:
            matched = expected.fullmatch(got) is not None
            expected = expected.pattern
        if matched:
            print("ok: " + label)
        else:
            failed += 1
            print("FAIL: %s\n  expected: %s\n  got:      %s" % (label, expected, got))
    if failed:
        print("kelvane printers: %d of %d checks failed" % (failed, len(checks)))
    else:
        print("kelvane printers: all %d checks passed" % len(checks))


try:
    main()
finally:
    gdb.execute("kill")
