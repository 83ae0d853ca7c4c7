#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed drives one target through a situation worth starting from (the byte formats are
those read by the targets' sources). libFuzzer mutates from these; crashes found later are
added next to them as regression inputs.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def grid_box(x, y, w, h, attr):
    # fuzz_frames box mode 6: a box on the small grid, then attribute (u16) and id byte.
    return [6, x, y, (w - 1) % 64, (h - 1) % 64] + list(struct.pack("<H", attr & 0xFFFF)) + [1]


def frame(boxes, reuse=False, count=None):
    op = 0x20 | (0x80 if reuse else 0)
    n = len(boxes) if count is None else count
    out = [op, n]
    for b in boxes:
        out += b
    return out


def moved(n, dx=0x10, dy=0, dz=0):
    # box mode 0/1: the previous frame's box i, shifted.
    return [[dx & 0xF0, dy & 0xFF, dz & 0xFF] for _ in range(n)]


def frames_seeds():
    t = "fuzz_frames"
    # Three objects walking for 40 frames: confirmation and the level-0 cascade.
    s = frame([grid_box(10, 10, 20, 40, 1), grid_box(60, 10, 20, 40, 2), grid_box(120, 80, 30, 30, 3)])
    for _ in range(40):
        s += frame(moved(3))
    write(t, "walkers", s)
    # A crowd of 100 overlapping boxes, then frames that lose most of it: deep cascade levels.
    crowd = [grid_box((i * 7) % 200, (i * 13) % 150, 24 + i % 20, 30 + i % 25, i) for i in range(100)]
    s = frame(crowd)
    for k in range(6):
        s += frame(moved(100))
    for k in range(34):
        s += frame(moved(10 + k))
    s += frame([], count=0) * 3
    write(t, "crowd", s)
    # Ring wraps: three frames of 100 fresh boxes each, far from the last frame's.
    s = []
    for f in range(3):
        s += frame([grid_box((i * 37 + f * 101) % 250, (i * 53 + f * 77) % 250, 4, 4, i) for i in range(100)])
    s += frame(moved(100))
    write(t, "ring_wrap", s)
    # Resets, null lists, the input list reused as output, counts out of range.
    s = frame([grid_box(5, 5, 10, 10, 9), grid_box(5, 5, 10, 10, 10)])
    s += frame(moved(2), reuse=True)
    s += [0x01]  # reset
    s += [0x11]  # null lists
    s += frame([grid_box(50, 50, 8, 8, 4)])
    s += [0x20, 251, 0x20, 252, 0x20, 253, 0x20, 254]
    s += frame(moved(1), reuse=True) + frame(moved(1), reuse=True)
    write(t, "reset_reuse_counts", s)
    # Identical boxes, degenerate boxes, special values and raw bit patterns.
    s = frame([grid_box(30, 30, 10, 10, 1), [2], [0x82, 1, 2, 3, 4], [5, 40, 40, 0], [0x35, 40, 40, 5],
               [0x75, 60, 60, 7], [4, 19, 20, 0, 1, 0, 0, 0], [4, 13, 14, 15, 17, 0, 0, 0],
               [3] + list(struct.pack("<ffff", 0.0, float("nan"), 1.0, float("inf"))) + [0, 0, 0]])
    s += frame(moved(9)) + frame(moved(9)) + frame(moved(9))
    write(t, "odd_boxes", s)


def km_cells(values):
    # mode 0 cells: byte b < 200 stands for (b - 50) / 100.
    return [int(round(v * 100)) + 50 for v in values]


def km_seeds():
    t = "fuzz_kuhn_munkres"
    write(t, "relabel_2x2", [2, 2, 0, 0] + km_cells([0.9, 0.8, 0.8, 0.1]))
    write(t, "gives_up_4x4", [4, 4, 0, 0] + km_cells(
        [0.12, 0.82, 0.53, 0.19, 0.93, 0.86, 0.19, 0.49, 0.51, 0.55, 0.5, 0.07, 0.79, 0.36, 0.59, 0.04]))
    write(t, "later_row_loses", [2, 1, 0, 0] + km_cells([0.51, 0.52]))
    # At and above KM_INF, NaN and infinities among ordinary scores (byte >= 216 stands for one of them).
    write(t, "extremes_3x3", [3, 3, 0xFF, 0] + [216, 13, 130, 216, 15, 140, 216, 19, 100, 216, 17, 120])
    # Full size from a seed: dense scores, many ties, some awkward cells.
    write(t, "dense_100", [100, 100, 0x3F, 2] + list(struct.pack("<II", 12345, 678)) + [90, 5])
    write(t, "ties_100", [100, 100, 0, 3] + list(struct.pack("<II", 42, 4242)) + [99, 0])
    write(t, "sparse_60x100", [60, 100, 0x7F, 2] + list(struct.pack("<II", 7, 8)) + [8, 2])
    # Rejected shapes: past 100 and 0.
    write(t, "too_many_rows", [120, 30, 0x11, 2, 1, 0, 0, 0, 2, 0, 0, 0, 50, 1])
    write(t, "no_cols", [5, 0, 0, 0])
    write(t, "raw_bits", [3, 4, 0x00, 1] + list(struct.pack("<12f", *[0.5, -0.0, float("nan"), 1e-40,
                                                                       2e9, 0.25, 0.25, 0.75,
                                                                       float("inf"), 0.1, 0.2, 0.3])))


