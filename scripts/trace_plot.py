"""The picture of scripts/trace-plot (see there): TRACE.json OUT.png [--title TEXT]."""
import argparse
import collections
import json
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the back end is chosen)
import matplotlib.ticker  # noqa: E402


def load(path):
    with open(path, encoding="utf-8") as f:
        trace = json.load(f)
    events = trace["traceEvents"]
    names = {e["tid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
    slices = collections.defaultdict(list)   # tid -> [(start ms, dur ms, pid, time-out)]
    depth = collections.defaultdict(list)    # counter name -> [(ms, depth)]
    instants = collections.defaultdict(list)  # tid -> [(ms, text)]
    for e in events:
        if e["ph"] == "X":
            slices[e["tid"]].append((e["ts"] / 1000, e["dur"] / 1000, int(e["name"].split()[1]),
                                     bool(e["args"].get("timeout"))))
        elif e["ph"] == "C":
            depth[e["name"].replace(" depth", "")].append((e["ts"] / 1000, e["args"]["depth"]))
        elif e["ph"] == "i":
            a = e["args"]
            instants[e["tid"]].append((e["ts"] / 1000, f"{e['name']}: FID {a['fid']} PID {a['pid']} {a['ms']} ms"))
    dropped = trace.get("otherData", {}).get("dropped_events", 0)
    return names, slices, depth, instants, dropped


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("trace")
    ap.add_argument("out")
    ap.add_argument("--title", default=None)
    args = ap.parse_args()
    names, slices, depth, instants, dropped = load(args.trace)

    # Rows: the FID loops in FID order, then the other threads.
    tids = sorted(names, key=lambda t: (not names[t].startswith("dz-fid-"), names[t]))
    times = [s[0] + s[1] for v in slices.values() for s in v] + [t for v in instants.values() for t, _ in v]
    start = min([s[0] for v in slices.values() for s in v] + [t for v in instants.values() for t, _ in v] or [0])
    span = max(times or [1]) - start or 1
    min_width = span / 600  # so that a delivery of a few microseconds still shows

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 2.2 + 0.45 * len(tids)), sharex=True,
                                      gridspec_kw={"height_ratios": [max(len(tids), 1), 2]})
    colours = plt.get_cmap("tab10")
    pids_seen = set()
    for row, tid in enumerate(tids):
        for s, d, pid, timeout in slices.get(tid, []):
            top.broken_barh([(s - start, max(d, min_width))], (row - 0.35, 0.7), facecolors=colours(pid % 10),
                            hatch="///" if timeout else None, edgecolor="black" if timeout else None,
                            linewidth=0.3)
            pids_seen.add(pid)
        for t, text in instants.get(tid, []):
            top.plot([t - start], [row], marker="v", color="red", markersize=9)
            top.annotate(text, (t - start, row), textcoords="offset points", xytext=(6, 6), fontsize=7, color="red")
    top.set_yticks(range(len(tids)))
    top.set_yticklabels([names[t] for t in tids])
    top.invert_yaxis()
    top.set_ylim(len(tids) - 0.5, -0.5)
    handles = [plt.Rectangle((0, 0), 1, 1, color=colours(p % 10)) for p in sorted(pids_seen)]
    top.legend(handles, [f"PID {p}" for p in sorted(pids_seen)], loc="upper left", bbox_to_anchor=(1.0, 1.0),
               fontsize=8, title="deliveries to", title_fontsize=8)
    top.set_title(args.title or f"{os.path.basename(args.trace)}: deliveries per thread (hatched: time-outs)"
                  + (f"; {dropped} events dropped" if dropped else ""), fontsize=10)
    top.grid(axis="x", alpha=0.3)

    for name in sorted(depth):
        pts = depth[name]
        bottom.step([t - start for t, _ in pts], [d for _, d in pts], where="post", label=name, linewidth=1)
    bottom.set_ylabel("ring depth")
    bottom.set_xlabel("ms from the first event")
    bottom.set_ylim(bottom=0)
    bottom.yaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    bottom.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8)
    bottom.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(args.out, dpi=80)


if __name__ == "__main__":
    main()
