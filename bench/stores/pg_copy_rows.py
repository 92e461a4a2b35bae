"""Writes rows of the item-table layout in PostgreSQL's binary COPY format:
key (decimal text), value (random bytes), index_name (int8).

usage: pg_copy_rows.py <rows> <value bytes> <index number> > rows.bin
"""
import os, struct, sys
rows, size, index = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
out = sys.stdout.buffer
out.write(b"PGCOPY\n\xff\r\n\x00" + struct.pack("!ii", 0, 0))
for i in range(rows):
    key = str(i * 7919 + 1).encode()
    out.write(struct.pack("!hi", 3, len(key)) + key + struct.pack("!i", size) + os.urandom(size) + struct.pack("!iq", 8, index))
out.write(struct.pack("!h", -1))
