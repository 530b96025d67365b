#!/usr/bin/env python3
"""Golden byte vectors for the simulated camera, computed independently of
the C++ code with struct and hashlib only. Run it and commit its output:

    python3 make_golden.py > golden.txt

Each line is "name hex".
"""
import hashlib
import struct


def fnv1a32(data: bytes) -> int:
    h = 0x811C9DC5
    for b in data:
        h ^= b
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def trailer(ts_us: int) -> bytes:
    head = b"KVZF" + struct.pack("<BBH", 1, 20, 0) + struct.pack("<Q", ts_us)
    return head + struct.pack("<I", fnv1a32(head))


def uvc_meta_block(host_ns, sof, pts, stc, scr_sof, length=12, info=0x8C) -> bytes:
    header = struct.pack("<BBIIH", length, info, pts, stc, scr_sof)
    return struct.pack("<QH", host_ns, sof) + header[:length]


def zolp(msg_type, seq, param, payload=b"", status=0) -> bytes:
    head = b"ZOLP" + struct.pack("<HHHHIIHHI", 1, 28, msg_type, status, seq, param,
                                 len(payload), 28 + len(payload) + 4, 0)
    body = head + payload
    return body + struct.pack("<I", fnv1a32(body))


def kvzb(opcode, seq, payload=b"", flags=0, argument=0) -> bytes:
    return b"KVZB" + struct.pack("<BBBBIIQQ", 1, opcode, flags, 0, seq, len(payload), argument, 0) + payload


def main():
    out = []
    out.append(("fnv1a_empty", struct.pack(">I", fnv1a32(b""))))
    out.append(("fnv1a_a", struct.pack(">I", fnv1a32(b"a"))))
    out.append(("fnv1a_foobar", struct.pack(">I", fnv1a32(b"foobar"))))
    out.append(("trailer_1234567", trailer(1234567)))
    out.append(("trailer_max", trailer(0xFFFFFFFFFFFFFFFF)))
    out.append(("uvc_meta_block", uvc_meta_block(0x0102030405060708, 0x07FF, 0xFFFFFFF0, 0x00005DC0, 0x0123)))
    out.append(("uvc_meta_block_short", uvc_meta_block(5, 9, 0, 0, 0, length=2, info=0x80)))
    out.append(("sha256_abc", hashlib.sha256(b"abc").digest()))
    out.append(("zolp_read_exposure_seq1", zolp(3, 1, 6)))
    out.append(("zolp_write_depth_filter_seq7",
                zolp(4, 7, 5, struct.pack("<fffHH", 0.5, 200.0, 5000.0, 32, 0))))
    out.append(("zolp_reply_capabilities_seq2", zolp(3, 2, 1, struct.pack("<IHH", 1, 60, 0))))
    out.append(("kvzb_hello_seq1", kvzb(1, 1)))
    out.append(("kvzb_chunk_header_seq3", kvzb(7, 3, b"", 0, 0)[:12] + struct.pack("<IQQ", 65536, 131072, 0)))
    for name, data in out:
        print(name, data.hex())


if __name__ == "__main__":
    main()
