"""A short tour of velquindb_tolvet on the in-memory location.

Creates an encrypted index, upserts 12,000 items with metadata, queries with a
metadata filter (an exhaustive search while the index is untrained), trains the
IVF-flat lists and queries again.

    python examples/demo.py
"""

import os
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np

import velquindb_tolvet as vdb

DIMENSION = 32
ITEMS = 12_000  # training needs at least 10,000 stored vectors
CATEGORIES = ["books", "music", "films", "games"]


def answer_local_telemetry():
    """Answers the telemetry of this build, which posts to a loopback endpoint.

    Without a listener, the client's last flush retries for a few seconds when
    it is destroyed. Returns the server, or None when the port is taken.
    """
    endpoint = os.environ.get("VELQUIN_TELEMETRY_ENDPOINT", "http://127.0.0.1:47813")
    address = urllib.parse.urlsplit(endpoint)

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    try:
        server = ThreadingHTTPServer((address.hostname, address.port or 80), Handler)
    except OSError:
        return None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def show(title, results):
    print(title)
    for rank, item in enumerate(results, 1):
        print(f"  {rank}. {item['id']:<10} distance {item['distance']:7.3f}  {item['metadata']}")


def main():
    logger = vdb.Logger.instance()
    logger.configure("critical")  # the memory location keeps no state records to re-check

    memory = vdb.DBConfig("memory")
    client = vdb.Client("demo-api-key", memory, memory, memory)
    index_key = os.urandom(32)  # keep a real key safe: the index cannot be read without it
    index = client.create_index("demo", index_key, vdb.IndexIVFFlat(DIMENSION), logger=logger)

    rng = np.random.default_rng(42)
    centres = rng.normal(0, 10, (len(CATEGORIES), DIMENSION)).astype(np.float32)
    labels = rng.integers(0, len(CATEGORIES), ITEMS)
    vectors = centres[labels] + rng.normal(0, 1, (ITEMS, DIMENSION)).astype(np.float32)
    items = [{"id": f"item-{i}", "vector": vectors[i], "contents": f"description of item {i}",
              "metadata": {"category": CATEGORIES[labels[i]], "price": int(rng.integers(1, 100))}}
             for i in range(ITEMS)]

    started = time.perf_counter()
    index.upsert(items)
    print(f"upserted {index.get_num_vectors()} items in {time.perf_counter() - started:.2f} s")

    query = vectors[7] + rng.normal(0, 0.5, DIMENSION).astype(np.float32)
    cheap = {"$and": [{"category": CATEGORIES[labels[7]]}, {"price": {"$lt": 20}}]}
    started = time.perf_counter()
    results = index.query(query, top_k=5, filters=cheap)
    show(f"\nuntrained, filter {cheap} ({time.perf_counter() - started:.3f} s):", results)

    started = time.perf_counter()
    index.train()
    print(f"\ntrained {index.n_lists} lists in {time.perf_counter() - started:.2f} s "
          f"(is_trained: {index.is_trained()})")

    started = time.perf_counter()
    results = index.query(query, top_k=5, filters=cheap)
    show(f"\ntrained, same query ({time.perf_counter() - started:.3f} s):", results)

    batch = index.query(vectors[:3], top_k=2, include=["distance"])
    print("\nbatch of three queries, nearest ids:", [[r["id"] for r in found] for found in batch])
    print("\nget:", index.get([results[0]["id"]], include=["contents", "metadata"]))
    return index, client


if __name__ == "__main__":
    receiver = answer_local_telemetry()
    objects = main()
    del objects  # the final telemetry flush runs here, while the receiver still answers
    if receiver is not None:
        receiver.shutdown()
