#!/usr/bin/env python3
"""Writes seed corpora for the installer fuzz targets: small ZIP archives
(every method Python writes, ZIP64, directories, hostile names, the Deflate64
fixtures of the tests) and tar streams (files, directories, links, "..", an
absolute path, sparse files in GNU's and pax's forms), plus the test data of
Go's archive packages where Debian's golang-1.19-src is installed, and JSON
documents for the readers (with NUL bytes and data after the document).
Usage: make_seeds.py ZIP_DIR TAR_DIR DEFLATE64_DIR READERS_DIR"""
import gzip
import io
import os
import shutil
import sys
import tarfile
import warnings
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "installer", "fixtures")
GO_TESTDATA = "/usr/share/go-1.19/src/archive"


def go_testdata(kind, out, names):
    """Copies Go's test archives among the seeds, where they are installed."""
    for name in names:
        path = os.path.join(GO_TESTDATA, kind, "testdata", name)
        if os.path.exists(path):
            shutil.copy(path, os.path.join(out, "go-" + name))


def zips(out):
    text = b"some text, some more text, " * 40
    methods = [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA]
    for i, method in enumerate(methods):
        for z64 in (False, True):
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w", compression=method) as z:
                z.writestr("dir/", b"")
                info = zipfile.ZipInfo("dir/file.txt")
                info.external_attr = 0o100755 << 16
                info.compress_type = method
                with z.open(info, "w", force_zip64=z64) as f:
                    f.write(text)
                z.writestr("../../outside.txt", b"x", compress_type=method)
                z.writestr("a\\b\\c.txt", b"backslashes", compress_type=method)
            with open(os.path.join(out, f"m{i}{'z64' if z64 else ''}.zip"), "wb") as f:
                f.write(buf.getvalue())
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.comment = b"a comment"
    with open(os.path.join(out, "empty.zip"), "wb") as f:
        f.write(buf.getvalue())
    # A self-extracting stub in front, its offsets left as they were.
    with open(os.path.join(out, "m1.zip"), "rb") as f:
        archive = f.read()
    with open(os.path.join(out, "stub-in-front.zip"), "wb") as f:
        f.write(b"MZ\x90\x00" + b"stub" * 100 + archive)
    go_testdata("zip", out, ["test-prefix.zip", "test-trailing-junk.zip", "zip64-2.zip"])
    for name in ("deflate64_7z.zip", "deflate64_long.zip"):
        shutil.copy(os.path.join(FIXTURES, name), os.path.join(out, name))
    # Written to a pipe, as a streaming zip tool writes: sizes after the data,
    # a link and a repeated name, for the target that unpacks as bytes arrive.
    for i, method in enumerate([zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2]):
        pipe = Unseekable()
        with warnings.catch_warnings(), zipfile.ZipFile(pipe, "w", compression=method) as z:
            warnings.simplefilter("ignore")  # the repeated name is meant
            z.writestr("lib/", b"")
            z.writestr("lib/real.txt", text)
            link = zipfile.ZipInfo("lib/link.txt")
            link.external_attr = 0o120777 << 16
            z.writestr(link, b"real.txt")
            z.writestr("lib/real.txt", b"again")
        with open(os.path.join(out, f"piped{i}.zip"), "wb") as f:
            f.write(pipe.data)


class Unseekable(io.RawIOBase):
    """A sink that cannot seek, so zipfile puts sizes after the data."""

    def __init__(self):
        super().__init__()
        self.data = b""

    def writable(self):
        return True

    def write(self, b):
        self.data += bytes(b)
        return len(b)


