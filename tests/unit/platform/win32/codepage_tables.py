# Prints, for the code pages 936, 950 and 1252, one line each: the code-page
# number, a run of characters in that code page (hexadecimal) and the same
# characters in UTF-8 (hexadecimal), as Python's codecs convert them. The run
# holds every double-byte character of 936 and 950 that Python decodes and
# encodes back to the same bytes (950 without the lead bytes C6 to C8, where
# Windows and Python's cp950 disagree), and every defined byte of 1252 from
# 0x20 up.
def pairs(codec, leads, trails, skip=lambda a, b: False):
    out = []
    for a in leads:
        for b in trails:
            if skip(a, b): continue
            x = bytes([a, b])
            try:
                s = x.decode(codec)
            except UnicodeDecodeError:
                continue
            if s.encode(codec) == x: out.append(x)
    return b''.join(out)
two = range(0x40, 0xFF)
tables = [
    (936, 'gbk', pairs('gbk', range(0x81, 0xFF), two)),
    (950, 'cp950', pairs('cp950', range(0x81, 0xFF), two, lambda a, b: 0xC6 <= a <= 0xC8)),
    (1252, 'cp1252', b''.join(bytes([a]) for a in range(0x20, 0x100) if a not in (0x81, 0x8D, 0x8F, 0x90, 0x9D))),
]
for cp, codec, raw in tables:
    print(cp, raw.hex(), raw.decode(codec).encode('utf-8').hex())
