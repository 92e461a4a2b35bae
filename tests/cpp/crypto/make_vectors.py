#!/usr/bin/env python3
"""Prints the known-answer vectors of the crypto and key-tree tests.

They come from Python's hashlib and hmac (and, for AES-256-GCM, the
`cryptography` package), independently of the C++ code under test.
"""
import hashlib
import hmac
import struct
import sys

KEY = bytes(range(32))          # index key of every vector
NAME = b"products"              # index name of every vector


def h(b):
    return b.hex()


def store_key(digest):
    return int.from_bytes(digest[:8], "big")


def hmac3(key, msg):
    return hmac.new(key, msg, hashlib.sha3_256).digest()


print("# SHA3-256 of 200 bytes of 0xA3:", h(hashlib.sha3_256(b"\xa3" * 200).digest()))
print("# HMAC empty message:", h(hmac3(KEY, b"")))
print("# HMAC 'velquin':", h(hmac3(KEY, b"velquin")))
for ident in [b"", b"item-1", b"a\x00b"]:
    print("# HashIdsToKeys", repr(ident), hex(store_key(hashlib.sha3_256(KEY + ident).digest())))

digest = hmac3(KEY, NAME)
print("# index_name_digest:", h(digest), "index_id:", hex(store_key(digest)))
for suffix in [b".data", b".content", b".centroid_metadata"]:
    print("# subkey", suffix, h(hmac3(KEY, NAME + suffix)))
for token in [0, 3]:
    m = struct.pack("<I", token)
    print("# token", token, "salt", h(hmac3(digest, m)), "seed", h(hmac3(KEY, m)))


def entry(salt, seed, counter, depth=32):
    state = seed
    for j in range(depth):
        bit = (counter >> ((depth - 1 - j) % 32)) & 1
        state = bytes([state[0] ^ bit]) + state[1:]
        state = hashlib.sha3_256(state).digest()
    key = store_key(hashlib.sha3_256(salt[:16] + state[:16]).digest())
    pad = store_key(hashlib.sha3_256(salt[16:] + state[16:]).digest())
    return key, pad


m = struct.pack("<I", 3)
salt, seed = hmac3(digest, m), hmac3(KEY, m)
for c in [0, 1, 65535, 65536, 2**31, 2**32 - 1]:
    k, p = entry(salt, seed, c)
    print("# key tree token 3 counter", c, hex(k), hex(p))

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    sys.exit("the AES-256-GCM vector needs the cryptography package")
iv = bytes.fromhex("cafebabefacedbaddecaf888")
plain = b"sealed rows carry no associated data"
sealed = iv + AESGCM(KEY).encrypt(iv, plain, None)
print("# AES-256-GCM sealed value:", h(sealed))