def tars(out):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
        def add(name, kind=tarfile.REGTYPE, data=b"", link="", mode=0o644):
            info = tarfile.TarInfo(name)
            info.type = kind
            info.size = len(data)
            info.linkname = link
            info.mode = mode
            info.mtime = 1600000000
            t.addfile(info, io.BytesIO(data) if data else None)
        add("bin/", tarfile.DIRTYPE, mode=0o755)
        add("bin/run.sh", data=b"#!/bin/sh\necho hi\n")
        add("bin/link", tarfile.SYMTYPE, link="run.sh")
        add("bin/hard", tarfile.LNKTYPE, link="bin/run.sh")
        add("../x", data=b"skipped")
        add("/abs/y", data=b"abs")
        add("esc", tarfile.SYMTYPE, link="/tmp")
        add("esc/z", data=b"refused")
    raw = buf.getvalue()
    # Odd first byte: the harness gzips the rest; even: the rest is the file.
    with open(os.path.join(out, "wrapped.tar"), "wb") as f:
        f.write(b"\x01" + raw)
    with open(os.path.join(out, "gzipped.tar.gz"), "wb") as f:
        f.write(b"\x00" + gzip.compress(raw, mtime=0))


def tar_header(name, size, kind, gnu=False, fields=()):
    """A 512-byte header; `fields` are (offset, width, number) written in octal."""
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    def octal(at, width, value):
        digits = b"%0*o" % (width - 1, value)
        h[at:at + len(digits)] = digits
    octal(100, 8, 0o644)
    octal(108, 8, 0)
    octal(116, 8, 0)
    octal(124, 12, size)
    octal(136, 12, 1600000000)
    h[156:157] = kind
    h[257:265] = b"ustar  \x00" if gnu else b"ustar\x0000"
    for at, width, value in fields:
        octal(at, width, value)
    h[148:156] = b" " * 8
    h[148:155] = b"%06o\x00" % sum(h)
    return bytes(h)


def padded(data):
    return data + b"\x00" * (-len(data) % 512)


def pax(name, records):
    body = b""
    for key, value in records:
        record = b" %s=%s\n" % (key.encode(), value.encode())
        length = len(record) + 1
        while len(b"%d" % length) + len(record) != length:
            length += 1
        body += b"%d" % length + record
    return tar_header("PaxHeaders/" + name, len(body), b"x") + padded(body)


def sparse_tars(out):
    """A file of 1 MiB with two pieces of data and holes around them, in each
    of the forms the tar reader knows; and one whose map covers it whole."""
    pieces = [(4096, 512), (1 << 19, 512)]
    real = 1 << 20
    data = padded(b"d" * 1024)
    end = b"\x00" * 1024
    fields = [(386 + 24 * i, 12, off) for i, (off, _) in enumerate(pieces)]
    fields += [(386 + 24 * i + 12, 12, n) for i, (_, n) in enumerate(pieces)]
    fields += [(483, 12, real)]
    forms = {
        "sparse-gnu.tar": tar_header("gnu", 1024, b"S", True, fields) + data + end,
        "sparse-gnu-whole.tar": tar_header("whole", 5, b"S", True,
                                           [(386, 12, 0), (398, 12, 5), (483, 12, 5)])
                                + padded(b"whole") + end,
        "sparse-pax-0.1.tar": pax("p01", [("GNU.sparse.size", str(real)),
                                          ("GNU.sparse.numblocks", "2"),
                                          ("GNU.sparse.map", "4096,512,524288,512")])
                              + tar_header("p01", 1024, b"0") + data + end,
        "sparse-pax-1.0.tar": pax("p10", [("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"),
                                          ("GNU.sparse.name", "p10"),
                                          ("GNU.sparse.realsize", str(real))])
                              + tar_header("GNUSparseFile.0/p10", 512 + 1024, b"0")
                              + padded(b"2\n4096\n512\n524288\n512\n") + data + end,
    }
    for name, raw in forms.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(b"\x01" + raw)
    # Go's: 60 GB of holes, every sparse form, and archives cut inside a header.
    for name in ["gnu-sparse-big.tar", "pax-sparse-big.tar", "sparse-formats.tar",
                 "issue11169.tar", "gnu-nil-sparse-data.tar", "pax-nil-sparse-hole.tar"]:
        path = os.path.join(GO_TESTDATA, "tar", "testdata", name)
        if os.path.exists(path):
            with open(path, "rb") as f, open(os.path.join(out, "go-" + name), "wb") as g:
                g.write(b"\x01" + f.read())