def mat_new(slot, kind, values):
    # op selects the slot; 0 = new matrix; kind then the values, one byte each.
    return [slot, 0, kind] + values


def small(v):
    return int(v * 8) + 80  # ReadValue: bytes below 160 stand for (b - 80) / 8, -10 to 9.875


def matrix_seeds():
    t = "fuzz_matrix"
    cov = [small(1.0 if i == j else 0.25) for i in range(8) for j in range(8)]
    mean = [small(v) for v in [2, 4, 0.5, 4, 0, 0, 0, 0]]
    s = mat_new(0, 1, cov) + mat_new(1, 0, mean)
    which = 1 + 4 * 0  # mean in slot 1, covariance in slot 0
    box1 = [small(1), small(3), small(2), small(6)]
    box2 = [small(1.5), small(3.5), small(2), small(6)]
    s += [0, 11, which, 5]              # MallocBuffer
    s += [0, 11, which, 0] + box1       # Init
    s += [0, 11, which, 1]              # Predict
    s += [0, 11, which, 3] + box2       # Update
    s += [0, 11, which, 2]              # Project
    s += [0, 11, which, 4]              # Deinit
    s += [0, 11, which, 1]              # Predict without buffers: refused
    s += [0, 11, 2 + 4 * 3, 5]          # MallocBuffer again
    s += [0, 11, 2 + 4 * 3, 1]          # Predict on wrong shapes: refused
    write(t, "kalman_cycle", s)
    # Products, sums, transposes and mismatches between an 8 x 8, an 8 x 1 and a 3 x 5.
    s = mat_new(0, 1, cov) + mat_new(1, 0, mean) + mat_new(2, 4, [3, 5] + [small(i % 5 - 2) for i in range(15)])
    s += [1 + 4 * 0, 5]                 # slot0 . slot1
    s += [0 + 4 * 1, 5]                 # mismatched dot
    s += [0, 6, 0]                      # (slot0 . slot0) . slot0
    s += [1, 6, 2]                      # mismatched multi_dot
    s += [0x40 | 0, 3] + [0 | 4, 4]     # sum and mismatched difference
    s += [2, 7, 0x20 | 2, 7]            # transpose, print
    s += [2, 2] + [0, 2]                # mismatched assignment, then a matching one
    s += [2, 1]                         # copy
    write(t, "arithmetic", s)
    # Determinant, adjugate, inverse: regular, singular, 1 x 1, 0 x 0, orders out of range.
    reg = [small(v) for v in [4, 1, 0, 2, 1, 3, 1, 0, 0, 1, 5, 1, 2, 0, 1, 6]]
    sing = [small(v) for v in [1, 2, 2, 4]]
    s = mat_new(0, 2, [4] + reg) + mat_new(1, 2, [2] + sing) + mat_new(2, 2, [1, small(4)]) + mat_new(3, 2, [0])
    for slot in range(4):
        s += [slot, 8, 0, slot, 9, slot, 10]
    s += [0, 8, 1 + 4 * 2, 0, 8, 2 + 4 * 10]  # leading block; far out of range
    s += mat_new(3, 4, [3, 2] + [small(1)] * 6) + [3, 8, 0, 3, 9, 3, 10]  # not square
    s += mat_new(2, 4, [255, 1, 3])  # negative shape
    write(t, "inversion", s)
    # Awkward values: NaN, infinities, huge.
    s = mat_new(0, 2, [3] + [200 + (i * 5) % 24 for i in range(9)] + [(i * 29) % 24 for i in range(9)])
    s += [0, 8, 0, 0, 9, 0, 10, 0, 6, 0, 0x40, 3, 0, 5]
    write(t, "extremes", s)


CHARSET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+=,%~ "


def name_bytes(text, missing=False):
    return [(len(text) % 64) | (0x80 if missing else 0)] + [CHARSET.index(c) for c in text]


