#!/usr/bin/env python3
"""Index benchmark: the encrypted index beside faiss-cpu's IndexIVFFlat.

Makes clustered data (fixed seed) and its exact neighbours, runs index_bench
on each store, then runs faiss-cpu with the very lists the index trained
(its centroids as faiss's coarse quantizer) and the same n_probes, and prints
one table. faiss is the plaintext limit: the index pays for the key tree, the
store reads and opening every candidate row on top of the same scan.

    make bench   # builds build-bench/bench/index/index_bench
    .venv/bin/python bench/index/run_index_bench.py [--stores memory,postgres,redis]

PostgreSQL and Redis come from scripts/services.sh (source its env file).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def make_data(items, dim, queries, clusters, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)
    base = centres[rng.integers(0, clusters, items)]
    base = (base + 0.35 * rng.standard_normal((items, dim))).astype(np.float32)
    query = centres[rng.integers(0, clusters, queries)]
    query = (query + 0.35 * rng.standard_normal((queries, dim))).astype(np.float32)
    return base, query


def exact_neighbours(base, query, k=10):
    b = base.astype(np.float64)
    norms = (b * b).sum(axis=1)
    out = np.empty((len(query), k), dtype=np.int32)
    for start in range(0, len(query), 250):
        q = query[start:start + 250].astype(np.float64)
        d = norms[None, :] - 2.0 * q @ b.T
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, axis=1).argsort(axis=1)
        out[start:start + 250] = np.take_along_axis(part, order, axis=1)
    return out


def recall(found, truth):
    hits = sum(len(set(f[f >= 0]) & set(t)) for f, t in zip(found, truth))
    return hits / truth.size


def run_faiss(base, query, truth, centroids, lists, probes, single_count):
    import faiss

    dim = base.shape[1]
    quantizer = faiss.IndexFlatL2(dim)
    quantizer.add(centroids)
    index = faiss.IndexIVFFlat(quantizer, dim, lists)
    assert index.is_trained
    index.add(base)
    rows = {}
    for n_probes in probes:
        index.nprobe = n_probes
        start = time.perf_counter()
        _, found = index.search(query, 10)
        batch_s = time.perf_counter() - start
        start = time.perf_counter()
        single = [index.search(query[i:i + 1], 10)[1][0] for i in range(single_count)]
        single_s = time.perf_counter() - start
        rows[n_probes] = {
            "batch_qps": len(query) / batch_s,
            "batch_recall": recall(found, truth),
            "single_qps": single_count / single_s,
            "single_recall": recall(np.array(single), truth[:single_count]),
        }
    return rows, faiss.omp_get_max_threads()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build-bench")
    parser.add_argument("--items", type=int, default=100000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--lists", type=int, default=128)
    parser.add_argument("--clusters", type=int, default=1000)
    parser.add_argument("--stores", default="memory,postgres,redis")
    parser.add_argument("--single", type=int, default=200, help="queries also run one per call")
    parser.add_argument("--probes", type=int, nargs="+", default=[1, 2, 4, 8, 16, 32])
    args = parser.parse_args()

    binary = os.path.join(args.build_dir, "bench", "index", "index_bench")
    if not os.path.exists(binary):
        sys.exit(f"{binary} not found: run `make bench` first")

    base, query = make_data(args.items, args.dim, args.queries, args.clusters, seed=42)
    truth = exact_neighbours(base, query)
    results, centroids = [], None
    with tempfile.TemporaryDirectory(prefix="velquin-index-bench-") as data_dir:
        base.tofile(os.path.join(data_dir, "base.f32"))
        query.tofile(os.path.join(data_dir, "queries.f32"))
        truth.tofile(os.path.join(data_dir, "gt.i32"))
        for store in args.stores.split(","):
            command = [binary, data_dir, str(args.items), str(args.dim), str(args.queries),
                       str(args.lists), store, str(args.single)] + [str(p) for p in args.probes]
            print(f"running {store} ...", file=sys.stderr, flush=True)
            proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for line in proc.stdout:
                if line.startswith("{"):
                    results.append(json.loads(line))
                    print(f"  {line.strip()}", file=sys.stderr, flush=True)
            if proc.wait() != 0:
                print(f"{store}: index_bench failed: {proc.stderr.read().strip()}", file=sys.stderr)
                continue
            if centroids is None:
                path = os.path.join(data_dir, "centroids.f32")
                centroids = np.fromfile(path, dtype=np.float32).reshape(args.lists, args.dim)

    if centroids is None:
        sys.exit("no store ran")
    faiss_rows, faiss_threads = run_faiss(base, query, truth, centroids, args.lists, args.probes, args.single)

    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"\nmachine: {os.cpu_count()} cores, load average {load}; OMP_WAIT_POLICY="
          f"{os.environ.get('OMP_WAIT_POLICY', '(default)')}")
    print(f"{args.items} x {args.dim} clustered vectors ({args.clusters} clusters), {args.queries} queries, "
          f"{args.lists} lists, top 10; faiss IndexIVFFlat on the index's own lists, {faiss_threads} threads")
    print("\nUpsert (batches of 10,000) and training")
    for r in results:
        if r["kind"] == "upsert":
            print(f"  {r['store']:<9} {r['items_per_s']:>10.0f} items/s")
        if r["kind"] == "train":
            print(f"  {r['store']:<9} trained {r['lists']} lists in {r['seconds']:.1f} s")

    print(f"\nQueries: recall@10 and queries/s (batch: all {args.queries} in one call; single: the first "
          f"{min(args.single, args.queries)} one per call); ratio = faiss qps / index qps "
          "(targets at recall >= 0.95: batch, cache off <= 3; single, cache on <= 5)")
    header = (f"  {'store':<9}{'probes':>7}{'cache':>6} | {'batch rec':>9}{'qps':>9}{'faiss':>9}{'ratio':>7}"
              f" | {'single rec':>10}{'qps':>8}{'faiss':>8}{'ratio':>7}")
    print(header)
    for r in results:
        if r["kind"] != "query":
            continue
        f = faiss_rows[r["n_probes"]]
        print(f"  {r['store']:<9}{r['n_probes']:>7}{'on' if r['cache'] else 'off':>6} | "
              f"{r['batch_recall']:>9.3f}{r['batch_qps']:>9.0f}{f['batch_qps']:>9.0f}"
              f"{f['batch_qps'] / r['batch_qps']:>7.1f} | "
              f"{r['single_recall']:>10.3f}{r['single_qps']:>8.0f}{f['single_qps']:>8.0f}"
              f"{f['single_qps'] / r['single_qps']:>7.1f}")
    print(f"  faiss recall@10 by probes: " +
          ", ".join(f"{p}: {faiss_rows[p]['batch_recall']:.3f}" for p in args.probes))

    print("\nWhere one batch call's time goes (cache off), milliseconds; each step's median over 3 calls")
    names = ["probing", "key tree", "entries read", "rows read", "opening", "merge and rest", "ranking"]
    print(f"  {'store':<9}{'probes':>7}{'rows':>8}{'total':>9}" + "".join(f"{n:>15}" for n in names))
    for r in results:
        if r["kind"] == "steps":
            print(f"  {r['store']:<9}{r['n_probes']:>7}{r['candidates']:>8.0f}{r['total'] * 1e3:>9.2f}" +
                  "".join(f"{r['steps'].get(n, 0) * 1e3:>15.2f}" for n in names))

if __name__ == "__main__":
    main()
