"""What the bench scripts share: the packages they need, the bench build, and
the reading of Google Benchmark's JSON into times per component.

Benchmarks are named Operation/Implementation/N, or OperationRandom/...
for the same operation visiting the components in a fixed random order.
"""

import fcntl
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BIN = ROOT / "build" / "bench" / "bin"

IMPLEMENTATIONS = ("Kelvane", "LeastWork", "Floor", "StdMap", "AbslMap")
OPERATIONS = ("Declare", "Lookup", "GetComponent", "Remove", "Clear", "QueryGlue1", "QueryGlue4")
ORDERS = ("allocation", "random")
RANDOM = "Random"


def need(program, packages):
    """Installs the missing Debian packages of `packages` ({package: present})
    with apt-get when run as root, as CI does; otherwise says what to install
    and exits."""
    missing = [package for package, present in packages.items() if not present]
    if not missing:
        return
    if os.geteuid() == 0 and shutil.which("apt-get"):
        print(f"{program}: installing {' '.join(missing)}", file=sys.stderr)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-q"], check=True, env=env, stdout=subprocess.DEVNULL)
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", *missing],
                       check=True, env=env, stdout=subprocess.DEVNULL)
        return
    sys.exit(f"{program}: needs the Debian packages {' '.join(missing)}; "
             f"install them with: apt-get install {' '.join(missing)}")


_lock = None  # the open lock file, held until the process ends


def lock_build(program):
    """Takes the lock on the bench build directory for the rest of this
    process, waiting while another bench script holds it: one script at a time
    builds there and runs what it built, so that no run finds it half-built or
    has its programs replaced under it."""
    global _lock
    if _lock is not None:
        return
    directory = ROOT / "build" / "bench"
    directory.mkdir(parents=True, exist_ok=True)
    _lock = open(directory.parent / "bench.lock", "a", encoding="utf-8")
    try:
        fcntl.flock(_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"{program}: waiting for another bench script to finish with {directory}",
              file=sys.stderr)
        fcntl.flock(_lock, fcntl.LOCK_EX)


def build_bench(program):
    """Configures (when needed) and builds the bench preset, under the lock
    of lock_build, which stays taken until the process ends."""
    lock_build(program)
    need(program, {
        "libbenchmark-dev": Path("/usr/include/benchmark/benchmark.h").exists(),
        "libabsl-dev": Path("/usr/include/absl/container/flat_hash_map.h").exists(),
    })
    quiet = {"cwd": ROOT, "check": True, "stdout": subprocess.DEVNULL}
    if not (ROOT / "build" / "bench" / "Makefile").exists():
        subprocess.run(["cmake", "--preset", "bench"], **quiet)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    subprocess.run(["cmake", "--build", "--preset", "bench", "-j", jobs], **quiet)


def split_name(name):
    """(operation, order, implementation, N) of a benchmark's name."""
    operation, implementation, count = name.split("/")[:3]
    order = "allocation"
    if operation.endswith(RANDOM):
        operation, order = operation[: -len(RANDOM)], "random"
    return operation, order, implementation, int(count)


class Results:
    """The times per component (ns, thread CPU time) of one run, from the
    medians of its repetitions, or from the mean of its runs when it has no
    aggregates; and the heap bytes per declared component."""

    _SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

    def __init__(self, path):
        with open(path, encoding="utf-8") as file:
            data = json.load(file)
        self.context = data.get("context", {})
        runs = data.get("benchmarks", [])
        medians = [run for run in runs if run.get("aggregate_name") == "median"]
        chosen = medians or [run for run in runs if run.get("run_type", "iteration") == "iteration"]
        sums = {}
        bytes_sums = {}
        for run in chosen:
            if run.get("error_occurred"):
                continue
            key = split_name(run.get("run_name", run["name"]))
            count = key[3]
            time = run["cpu_time"] * self._SCALE[run.get("time_unit", "ns")] / count
            total, runs_seen = sums.get(key, (0.0, 0))
            sums[key] = (total + time, runs_seen + 1)
            if "bytes_per_component" in run:
                total, runs_seen = bytes_sums.get(key, (0.0, 0))
                bytes_sums[key] = (total + run["bytes_per_component"], runs_seen + 1)
        self.time = {key: total / seen for key, (total, seen) in sums.items()}
        self.bytes = {(key[2], key[3]): total / seen for key, (total, seen) in bytes_sums.items()}
        self.sizes = sorted({key[3] for key in self.time})
        self.repetitions = max((run.get("repetitions", 1) for run in runs), default=1)

    def operations(self):
        """The operations measured, in the report's order."""
        present = {key[0] for key in self.time}
        return [operation for operation in OPERATIONS if operation in present]

    def orders(self, operation):
        """The orders in which `operation` was measured."""
        present = {key[1] for key in self.time if key[0] == operation}
        return [order for order in ORDERS if order in present]

    def get(self, operation, order, implementation, count):
        return self.time.get((operation, order, implementation, count))


def label(operation, order):
    """The benchmark's own name for an operation in an order."""
    return operation + (RANDOM if order == "random" else "")


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def cell(value, digits):
    return "-" if value is None else f"{value:.{digits}f}"


def print_table(header, rows, markdown, right_from=1):
    """Rows of strings as a markdown table or as aligned text."""
    if markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "|".join("---" if i < right_from else "---:" for i in range(len(header))) + "|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        return
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(str(value).ljust(widths[i]) if i < right_from else str(value).rjust(widths[i])
                        for i, value in enumerate(row)).rstrip())


INSTRUCTION_LIMIT = 1.10  # Kelvane's instructions over LeastWork's, every operation and order


