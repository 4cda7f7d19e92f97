#!/usr/bin/env python3
"""Turns Google Benchmark JSON (with median aggregates) into the side-by-side markdown table.

Benchmarks are named "<workload>/<implementation>[/<arg>]"; "orx" is ours, "floor" is the
least the index's format must do for the workload (no store behind it), every other
implementation is a peer of the same workload.
"""
import json
import sys
from collections import OrderedDict


FLOOR = "floor"


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def main(path):
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    rows = OrderedDict()
    peers = []
    extras = {}
    peaks = {}
    # The median of repeated runs; a benchmark that ran once has only its one run.
    medians = {b["run_name"] for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median" and (
                b.get("run_type") != "iteration" or b["run_name"] in medians):
            continue
        # Drop the run options Google Benchmark appends ("iterations:3", "manual_time", ...).
        parts = [p for p in b["run_name"].split("/")
                 if ":" not in p and p not in ("manual_time", "real_time")]
        workload, impl = parts[0], parts[1]
        if len(parts) > 2:
            workload += f" ({parts[2]} keys)"
        if "items_per_second" in b and workload.endswith("_4proc"):
            value = ("rate", b["items_per_second"])
        else:
            value = ("time", b["real_time"] * scale[b["time_unit"]])
        rows.setdefault(workload, {})[impl] = value
        if "file_bytes" in b:
            # (size at the end, size before the timed steps when the workload records it)
            extras.setdefault(workload, {})[impl] = (b["file_bytes"], b.get("file_bytes_start"))
        if "peak_rss_bytes" in b:
            peaks.setdefault(workload, {})[impl] = b["peak_rss_bytes"]
        if impl not in ("orx", FLOOR) and impl not in peers:
            peers.append(impl)

    columns = peers + [FLOOR] if any(FLOOR in impls for impls in rows.values()) else peers
    header = ["workload", "orx"] + columns + [f"{p} / orx" for p in columns]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for workload, impls in rows.items():
        def cell(impl):
            if impl not in impls:
                return "–"
            kind, v = impls[impl]
            text = f"{v / 1e6:.3g} M/s" if kind == "rate" else fmt_time(v)
            if workload in peaks and impl in peaks[workload]:
                text += f", peak RSS {peaks[workload][impl] / 1048576:.3g} MiB"
            if workload in extras and impl in extras[workload]:
                end, start = extras[workload][impl]
                before = "" if start is None else f"{start / 1048576:.3g} → "
                text += f", {before}{end / 1048576:.3g} MiB"
            return text

        def ratio(peer):
            if "orx" not in impls or peer not in impls:
                return "–"
            kind, ours = impls["orx"]
            _, theirs = impls[peer]
            r = ours / theirs if kind == "rate" else theirs / ours
            return f"{r:.2f}" if r >= 0.01 else f"{r:.2g}"

        line = [workload, cell("orx")] + [cell(p) for p in columns] + [ratio(p) for p in columns]
        print("| " + " | ".join(line) + " |")
    print()
    print("Times are medians per operation, or per whole fill for the build and load rows (lower")
    print("is better); rates are aggregate operations per second (higher is better); a ratio above")
    print("1 means ours is faster. Sizes are the file's allocated bytes at the end (\"a → b\":")
    print("before the timed steps and at the end).")
    if FLOOR in columns:
        print()
        print("The floor column is no store: it is only the memmoves our index format must make")
        print("for the workload, the entries (132 bytes: a 128-byte key and a 4-byte link) after each")
        print("inserted or removed key shifted by one slot, on the same keys in the same order at the")
        print("places they take, over a buffer as large as the index. \"floor / orx\" says how close")
        print("ours is to it: 0.8 means ours costs 1.25 times the floor; what is left above it is the")
        print("search, the records, the heap, the lock and the file.")
    if any(w.startswith("sid.open") for w in rows):
        print()
        print("sid.open is opening an existing, filled store file and closing it again; sid.open_use")
        print("adds the store's first use (one look-up and one read-modify-write that keeps the")
        print("record), which also pays for the pages it reads for the first time. Opening a 100 000-key")
        print("file is compared with opening a one-key file: for ours the ratio of the two rows is")
        print("what matters (how much of opening grows with the file).")
        for name in ("sid.open", "sid.open_use"):
            one, full = rows.get(f"{name} (1 keys)", {}), rows.get(f"{name} (100000 keys)", {})
            if "orx" in one and "orx" in full:
                r = full["orx"][1] / one["orx"][1]
                print(f"Ours, {name}: {r:.0f} times the one-key figure." if r >= 100 else
                      f"Ours, {name}: {r:.3g} times the one-key figure.")
    if any(w.startswith("sid.tool_") for w in rows):
        print()
        print("sid.tool_* run `orxlocal sid` as a process per command (its start included).")
        print("sid.tool_resolve and sid.tool_show look up one key: the 100 000-key row against the")
        print("one-key row is what the file's size adds. sid.tool_memory_* give each read command's")
        print("peak resident set (the tool's own code and libraries included) on the large file.")
        for name in ("sid.tool_resolve", "sid.tool_show"):
            one, full = rows.get(f"{name} (1 keys)", {}), rows.get(f"{name} (100000 keys)", {})
            if "orx" in one and "orx" in full:
                print(f"Ours, {name}: {full['orx'][1] / one['orx'][1]:.3g} times the one-key figure.")


if __name__ == "__main__":
    main(sys.argv[1])
