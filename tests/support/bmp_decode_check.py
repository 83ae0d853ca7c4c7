#!/usr/bin/env python3
"""Decodes BMP files with PIL and compares every pixel with the expected image.

Usage: bmp_decode_check.py MANIFEST
Each manifest line: "<bmp path> <raw path> <width> <height>", where the raw file holds the
expected image as R, G, B bytes per pixel, top row first. Exit 0 when every file decodes to its
expected image, 1 on the first difference (described on standard error), 2 when PIL is absent.
"""
import sys

try:
    from PIL import Image
except ImportError:
    sys.stderr.write("PIL is not available\n")
    sys.exit(2)


def check(bmp, raw, width, height):
    with Image.open(bmp) as img:
        if img.format != "BMP":
            return "%s: decoded as %s" % (bmp, img.format)
        if img.size != (width, height):
            return "%s: size %r, expected %r" % (bmp, img.size, (width, height))
        got = img.convert("RGB").tobytes()
    with open(raw, "rb") as f:
        want = f.read()
    if len(want) != 3 * width * height:
        return "%s: expected image has %d bytes" % (raw, len(want))
    for i in range(0, len(want), 3):
        if got[i:i + 3] != want[i:i + 3]:
            p = i // 3
            return "%s: pixel (x=%d, y=%d) is %r, expected %r" % (
                bmp, p % width, p // width, tuple(got[i:i + 3]), tuple(want[i:i + 3]))
    return None


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    count = 0
    with open(sys.argv[1]) as manifest:
        for line in manifest:
            if not line.strip():
                continue
            bmp, raw, width, height = line.split()
            err = check(bmp, raw, int(width), int(height))
            if err:
                sys.stderr.write(err + "\n")
                return 1
            count += 1
    print("decoded %d files, every pixel as expected" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
