# Run inside gdb (gdb -nx -batch -x check_commands.py) by RunPrinterTest.cmake.
# Starts table_scene.cpp, stops it in ShowScene and compares what the
# commands `kelvane table`, `kelvane holders` and `kelvane stats` show with
# what the program wrote about its table; then makes a core file with
# gcore, kills the program, and checks the same on the core file. Ends with
# one summary line.
#
# The environment gives KELVANE_FACTS, the file the program writes, and
# KELVANE_PRINTERS, the printers to source (which bring the commands).

import os
import re

import gdb

SCENE_IID = "{1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9} <IID_KelvaneGdbTable>"
HEAP = "not on a stack or in a static (heap, or inside another object)"


def read_facts(path):
    facts = {}
    with open(path) as lines:
        for line in lines:
            key, value = line.rstrip("\n").split(" ", 1)
            facts[key] = value
    return facts


def plural(count, noun):
    return "%d %s%s" % (count, noun, "" if count == 1 else "s")


def ring(count, noun, limit):
    if limit and count > limit:
        return "at least %s (walk stopped at the limit of %d)" % (plural(limit, noun), limit)
    return plural(count, noun)


def cell_line(f, name, limit=0):
    # A killed cell has no component, so no class to show.
    component = f[name + ".component"]
    shown = component if component == "0x0" else "%s <%s>" % (component, f[name + ".class"])
    return "TomCell %s {%s, component %s, %s, %s}" % (
        f[name + ".cell"], f[name + ".state"], shown,
        ring(int(f[name + ".identifiers"]), "identifier", limit),
        ring(int(f[name + ".glues"]), "glue", limit))


def table_output(f):
    count = int(f["table.cells"])
    lines = ["Kelvane %s {%s: %s created, %s declared, %s killed; 1 handle}" % (
        f["table"], plural(count, "cell"), f["table.created"], f["table.declared"],
        f["table.killed"])]
    for i in range(count):
        lines.append("[%d] %s" % (i, cell_line(f, f["table.cell%d" % i])))
    return "\n".join(lines)


def on_stack(lwp, function):
    return re.escape("on the stack of thread ") + r"\d+" + re.escape(" (LWP %s), frame #" % lwp) + \
        r"\d+" + re.escape(" " + function)


def holders_output(f):
    """A pattern: thread numbers and frame numbers are gdb's."""
    main = f["holder.mainLwp"]
    lines = [re.escape(cell_line(f, "gear")),
             re.escape("identifier %s: " % f["holder.local"]) +
             on_stack(main, "kelvane_gdb_commands::Play"),
             re.escape("identifier %s: static: " % f["holder.static"]) +
             r"kelvane_gdb_commands::staticHeld in section \.bss( of \S+)?",
             re.escape("identifier %s: %s" % (f["holder.heap"], HEAP)),
             re.escape("identifier %s: " % f["holder.thread"]) +
             on_stack(f["holder.threadLwp"], "kelvane_gdb_commands::HoldOnOtherThread"),
             re.escape("glue %s %s = %s: " % (f["holder.stackGlue"], SCENE_IID,
                                              f["holder.stackGlueValue"])) +
             on_stack(main, "kelvane_gdb_commands::Play"),
             re.escape("glue %s %s = 0x0: %s" % (f["holder.heapGlue"], SCENE_IID, HEAP))]
    return re.compile("\n".join(lines))


def stats_output(f):
    lines = ["Kelvane %s" % f["table"],
             "cells: %s (%s created, %s declared, %s killed)" % (
                 f["table.cells"], f["table.created"], f["table.declared"], f["table.killed"]),
             "buckets: %s used of %s, longest %s" % (
                 f["table.bucketsUsed"], f["table.buckets"], f["table.longest"]),
             "handles: %s" % plural(int(f["handles"]), "handle")]
    if "counters.declarations" in f:
        d = f["counters.declarations"].split()
        k = f["counters.kills"].split()
        kinds = ("cells", "identifiers", "glues", "agents")
        alive = ", ".join("%s %s" % pair for pair in zip(kinds, f["counters.alive"].split()))
        peak = ", ".join("%s %s" % pair for pair in zip(kinds, f["counters.peak"].split()))
        lines += ["counters: declarations: %s direct, %s by the adapter, %s again; lookups: %s "
                  "found, %s missed" % tuple(d),
                  "counters: kills: %s by withdrawal, %s by the adapter, %s found dead, %s by "
                  "emptying" % tuple(k),
                  "counters: alive: %s; peak: %s; cell table growths: %s" % (
                      alive, peak, f["counters.growths"])]
    return "\n".join(lines)


