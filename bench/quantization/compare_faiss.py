#!/usr/bin/env python3
"""Quantizer benchmark beside faiss-cpu, in one run on the same data.

Makes clustered data (fixed seed), runs quantization_bench on it (mini-batch
k-means training, list assignment, probing plus ranking of a query batch),
then runs faiss-cpu's k-means with the same k and its IndexIVFFlat search with
the very lists the quantizer trained (its centroids as faiss's coarse
quantizer) and the same n_probes, and prints one table with the targets.

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_BUILD_BENCH=ON \
        -DVELQUIN_BUILD_TESTS=OFF -DVELQUIN_BUILD_PYTHON=OFF && ninja -C build-bench quantization_bench
    .venv/bin/pip install -r bench/requirements.txt
    .venv/bin/python bench/quantization/compare_faiss.py [--bench build-bench/bench/quantization/quantization_bench]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def make_data(rows, dim, queries, clusters, noise, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim), dtype=np.float32)

    def draw(n):
        picked = centres[rng.integers(0, clusters, n)]
        return (picked + noise * rng.standard_normal((n, dim), dtype=np.float32)).astype(np.float32)

    return draw(rows), draw(queries)


def mean_squared_distance(faiss, data, centroids):
    index = faiss.IndexFlatL2(centroids.shape[1])
    index.add(centroids)
    distances, _ = index.search(data, 1)
    return float(distances.mean())


def best_of(runs, fn):
    best, result = None, None
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main():
    default_bench = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build-bench",
                                 "bench", "quantization", "quantization_bench")
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=default_bench)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=10_000)
    parser.add_argument("--lists", type=int, default=1024)
    parser.add_argument("--n-probes", type=int, default=16)
    parser.add_argument("--top-k", type=int, default=10)
    parser.add_argument("--max-iters", type=int, default=100)
    parser.add_argument("--batch-size", type=int, default=2048)
    parser.add_argument("--clusters", type=int, default=1024)
    parser.add_argument("--noise", type=float, default=0.35)
    parser.add_argument("--faiss-niter", type=int, default=25)
    args = parser.parse_args()

    import faiss  # from bench/requirements.txt

    print(f"making {args.rows:,} x {args.dim} vectors in {args.clusters} clusters, {args.queries:,} queries",
          flush=True)
    data, queries = make_data(args.rows, args.dim, args.queries, args.clusters, args.noise, seed=7)

    with tempfile.TemporaryDirectory(prefix="quant-bench-") as tmp:
        paths = {name: os.path.join(tmp, name) for name in ("data", "queries", "centroids", "results", "json")}
        data.tofile(paths["data"])
        queries.tofile(paths["queries"])
        command = [args.bench, f"--data={paths['data']}", f"--queries={paths['queries']}", f"--dim={args.dim}",
                   f"--lists={args.lists}", f"--n_probes={args.n_probes}", f"--top_k={args.top_k}",
                   f"--max_iters={args.max_iters}", f"--batch_size={args.batch_size}",
                   f"--centroids_out={paths['centroids']}", f"--results_out={paths['results']}",
                   f"--benchmark_out={paths['json']}", "--benchmark_out_format=json"]
        print("running", os.path.basename(args.bench), flush=True)
        subprocess.run(command, check=True, stdout=sys.stderr)
        with open(paths["json"]) as f:
            ours = {b["name"].split("/")[0]: b for b in json.load(f)["benchmarks"]}
        centroids = np.fromfile(paths["centroids"], dtype=np.float32).reshape(args.lists, args.dim)
        with open(paths["results"]) as f:
            our_ids = [line.split() for line in f.read().splitlines()]

    print("running faiss-cpu", faiss.__version__, flush=True)
    kmeans = faiss.Kmeans(args.dim, args.lists, niter=args.faiss_niter, seed=1234)
    faiss_train, _ = best_of(1, lambda: kmeans.train(data))
    faiss_mse = mean_squared_distance(faiss, data, kmeans.centroids)
    our_mse = mean_squared_distance(faiss, data, centroids)

    quantizer = faiss.IndexFlatL2(args.dim)
    quantizer.add(centroids)
    ivf = faiss.IndexIVFFlat(quantizer, args.dim, args.lists)
    ivf.add(data)
    ivf.nprobe = args.n_probes
    faiss_search, (_, faiss_ids) = best_of(3, lambda: ivf.search(queries, args.top_k))
    agree = np.mean([len(set(map(int, ours_row)) & set(theirs[theirs >= 0].tolist())) / max(1, len(theirs))
                     for ours_row, theirs in zip(our_ids, faiss_ids)])

    train, assign, search = ours["BM_TrainQuantizers"], ours["BM_QuantizeEmbeddings"], ours["BM_ProbeAndRank"]
    threads = faiss.omp_get_max_threads()
    print()
    print(f"quantizer vs faiss-cpu {faiss.__version__}: {args.rows:,} x {args.dim}, {args.lists} lists, "
          f"{args.queries:,} queries, n_probes {args.n_probes}, top_k {args.top_k}, {threads} threads")
    print(f"  training: ours mini-batch k-means, batch {args.batch_size}, {args.max_iters} steps; "
          f"faiss k-means, {args.faiss_niter} iterations")
    rows = [
        ("k-means seconds", train["seconds"], faiss_train, "reported as a ratio"),
        ("k-means mean squared distance", our_mse, faiss_mse, "ratio <= 1.05"),
        ("probe + rank seconds", search["seconds"], faiss_search, "ratio <= 1.5"),
    ]
    print(f"  {'':34}{'ours':>12}{'faiss':>12}{'ratio':>9}  target")
    for name, mine, theirs, target in rows:
        ratio = mine / theirs if theirs else float("nan")
        verdict = ""
        if "<=" in target:
            verdict = "  met" if ratio <= float(target.split()[-1]) else "  NOT met"
        print(f"  {name:34}{mine:12.4f}{theirs:12.4f}{ratio:9.3f}  {target}{verdict}")
    print(f"  training GFLOP/s                  {train['GFLOP/s']:12.1f}")
    print(f"  list assignment of all vectors    {assign['seconds']:12.4f} s, {assign['GFLOP/s']:.1f} GFLOP/s")
    print(f"  probing                           {search['probe_seconds']:12.4f} s, "
          f"{search['probe_GFLOP/s']:.1f} GFLOP/s")
    print(f"  ranking                           {search['rank_seconds']:12.4f} s, "
          f"{search['rank_GFLOP/s']:.1f} GFLOP/s, {search['scanned_per_query']:.0f} candidates per query")
    print(f"  top-{args.top_k} agreement with faiss      {agree:12.4f}")


if __name__ == "__main__":
    main()
