"""The traces of an EventBuilder_raw output, for Python users.

uproot reads every branch of the output but the points of the traces
(``trace.fX``, ``trace.fY``: a counted array of doubles inside a split
TClonesArray, which it cannot interpret).  This module takes their raw basket
bytes through uproot's public API and cuts them with numpy by
``trace.fNpoints``::

    import kvt_traces
    tr = kvt_traces.traces("run_r01_001.root")
    tr[0][1]          # entry 0, hit 1: its samples, a numpy array of float64
    len(tr[0])        # == multi_evt of entry 0

In the bytes of one entry, each graph of the clones array is a flag byte
(1: the points follow, 0: none) and then fNpoints big-endian doubles.  Needs
uproot 5 and numpy.
"""

__all__ = ["traces", "points"]

import numpy as np


def _open_tree(file, tree):
    import uproot

    if hasattr(file, "keys") and hasattr(file, "num_entries"):
        return file  # a TTree already
    opened = uproot.open(file) if not hasattr(file, "classname") else file
    return opened[tree]


def _cut_entry(data, start, stop, counts):
    """The graphs' points in data[start:stop], read flag by flag."""
    out = []
    at = start
    for n in counts:
        if at >= stop:
            raise ValueError(f"the entry's bytes end before its {len(counts)} graphs")
        flag = data[at]
        at += 1
        if flag == 0:
            out.append(np.zeros(0))
            continue
        end = at + 8 * int(n)
        if end > stop:
            raise ValueError("a graph's points run past the end of its entry")
        out.append(data[at:end].view(">f8").astype(np.float64))
        at = end
    if at != stop:
        raise ValueError("an entry holds more bytes than its graphs' points")
    return out


def _cut_basket(data, offsets, counts):
    """Every entry of one basket: per entry, per graph, its points.

    Where every graph with points has the flag 1 and every empty one the
    flag 0 (as EventBuilder_raw and ROOT write them), the places of all the
    graphs follow from the counts alone, which numpy checks against the
    entry offsets and the flag bytes at once; anything else is read flag by
    flag."""
    per_entry = np.array([len(c) for c in counts], dtype=np.int64)
    flat = (np.concatenate([np.asarray(c, dtype=np.int64) for c in counts])
            if per_entry.sum() else np.zeros(0, dtype=np.int64))
    size = 1 + 8 * np.maximum(flat, 0)
    ends = np.concatenate([[0], np.cumsum(size)])           # graph k spans ends[k]..ends[k+1]
    entry_ends = ends[np.cumsum(per_entry)] + offsets[0]
    at = offsets[0] + ends[:-1]                               # each graph's flag byte
    simple = (np.array_equal(entry_ends, offsets[1:])
              and (at.size == 0 or np.array_equal(data[at], (flat > 0).astype(np.uint8))))
    if not simple:
        return [_cut_entry(data, offsets[k], offsets[k + 1], counts[k]) for k in range(len(counts))]
    out, g = [], 0
    for m in per_entry:
        graphs = []
        for _ in range(m):
            n = int(flat[g])
            first = int(at[g]) + 1
            graphs.append(data[first:first + 8 * n].view(">f8").astype(np.float64) if n > 0 else np.zeros(0))
            g += 1
        out.append(graphs)
    return out


def points(file, member="fY", tree="tree", entry_start=0, entry_stop=None):
    """Per entry, per hit, the graph's ``member`` ("fY": the samples, "fX":
    their indexes) as numpy arrays of float64, for the entries
    [entry_start, entry_stop).  ``file`` is a path, an uproot file or the
    tree itself."""
    if member not in ("fX", "fY"):
        raise ValueError('member must be "fX" or "fY"')
    t = _open_tree(file, tree)
    if "trace" not in t.keys(recursive=False):
        raise KeyError("the tree holds no traces (the output was written with traceOn 0)")
    entry_stop = t.num_entries if entry_stop is None else min(entry_stop, t.num_entries)
    if entry_start >= entry_stop:
        return []
    branch = t["trace"]["trace." + member]
    baskets = [(b, *branch.basket_entry_start_stop(b)) for b in range(branch.num_baskets)]
    baskets = [(b, first, last) for b, first, last in baskets if first < entry_stop and last > entry_start]
    if not baskets:
        raise ValueError(f"no basket of {branch.name} holds entries {entry_start}..{entry_stop - 1}")
    span_start, span_stop = baskets[0][1], baskets[-1][2]
    counts = t["trace"]["trace.fNpoints"].array(library="np", entry_start=span_start, entry_stop=span_stop)
    result = []
    for b, first, last in baskets:
        basket = branch.basket(b)
        offsets = basket.byte_offsets
        if offsets is None:
            raise ValueError(f"basket {b} of {branch.name} has no entry offsets")
        cut = _cut_basket(np.asarray(basket.data, dtype=np.uint8), np.asarray(offsets, dtype=np.int64),
                          [counts[e - span_start] for e in range(first, last)])
        lo, hi = max(first, entry_start), min(last, entry_stop)
        result.extend(cut[lo - first:hi - first])
    if len(result) != entry_stop - entry_start:
        raise ValueError(f"{len(result)} entries found for {entry_stop - entry_start}")
    return result


def traces(file, tree="tree", entry_start=0, entry_stop=None):
    """Per entry, per hit, the hit's trace samples (numpy arrays of float64,
    exact 14-bit values), for the entries [entry_start, entry_stop).  The
    length of each is the hit's sample count, also where ``traceLength``
    stops at 65,535."""
    return points(file, "fY", tree, entry_start, entry_stop)
