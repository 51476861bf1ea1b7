#!/usr/bin/python3
"""Checks a trace file of the library against what a test expects of it.

    check_trace.py TRACE.json EXPECT.json

EXPECT holds:
  slices      {"<pid>": count}   "X" slices per receiving PID, exactly
  fid_of      {"<pid>": fid}     each PID's slices lie on the track "dz-fid-<fid>"
  timeouts    {"<pid>": count}   of those, marked as time-out deliveries, exactly
  max_depth   {"<fid>": n}       the FID's depth counter reaches at least n
  instants    {"<name>": count}  instant events per name, at least
  dropped     n                  otherData.dropped_events, exactly

Always checked: the file parses as JSON; every track has a thread_name;
slices of a track never overlap partly (each ends before the next begins);
timestamps never go back on a track; counters lie within 0 to 100.
Prints what is wrong, one line each, and exits 1; exits 0 when all holds.
"""
import collections
import json
import sys


def main(trace_path, expect_path):
    with open(trace_path, encoding="utf-8") as f:
        trace = json.load(f)
    with open(expect_path, encoding="utf-8") as f:
        expect = json.load(f)
    errors = []
    events = trace["traceEvents"]
    names = {e["tid"]: e["args"]["name"] for e in events if e.get("ph") == "M" and e["name"] == "thread_name"}

    slices = collections.Counter()
    timeouts = collections.Counter()
    max_depth = collections.defaultdict(int)
    instants = collections.Counter()
    last_ts = {}
    last_end = {}
    for e in events:
        ph = e["ph"]
        if ph == "M":
            continue
        tid = e["tid"]
        track = names.get(tid)
        if track is None:
            errors.append(f"event {e['name']} on track {tid}, which has no thread_name")
            continue
        ts = float(e["ts"])
        if ts < last_ts.get(tid, 0.0):
            errors.append(f"{track}: timestamp {ts} after {last_ts[tid]}")
        last_ts[tid] = ts
        if ph == "X":
            pid = e["name"].split()[1]
            slices[pid] += 1
            if e["args"]["timeout"]:
                timeouts[pid] += 1
            want = expect.get("fid_of", {}).get(pid)
            if want is not None and track != f"dz-fid-{want}":
                errors.append(f"slice of PID {pid} on {track}, not dz-fid-{want}")
            if ts < last_end.get(tid, 0.0):
                errors.append(f"{track}: slice at {ts} begins before the one before ends ({last_end[tid]})")
            last_end[tid] = ts + float(e["dur"])
        elif ph == "C":
            depth = e["args"]["depth"]
            if not 0 <= depth <= 100:
                errors.append(f"{e['name']}: depth {depth} outside 0 to 100")
            if not e["name"] == f"{track} depth":
                errors.append(f"counter {e['name']} on track {track}")
            max_depth[track.split("-")[-1]] = max(max_depth[track.split("-")[-1]], depth)
        elif ph == "i":
            instants[e["name"]] += 1
        else:
            errors.append(f"unexpected phase {ph}")

    for pid, n in expect.get("slices", {}).items():
        if slices[pid] != n:
            errors.append(f"PID {pid}: {slices[pid]} slices, want {n}")
    for pid in slices:
        if pid not in expect.get("slices", {}):
            errors.append(f"PID {pid}: {slices[pid]} slices, want none")
    for pid, n in expect.get("timeouts", {}).items():
        if timeouts[pid] != n:
            errors.append(f"PID {pid}: {timeouts[pid]} time-out slices, want {n}")
    for fid, n in expect.get("max_depth", {}).items():
        if max_depth[fid] < n:
            errors.append(f"FID {fid}: depth reaches {max_depth[fid]}, want at least {n}")
    for name, n in expect.get("instants", {}).items():
        if instants[name] < n:
            errors.append(f"{instants[name]} instants '{name}', want at least {n}")
    if "dropped" in expect and trace["otherData"]["dropped_events"] != expect["dropped"]:
        errors.append(f"dropped_events {trace['otherData']['dropped_events']}, want {expect['dropped']}")

    for line in errors:
        print(line)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
