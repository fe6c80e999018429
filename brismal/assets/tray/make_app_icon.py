#!/usr/bin/env python3
"""Makes app_icon.ico, the program's icon (the tray's, and the Windows program's icon group),
from its one source image app_icon.png (256 by 256, 8-bit RGBA).

The ten images run from 16 to 256 pixels at 32 bits per pixel: the smaller ones are the source
averaged down (in premultiplied alpha, so that transparent pixels lend no colour) and stored as
bitmaps with their transparency mask, the largest is the source itself, stored as PNG. The same
source always gives the same bytes.

    make_app_icon.py [SOURCE [ICON]]          writes ICON
    make_app_icon.py --check [SOURCE [ICON]]  fails when ICON is not what SOURCE makes
"""
import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 128, 256)
SOURCE_SIZE = 256
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read_png(data):
    """The rows of an 8-bit RGBA, non-interlaced PNG, each as bytes of R, G, B, A."""
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError("not a PNG file")
    at = len(PNG_SIGNATURE)
    header = None
    compressed = bytearray()
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind = data[at + 4 : at + 8]
        body = data[at + 8 : at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError("the PNG file has no header")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise ValueError("the source must be 8-bit RGBA without interlacing")
    raw = zlib.decompress(bytes(compressed))
    stride = width * 4
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1 : start + 1 + stride])
        for x in range(stride):
            left = line[x - 4] if x >= 4 else 0
            up = previous[x]
            corner = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                near = min((abs(estimate - left), 0, left), (abs(estimate - up), 1, up),
                           (abs(estimate - corner), 2, corner))
                line[x] = (line[x] + near[2]) & 0xFF
            elif kind != 0:
                raise ValueError("unknown PNG filter %d" % kind)
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def weights(source, target):
    """For each target pixel of a line, the source pixels it covers and by how much."""
    scale = source / target
    spans = []
    for index in range(target):
        low, high = index * scale, (index + 1) * scale
        span = []
        first = int(low)
        while first < high and first < source:
            cover = min(high, first + 1) - max(low, first)
            if cover > 0:
                span.append((first, cover / scale))
            first += 1
        spans.append(span)
    return spans


def averaged(rows, size):
    """The premultiplied source averaged down to `size`, as rows of straight R, G, B, A bytes."""
    source = len(rows)
    premultiplied = []
    for row in rows:
        line = []
        for x in range(0, len(row), 4):
            alpha = row[x + 3]
            line.append((row[x] * alpha, row[x + 1] * alpha, row[x + 2] * alpha, alpha * 255))
        premultiplied.append(line)
    spans = weights(source, size)
    across = []
    for line in premultiplied:
        out = []
        for span in spans:
            sums = [0.0, 0.0, 0.0, 0.0]
            for x, weight in span:
                pixel = line[x]
                for channel in range(4):
                    sums[channel] += pixel[channel] * weight
            out.append(sums)
        across.append(out)
    result = []
    for span in spans:
        out = bytearray()
        for x in range(size):
            sums = [0.0, 0.0, 0.0, 0.0]
            for y, weight in span:
                pixel = across[y][x]
                for channel in range(4):
                    sums[channel] += pixel[channel] * weight
            alpha = sums[3] / 255
            if alpha < 0.5:
                out += bytes(4)
                continue
            out += bytes(min(255, round(sums[c] / alpha)) for c in range(3))
            out.append(min(255, round(alpha)))
        result.append(bytes(out))
    return result


def bitmap(rows):
    """An icon image as Windows stores it: the header, the BGRA rows bottom up, then the mask."""
    size = len(rows)
    colours = bytearray()
    mask = bytearray()
    mask_stride = ((size + 31) // 32) * 4
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            red, green, blue, alpha = row[x * 4 : x * 4 + 4]
            colours += bytes((blue, green, red, alpha))
            if alpha == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(colours) + len(mask),
                         0, 0, 0, 0)
    return header + bytes(colours) + bytes(mask)


def icon_file(source_png):
    width, height, rows = read_png(source_png)
    if (width, height) != (SOURCE_SIZE, SOURCE_SIZE):
        raise ValueError("the source must be %d by %d pixels" % (SOURCE_SIZE, SOURCE_SIZE))
    images = [source_png if size == SOURCE_SIZE else bitmap(averaged(rows, size))
              for size in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, image in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image),
                               offset)
        offset += len(image)
    return directory + entries + b"".join(images)


def main(arguments):
    check = "--check" in arguments
    paths = [argument for argument in arguments if argument != "--check"]
    here = Path(__file__).resolve().parent
    source = Path(paths[0]) if paths else here / "app_icon.png"
    target = Path(paths[1]) if len(paths) > 1 else here / "app_icon.ico"
    made = icon_file(source.read_bytes())
    if check:
        if not target.is_file() or target.read_bytes() != made:
            print("%s is not what %s makes: run %s" % (target, source, Path(__file__).name),
                  file=sys.stderr)
            return 1
        return 0
    target.write_bytes(made)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