def limited_table_output(f):
    """kelvane table under a walk limit of 1: the first cell only, and why;
    the rings are walked under the limit too."""
    first = f["table.cell0"]
    states = [f[first + ".state"] == s for s in ("created", "declared", "killed")]
    return "\n".join([
        "Kelvane %s {%s, the first 1 (walk stopped at the limit of 1): %d created, %d declared, "
        "%d killed; 1 handle}" % ((f["table"], plural(int(f["table.cells"]), "cell")) +
                                  tuple(int(s) for s in states)),
        "[0] %s" % cell_line(f, first, 1),
        "stopped: walk stopped at the limit of 1"])


def checks(f):
    return [
        ("kelvane table", table_output(f)),
        ("set kelvane-walk-limit 1", None),
        ("kelvane table", limited_table_output(f)),
        ("set kelvane-walk-limit unlimited", None),
        ("kelvane table scene_table_missing_is_an_error", "an error"),
        ("kelvane holders " + f["gear.cell"], holders_output(f)),
        ("kelvane holders (TomCell*)" + f["withdrawn.cell"], re.compile(
            re.escape(cell_line(f, "withdrawn")) + "\n" +
            re.escape("identifier ") + "0x[0-9a-f]+: " +
            on_stack(f["holder.mainLwp"], "kelvane_gdb_commands::Play"))),
        ("kelvane stats", stats_output(f)),
        ("kelvane stats *(Kelvane*)" + f["table"], stats_output(f)),
    ]


def run_checks(facts, where):
    failed = 0
    count = 0
    setting = ""
    for command, expected in checks(facts):
        if expected is None:
            gdb.execute(command)
            setting = "" if command.endswith("unlimited") else ", after " + command
            continue
        count += 1
        label = "%s (%s%s)" % (command, where, setting)
        try:
            got = gdb.execute(command, to_string=True).rstrip("\n")
        except gdb.error as error:
            got = "error: %s" % error
        if expected == "an error":
            matched = got.startswith("error: ")
        elif isinstance(expected, str):
            matched = got == expected
        else:
            matched = expected.fullmatch(got) is not None
            expected = expected.pattern
        if matched:
            print("ok: " + label)
        else:
            failed += 1
            print("FAIL: %s\n  expected: %s\n  got:      %s" % (label, expected, got))
    return count, failed


def sanitized():
    """Whether the program runs under AddressSanitizer."""
    try:
        gdb.parse_and_eval("&__asan_init")
        return True
    except gdb.error:
        return False


def main():
    gdb.execute("source " + os.environ["KELVANE_PRINTERS"])
    gdb.execute("break kelvane_gdb_commands::ShowScene")
    gdb.execute("run " + os.environ["KELVANE_FACTS"])
    facts = read_facts(os.environ["KELVANE_FACTS"])
    count, failed = run_checks(facts, "live")
    if sanitized():
        # The sanitizers' shadow memory would make a core file of terabytes.
        print("core file: not made of a sanitizer build")
        gdb.execute("kill")
    else:
        core = os.environ["KELVANE_FACTS"] + ".core"
        gdb.execute("gcore " + core, to_string=True)
        gdb.execute("kill")
        try:
            gdb.execute("core-file " + core, to_string=True)
            more, more_failed = run_checks(facts, "core file")
        finally:
            os.remove(core)
        count += more
        failed += more_failed
    if failed:
        print("kelvane printers: %d of %d checks failed" % (failed, count))
    else:
        print("kelvane printers: all %d checks passed" % count)


main()
