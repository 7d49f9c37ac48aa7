#!/usr/bin/env python3
"""Turns build inputs into C++ data for the manifest.

    embed.py bytes NAME INPUT OUTPUT     the file's bytes as `NAME[]`
    embed.py png-rgba NAME INPUT OUTPUT  a PNG decoded to straight-alpha RGBA:
                                         `NAME_width`, `NAME_height`, `NAME_rgba[]`
    embed.py png-list NAME OUTPUT INPUT...
                                         square PNGs, smallest first, kept as
                                         they are (each checked by decoding it
                                         as above) in `constexpr IconPng NAME[]`
    embed.py rgba INPUT OUTPUT           a PNG decoded to raw RGBA bytes

The PNG decoder takes exactly what the icon drawing writes (8-bit RGBA,
non-interlaced) and refuses anything else, so a changed icon can never be
embedded half-understood: the build stops instead. Standard library only.
"""
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


class PngError(Exception):
    pass


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _chunks(data):
    pos = len(SIGNATURE)
    while True:
        if pos + 8 > len(data):
            raise PngError("truncated: no IEND chunk")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        end = pos + 8 + length + 4
        if end > len(data):
            raise PngError("truncated " + kind.decode("latin-1") + " chunk")
        body = data[pos + 4:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:end])
        if zlib.crc32(body) & 0xFFFFFFFF != crc:
            raise PngError("bad CRC in " + kind.decode("latin-1") + " chunk")
        yield kind, body[4:]
        if kind == b"IEND":
            return
        pos = end


def decode_png(data):
    """(width, height, rgba) of an 8-bit RGBA non-interlaced PNG."""
    if not data.startswith(SIGNATURE):
        raise PngError("not a PNG file")
    header = None
    idat = bytearray()
    for kind, body in _chunks(data):
        if header is None:
            if kind != b"IHDR" or len(body) != 13:
                raise PngError("IHDR is not the first chunk")
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind in (b"IEND", b"PLTE") or kind[0] & 0x20:
            pass  # end, suggested palette or ancillary: nothing to decode
        else:
            raise PngError("unknown critical chunk " + kind.decode("latin-1"))
    width, height, depth, colour, method, filtering, interlace = header
    if width == 0 or height == 0:
        raise PngError("empty image")
    if depth != 8 or colour != 6:
        raise PngError("bit depth %d, colour type %d: only 8-bit RGBA (colour type 6) is supported"
                       % (depth, colour))
    if method != 0 or filtering != 0:
        raise PngError("unknown compression or filter method")
    if interlace != 0:
        raise PngError("interlaced images are not supported")
    try:
        raw = zlib.decompress(bytes(idat))
    except zlib.error as e:
        raise PngError("bad image data: " + str(e))
    stride = width * 4
    if len(raw) != height * (stride + 1):
        raise PngError("image data is %d bytes, expected %d" % (len(raw), height * (stride + 1)))

    out = bytearray()
    prior = bytearray(stride)
    for r in range(height):
        start = r * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        if kind == 0:
            pass
        elif kind == 1:
            for i in range(4, stride):
                line[i] = (line[i] + line[i - 4]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prior[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - 4] if i >= 4 else 0
                line[i] = (line[i] + ((left + prior[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = line[i - 4] if i >= 4 else 0
                upper_left = prior[i - 4] if i >= 4 else 0
                line[i] = (line[i] + _paeth(left, prior[i], upper_left)) & 0xFF
        else:
            raise PngError("row %d: unknown filter type %d" % (r, kind))
        out += line
        prior = line
    return width, height, bytes(out)


def _array(name, data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return "constexpr std::uint8_t %s[] = {\n%s\n};\n" % (name, "\n".join(lines))


def _generated(source, body):
    return "// Generated from %s by embed.py; do not edit.\n%s" % (source, body)


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == "bytes":
            _, _, name, source, target = argv
            with open(source, "rb") as f:
                data = f.read()
            if not data:
                raise PngError("empty file")
            text = _generated(source, _array(name, data))
        elif len(argv) == 5 and argv[1] == "png-rgba":
            _, _, name, source, target = argv
            with open(source, "rb") as f:
                width, height, rgba = decode_png(f.read())
            text = _generated(source,
                              "constexpr std::uint32_t %s_width = %d;\n" % (name, width)
                              + "constexpr std::uint32_t %s_height = %d;\n" % (name, height)
                              + _array(name + "_rgba", rgba))
        elif len(argv) >= 5 and argv[1] == "png-list":
            name, target, sources = argv[2], argv[3], argv[4:]
            body, entries, previous = "", [], 0
            for source in sources:
                with open(source, "rb") as f:
                    data = f.read()
                width, height, _ = decode_png(data)
                if width != height or width <= previous:
                    raise PngError("%s: icons must be square and listed smallest first" % source)
                previous = width
                body += _array("%s_%d_png" % (name, width), data)
                entries.append("    IconPng{%d, %d, %s_%d_png}," % (width, height, name, width))
            body += "constexpr IconPng %s[] = {\n%s\n};\n" % (name, "\n".join(entries))
            text = _generated(", ".join(sources), body)
        elif len(argv) == 4 and argv[1] == "rgba":
            _, _, source, target = argv
            with open(source, "rb") as f:
                _, _, rgba = decode_png(f.read())
            with open(target, "wb") as f:
                f.write(rgba)
            return 0
        else:
            sys.stderr.write(__doc__)
            return 2
    except (OSError, PngError) as e:
        sys.stderr.write("embed.py: %s: %s\n" % (argv[-2], e))
        return 1
    with open(target, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
