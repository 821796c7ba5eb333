#!/usr/bin/env python3
"""Writes seed corpora for the installer fuzz targets: small ZIP archives
(every method Python writes, ZIP64, directories, hostile names, the Deflate64
fixtures of the tests) and tar streams (files, directories, links, "..", an
absolute path). Usage: make_seeds.py ZIP_DIR TAR_DIR DEFLATE64_DIR"""
import gzip
import io
import os
import shutil
import sys
import tarfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "installer", "fixtures")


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
    for name in ("deflate64_7z.zip", "deflate64_long.zip"):
        shutil.copy(os.path.join(FIXTURES, name), os.path.join(out, name))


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
        "repeated-keys.json": '{"version":"1","version":"2","platforms":{"a":{},"a":{}}}',
        "escapes.json": '{"version":"\\u00e9\\ud83d\\ude00\\u0000","platforms":{}}',
        "bom.json": '\ufeff{"version":"1","platforms":{}}',
        "numbers.json": '[0,-0,1e400,18446744073709551615,18446744073709551616,1.5,-1]',
    }
    for name, text in docs.items():
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    for d in sys.argv[1:5]:
        os.makedirs(d, exist_ok=True)
    zips(sys.argv[1])
    tars(sys.argv[2])
    deflate64(sys.argv[3])
    readers(sys.argv[4])