def deflate64(out):
    for name in ("deflate64_7z.zip", "deflate64_long.zip"):
        data = open(os.path.join(FIXTURES, name), "rb").read()
        z = zipfile.ZipFile(io.BytesIO(data))
        info = z.infolist()[0]
        start = info.header_offset + 30 + int.from_bytes(data[info.header_offset + 26:info.header_offset + 28], "little") \
            + int.from_bytes(data[info.header_offset + 28:info.header_offset + 30], "little")
        with open(os.path.join(out, name + ".raw"), "wb") as f:
            f.write(data[start:start + info.compress_size])
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    with open(os.path.join(out, "zlib.raw"), "wb") as f:
        f.write(c.compress(b"hello hello hello hello " * 100) + c.flush())


def readers(out):
    digest = "0123456789abcdef" * 4
    component = ('{"id":"jre","version":"21","url":"jre files/jre.tgz","sha256":"%s",'
                 '"size":123,"type":"archive","destination":"jre"}' % digest)
    docs = {
        "version.json": '{"version":"2026.1.0","releaseDate":"2026-02-01","releaseNotes":null,'
                        '"platforms":{"mac-x64":{"components":[%s,%s]},"win-x64":{"components":[]}}}'
                        % (component, component.replace('"jre"', '"app"')),
        "launcher-version.json": '{"version":"2026.0.9","platforms":{"mac-x64":'
                                 '{"url":"zel","sha256":"%s","size":10}}}' % digest,
        "state.json": '{\n  "appVersion": "2026.1.0",\n  "launcherVersion": null,\n'
                      '  "components": {\n    "jre": {\n      "version": "21",\n'
                      '      "sha256": "%s"\n    }\n  },\n  "installed": true,\n'
                      '  "installPath": "/home/u/.kestralvine-zel-client/bin/zel"\n}' % digest,
        # Block lists: one that fits its file (three 64 KiB blocks, the last
        # of one byte), a delta's, and one a block short.
        "blocks.json": '{"version":"1","platforms":{"mac-x64":{"components":[%s]}}}' % (
            component.replace('"size":123', '"size":131073').replace(
                '}', ',"blocks":{"size":65536,"sha256":["%s","%s","%s"]},"deltas":[{"from":"%s",'
                '"url":"d","sha256":"%s","size":65536,"blocks":{"size":65536,"sha256":["%s"]}},'
                '{"from":"%s","url":"e","sha256":"%s","size":65537,"blocks":{"size":65536,'
                '"sha256":["%s"]}}]}' % ((digest,) * 9))),
        "repeated-keys.json": '{"version":"1","version":"2","platforms":{"a":{},"a":{}}}',
        "escapes.json": '{"version":"\\u00e9\\ud83d\\ude00\\u0000","platforms":{}}',
        "bom.json": '\ufeff{"version":"1","platforms":{}}',
        "numbers.json": '[0,-0,1e400,18446744073709551615,18446744073709551616,1.5,-1]',
        "trailing-garbage.json": '{"version":"1","platforms":{}} x',
        "trailing-document.json": '{"version":"1","platforms":{}}{"version":"2"}',
        "nul-in-array.json": '[\x00]',
        "nul-after-number.json": '123\x00',
    }
    # A NUL after a whole document, then garbage or a second document.
    docs["nul-then-garbage.json"] = docs["version.json"] + "\x00garbage"
    docs["nul-then-document.json"] = docs["state.json"] + "\x00" + docs["state.json"]
    for name, text in docs.items():
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    for d in sys.argv[1:5]:
        os.makedirs(d, exist_ok=True)
    zips(sys.argv[1])
    tars(sys.argv[2])
    sparse_tars(sys.argv[2])
    deflate64(sys.argv[3])
    readers(sys.argv[4])
