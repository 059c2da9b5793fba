#!/usr/bin/env python3
"""What nginx's access log shows of one large file's update by its chunks, against the file's old and
new chunk indexes. Prints each request of the archive and its index, then every fault found; exit
status 1 when there is one.

Usage: delta_requests.py ACCESS_LOG ARCHIVE_URL_PATH OLD_INDEX NEW_INDEX ARCHIVE_SIZE

A request for the archive must be a 206 answer to one range that lies inside the archive and touches
only the compressed bytes of chunks whose hash the old index lacks; together the ranges cover all of
them; the index is fetched once. Prints "fetched N" last: the bytes nginx sent for the file.
"""
import re
import sys

LINE = re.compile(r'"GET (\S+) HTTP/[0-9.]+" (\d+) (\d+) .*range="([^"]*)"')


def read_index(path):
    with open(path) as f:
        lines = f.read().split("\n")
    if lines[0] != "ravenmoor-chunks 1":
        sys.exit(f"{path} is not a chunk index")
    count = int(lines[1].split()[1])
    chunks = []
    for line in lines[2:2 + count]:
        offset, length, packed_offset, packed_length, digest = line.split()
        chunks.append((int(packed_offset), int(packed_length), digest))
    return chunks


def main():
    log, archive, old_index, new_index, archive_size = sys.argv[1:6]
    archive_size = int(archive_size)
    old_hashes = {digest for _, _, digest in read_index(old_index)}
    changed = [(start, start + length) for start, length, digest in read_index(new_index)
               if digest not in old_hashes]
    unchanged = [(start, start + length) for start, length, digest in read_index(new_index)
                 if digest in old_hashes]
    faults, covered, index_requests, fetched = [], [], 0, 0
    with open(log) as f:
        for line in f:
            m = LINE.search(line)
            if not m:
                continue
            url, status, sent, asked = m.group(1), int(m.group(2)), int(m.group(3)), m.group(4)
            path = url.split("?")[0]
            if path.endswith(archive + ".chunks"):
                print(f"  index: {status} {sent} bytes")
                index_requests += 1
                fetched += sent
                if status != 200:
                    faults.append(f"the index was answered {status}")
            elif path.endswith(archive):
                print(f"  archive: {status} {sent} bytes, range {asked or 'none'}")
                fetched += sent
                r = re.fullmatch(r"bytes=(\d+)-(\d+)", asked)
                if status != 206 or not r:
                    faults.append(f"the archive was answered {status} to range '{asked}', not one range's 206")
                    continue
                begin, end = int(r.group(1)), int(r.group(2)) + 1
                if end > archive_size or begin >= end:
                    faults.append(f"range {begin}-{end - 1} does not lie inside the archive of {archive_size} bytes")
                if sent != end - begin:
                    faults.append(f"range {begin}-{end - 1} sent {sent} bytes")
                for start, stop in unchanged:
                    if start < end and begin < stop:
                        faults.append(f"range {begin}-{end - 1} asks for an unchanged chunk at {start}-{stop - 1}")
                covered.append((begin, end))
    if index_requests != 1:
        faults.append(f"the index was fetched {index_requests} times")
    for start, stop in changed:
        if not any(begin <= start and stop <= end for begin, end in covered):
            faults.append(f"the changed chunk at {start}-{stop - 1} was not asked for")
    print(f"  {len(changed)} of {len(changed) + len(unchanged)} chunks changed, {len(covered)} ranges asked")
    for fault in faults:
        print(f"  fault: {fault}")
    print(f"fetched {fetched}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
