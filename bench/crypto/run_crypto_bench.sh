#!/usr/bin/env bash
# Runs the crypto benchmarks beside `openssl speed` on this machine and prints
# each figure next to its peer: SHA3-256 of 32 bytes, AES-256-GCM of 3 KB rows
# (one core each), and the key tree's read side against a plain Keccak loop.
#   bench/crypto/run_crypto_bench.sh [path/to/crypto_bench]
# Build first with `make bench` (the default path) or any tree configured with
# -DVELQUIN_BUILD_BENCH=ON.
set -uo pipefail
cd "$(dirname "$0")/../.."
bench=${1:-build-bench/bench/crypto/crypto_bench}
if [ ! -x "$bench" ]; then
  echo "crypto bench: $bench not built (make bench)"; exit 0
fi
python=$(command -v python3 || echo .venv/bin/python)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "== openssl speed ($(openssl version | cut -d' ' -f1-2)), one process"
openssl speed -evp sha3-256 -bytes 32 -seconds 3 2>/dev/null | tail -1 | tee "$out/sha3.txt"
openssl speed -evp aes-256-gcm -bytes 3072 -seconds 3 2>/dev/null | tail -1 | tee "$out/gcm.txt"

echo "== crypto_bench"
"$bench" --benchmark_min_time=0.5 --benchmark_format=console \
  --benchmark_out="$out/bench.json" --benchmark_out_format=json || true

"$python" - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]

def speed(name):  # "<type> <N>k" -> bytes per second
    try:
        return float(open(os.path.join(out, name)).read().split()[-1].rstrip("k")) * 1000
    except (OSError, ValueError, IndexError):
        return None

try:
    runs = {b["name"]: b for b in json.load(open(os.path.join(out, "bench.json")))["benchmarks"]}
except (OSError, ValueError, KeyError):
    sys.exit("crypto bench: no results")

def get(name, key):
    b = runs.get(name)
    return None if b is None or key not in b else float(b[key])

def line(label, ours, peer, unit, note=""):
    if ours is None:
        print(f"  {label:<46} (not run)")
        return
    text = f"  {label:<46} {ours:14,.0f} {unit}"
    if peer:
        text += f"   peer {peer:14,.0f} {unit}   {100 * ours / peer:5.0f}%"
    print(text + (f"   {note}" if note else ""))

print("\n== summary (ours / peer)")
sha3 = speed("sha3.txt")
sha3_hashes = sha3 / 32 if sha3 else None
line("Sha3_256Block32 vs openssl speed sha3-256/32", get("BM_Sha3_256Block32", "hash/s"),
     sha3_hashes, "hash/s", "target > 100%")
line("Sha3_256Block32 vs EVP SHA3-256 in process", get("BM_Sha3_256Block32", "hash/s"),
     get("BM_OpenSslSha3_256_32", "hash/s"), "hash/s", "target > 100%")
line("HmacSha3_256, 4-byte message", get("BM_HmacSha3_256/4", "mac/s"), None, "mac/s")

gcm = speed("gcm.txt")
for form in ["BatchEncryptMatrix", "BatchDecryptMatrix", "BatchEncryptVariable", "BatchDecryptVariable"]:
    line(f"{form}, 3 KB rows, 1 thread", get(f"BM_{form}/3072/1/real_time", "bytes_per_second"),
         gcm, "B/s", "target >= 70% of aes-256-gcm")
line("Decrypt (own context), 3 KB", get("BM_Decrypt/3072", "bytes_per_second"), gcm, "B/s")

limit = get("BM_KeccakPermute", "perm/s")
print(f"\n  plain Keccak loop (the limit): {limit:,.0f} permutations/s per core" if limit else "")
base = None
for name, b in sorted(runs.items(), key=lambda kv: kv[1].get("per_family_instance_index", 0)):
    if not name.startswith("BM_GenerateQueryTokens/"):
        continue
    threads = int(name.split("/")[2])
    entries = float(b["entries/s"])
    base = base or entries
    perms = float(b["perm/s"])
    per_core = perms / threads / limit if limit else 0
    print(f"  GenerateQueryTokens 1,000,000 entries, {threads:2d} threads: {entries:12,.0f} entries/s, "
          f"{float(b['perm/entry']):.2f} perm/entry, {100 * per_core:4.0f}% of the limit per core, "
          f"x{entries / base:.2f} of 1 thread")
plain = get("BM_PlainWalkPerEntry", "entries/s")
line("walk from the seed per entry (34 perm/entry)", plain, None, "entries/s")
PY
exit 0