def instruction_ratios(counts):
    """Per operation, Kelvane's instructions over LeastWork's in the worse of
    its orders, from {operation label: {implementation: count}}."""
    ratios = {}
    for operation, per in counts.items():
        value = ratio(per.get("Kelvane"), per.get("LeastWork"))
        if value is None:
            continue
        base = operation[: -len(RANDOM)] if operation.endswith(RANDOM) else operation
        ratios[base] = max(ratios.get(base, 0.0), value)
    return ratios


def print_instructions(counts, markdown):
    """The table of bench/instructions: {operation: {implementation: count}},
    and the verdict on Kelvane/LeastWork."""
    header = ["Operation", *IMPLEMENTATIONS, *(f"K/{name}" for name in IMPLEMENTATIONS[1:])]
    rows = []
    for operation, per in counts.items():
        values = [per.get(name) for name in IMPLEMENTATIONS]
        rows.append([operation, *(cell(v, 1) for v in values),
                     *(cell(ratio(values[0], v), 2) for v in values[1:])])
    print_table(header, rows, markdown)
    over = {operation: ratio(per.get("Kelvane"), per.get("LeastWork")) for operation, per in counts.items()}
    missed = [f"{operation} {value:.2f}" for operation, value in over.items()
              if value is not None and value > INSTRUCTION_LIMIT]
    if any(value is not None for value in over.values()):
        print(f"\nKelvane/LeastWork <= {INSTRUCTION_LIMIT:.2f} in every operation and order: " +
              ("met" if not missed else "missed (" + ", ".join(missed) + ")"))


PAIRED_OPERATIONS = ("Declare", "Lookup", "GetComponent", "Remove", "Clear")
GROUPS = 5  # disjoint groups of repetitions, for the spread of a paired ratio
# The paired targets against LeastWork: (order, N, limit).
PAIRED_TARGETS = (("allocation", 1 << 10, 1.15), ("random", 1 << 20, 1.25))


def paired_ratio(mine, theirs):
    """The ratio of two sides' fastest repetitions ({repetition: time}), and
    the lowest and highest such ratio over GROUPS disjoint groups of the
    repetitions."""
    groups = []
    for group in range(GROUPS):
        a = [t for r, t in mine.items() if r % GROUPS == group]
        b = [t for r, t in theirs.items() if r % GROUPS == group]
        if a and b:
            groups.append(min(a) / min(b))
    return min(mine.values()) / min(theirs.values()), min(groups), max(groups)


def print_paired(path, markdown):
    """The table of a paired run (bench/run --paired, its JSON at `path`):
    per operation, order and N, each side's fastest repetition and the ratio
    of Kelvane's to each yardstick's with its spread, the lowest and highest
    ratio of minima over GROUPS disjoint groups of repetitions; LeastWork's to
    StdMap's the same way when both ran; then the verdicts on the paired
    targets when LeastWork ran."""
    with open(path, encoding="utf-8") as file:
        data = json.load(file)
    times = {}  # (operation, order, implementation, N) -> {repetition: ns per component}
    for run in data.get("benchmarks", []):
        if run.get("run_type") != "iteration" or run.get("error_occurred"):
            continue
        operation, order, implementation, count = split_name(run["run_name"])
        ns = run["cpu_time"] * Results._SCALE[run.get("time_unit", "ns")] / count
        times.setdefault((operation, order, implementation, count), {})[run.get("repetition_index", 0)] = ns
    yardsticks = [name for name in IMPLEMENTATIONS[1:] if any(key[2] == name for key in times)]
    if not yardsticks or not any(key[2] == "Kelvane" for key in times):
        sys.exit(f"{path}: not a paired run of Kelvane and a yardstick")
    # Ratios shown: Kelvane to each yardstick, then LeastWork to StdMap.
    pairs = [("Kelvane", name) for name in yardsticks]
    if "LeastWork" in yardsticks and "StdMap" in yardsticks:
        pairs.append(("LeastWork", "StdMap"))
    short = {"Kelvane": "K"}
    sizes = sorted({key[3] for key in times})
    repetitions = max(len(per) for per in times.values())
    rows, worst = [], {}
    for operation in PAIRED_OPERATIONS:
        for order in ORDERS:
            for count in sizes:
                sides = {name: times.get((operation, order, name, count))
                         for name in ("Kelvane", *yardsticks)}
                if not all(sides.values()):
                    continue
                row = [label(operation, order), str(count),
                       *(f"{min(per.values()):.1f}" for per in sides.values())]
                for a, b in pairs:
                    value, low, high = paired_ratio(sides[a], sides[b])
                    row += [f"{value:.2f}", f"{low:.2f}-{high:.2f}"]
                    if (a, b) == ("Kelvane", "LeastWork"):
                        for target in PAIRED_TARGETS:
                            if (order, count) == target[:2]:
                                worst[target] = max(worst.get(target, 0.0), value)
                rows.append(row)
    context = data.get("context", {})
    print(f"Paired run at {context.get('date', '?')}: Kelvane and {', '.join(yardsticks)} "
          f"interleaved, {repetitions} repetitions each; ns per component of the fastest "
          f"repetition (thread CPU time), ratios with their spread over {GROUPS} groups")
    print()
    header = ["Operation", "N", "Kelvane", *yardsticks]
    for a, b in pairs:
        header += [f"{short.get(a, a)}/{b}", "spread"]
    print_table(header, rows, markdown)
    if worst:
        print()
        for (order, count, limit), value in worst.items():
            print(f"Kelvane/LeastWork ≤ {limit:.2f} in {order} order at N = {count}: worst {value:.2f}, "
                  + ("met" if value <= limit else "missed"))