def dumps_seeds():
    t = "fuzz_dumps"
    px = list(range(0, 250, 7))
    # Grey 4 x 2 (no padding), colour 5 x 2 interleaved (1 pad byte), planar 3 x 3.
    write(t, "bmp_grey", [0, 4 + 6, 2 + 4, 0, 0] + name_bytes("snap_") + px[:8])
    write(t, "bmp_rgb", [0, 5 + 6, 2 + 4, 150, 0] + name_bytes("rgb_") + px[:30])
    write(t, "bmp_planar", [0, 3 + 6, 3 + 4, 150, 150] + name_bytes("pl") + px[:27])
    # Rejected: channel 2, type -1, null buffer, negative width; height 0; missing directory.
    write(t, "bmp_rejects", [0, 4 + 6, 2 + 4, 206, 0] + name_bytes("c2") +
          [0, 4 + 6, 2 + 4, 0, 203] + name_bytes("t") + [0, 4 + 6, 2 + 4, 0, 0x0F] + name_bytes("n") +
          [0, 2, 2 + 4, 0, 0] + name_bytes("w"))
    write(t, "bmp_empty_and_missing", [0, 7 + 6, 0 + 4, 150, 0] + name_bytes("h0") +
          [0, 4 + 6, 2 + 4, 0, 0] + name_bytes("x", missing=True) + px[:8])
    # writeFile: ordinary, empty suffix, len 0, null data.
    write(t, "write_file", [1] + list(struct.pack("<H", 20 + 4)) + name_bytes("raw_") +
          name_bytes(".nv21") + px[:20] + [1] + list(struct.pack("<H", 4)) + name_bytes("z") + name_bytes("") +
          [1] + list(struct.pack("<H", 0x3F + 4)) + name_bytes("n") + name_bytes(".x") + px[:59])
    # save_yuv_file: ordinary, then names long enough to be cut at 199 characters, size 0.
    long_name = [0x40 | 0, 40] + [i % 70 for i in range(190)]
    write(t, "yuv", [2] + list(struct.pack("<H", 16)) + [0] + name_bytes("a") + px[:16] +
          [2] + list(struct.pack("<H", 8)) + [0] + long_name + px[:8] +
          [2] + list(struct.pack("<H", 0)) + [0] + name_bytes("zero") +
          [2] + list(struct.pack("<H", 8)) + [0x01] + name_bytes("nn") + px[:8])


def mot_io_seeds():
    t = "fuzz_mot_io"
    det, ini = b"\x00", b"\x01"  # the first byte picks the reader
    # Detection lines as real files write them, every accepted number form, blanks around fields.
    write(t, "detections", det +
          b"1,-1,1691.97,381.048,152.23,352.617,0.995616,-1,-1,-1\n"
          b"1,-1,1254.77,446.72,33.856,103.12,0.346,-1,-1,-1\n"
          b"3, -1, 19.5685, 469.707, 87.4595, 343.434, 0.872169\n"
          b"2,7,-3.25,0,1e3,.5,38.3,-1,-1,-1\n"
          b"4.0,-1,10.123456789012345678,-0,007.50,5.,+2,1E-2,-1,-1\n\n")
    # A byte-order mark, CR LF line ends and a last line without an end.
    write(t, "bom_crlf", det + b"\xef\xbb\xbf1,-1,10,20,30,40,0.9\r\n\r\n2,-1,11,20,30,40,0.8")
    # Lines the reader refuses: hexadecimal, inf, NUL, CR inside, too few fields, a bad frame.
    write(t, "refused_hex", det + b"1,-1,10,20,30,40,0.9\n1,-1,0x10,20,30,40,0.9\n")
    write(t, "refused_nul", det + b"1,-1,10,20,30,40,0.9\x00garbage\n")
    write(t, "refused_cr_only", det + b"1,-1,10,20,30,40,0.9\r2,-1,10,20,30,40,0.9\r")
    write(t, "refused_fields", det + b"1,-1,10,20\n0,-1,10,20,30,40,0.9\n1.5,-1,1,1,1,1,1\n")
    write(t, "refused_values", det + b"1,-1,10,20,-30,40,0.9\n1,-1,inf,20,30,40,nan\n")
    # seqinfo.ini: the demo's, one with a byte-order mark and CR LF, one without any key read.
    write(t, "seqinfo", ini + b"[Sequence]\nname=TUD-Campus\nimDir=img1\nframeRate=25\n"
          b"seqLength=71\nimWidth=640\nimHeight=480\nimExt=.jpg\n")
    write(t, "seqinfo_bom_crlf", ini + b"\xef\xbb\xbf[Sequence]\r\nseqLength=10\r\n")
    write(t, "seqinfo_no_keys", ini + b"[Sequence]\nname=x\nseqlength=5\nimWidth=-640\n")
    # Ids above 2^53 (distinct however close) and whole numbers in every form; single numbers
    # (first byte 2) for the grammar of the command line too.
    write(t, "ids_64bit", det + b"1,9007199254740993,10,20,30,40,0.9\n"
          b"1,9007199254740992,10,20,30,40,0.9\n1,-9223372036854775808,1,2,3,4,.5\n"
          b"2,12345678901234567890e-1,1,2,3,4,1\n3e0,4.2e1,1,2,3,4,1\n")
    write(t, "refused_ids", det + b"1,9223372036854775808,1,2,3,4,1\n1,1.00000000000000000001,1,1,1,1,1\n")
    num = b"\x02"
    for name, token in (("number_hex", b"0x1p-1"), ("number_long", b"123456789012345678901234.5e-3"),
                        ("number_whole", b"9.223372036854775807e18"), ("number_tiny", b"4.9e-324"),
                        ("number_exact", b"1691.97")):
        write(t, name, num + token)


if __name__ == "__main__":
    frames_seeds()
    km_seeds()
    matrix_seeds()
    dumps_seeds()
    mot_io_seeds()
