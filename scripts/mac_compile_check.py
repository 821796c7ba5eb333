#!/usr/bin/env python3
"""The sources of the macOS launcher and of zel-publish, read from CMake's file
API in a build folder configured for Darwin, and their compilation (-c only).

  mac_compile_check.py generated <build>        prints the generated sources to make first
  mac_compile_check.py compile <build> <deps-include> <obj-dir> [--launcher L] [--jobs N]

The executables' link closure is walked through the code model's dependencies,
so a source added to any library in CMake is checked without naming it here.
Include folders below /usr/include are replaced by the same folders below
<deps-include>, where scripts/mac-compile-check.sh copied the dependencies'
headers; every other flag is CMake's own.
"""

import argparse
import concurrent.futures
import glob
import json
import os
import shlex
import subprocess
import sys

EXECUTABLES = ("zel_launcher", "zel-publish")
USR_INCLUDE = "/usr/include"


def load(reply, name):
    with open(os.path.join(reply, name)) as f:
        return json.load(f)


def closure(build):
    """The targets of the two executables' link closure, as file-API objects."""
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    index = load(reply, sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1])
    codemodel = next(o for o in index["objects"] if o["kind"] == "codemodel")
    model = load(reply, codemodel["jsonFile"])
    config = model["configurations"][0]
    source_dir = model["paths"]["source"]
    targets = {t["id"]: t for t in config["targets"]}
    by_name = {t["name"]: t for t in config["targets"]}
    missing = [n for n in EXECUTABLES if n not in by_name]
    if missing:
        sys.exit(f"mac_compile_check: no target {', '.join(missing)} in {build}")
    seen, todo, out = set(), [by_name[n]["id"] for n in EXECUTABLES], []
    while todo:
        tid = todo.pop()
        if tid in seen:
            continue
        seen.add(tid)
        target = load(reply, targets[tid]["jsonFile"])
        out.append(target)
        todo.extend(d["id"] for d in target.get("dependencies", []))
    return source_dir, out


def sources(build):
    """(language, absolute source path, compile group, generated) of every compiled source."""
    source_dir, targets = closure(build)
    for target in targets:
        groups = target.get("compileGroups", [])
        for src in target.get("sources", []):
            if "compileGroupIndex" not in src:
                continue
            group = groups[src["compileGroupIndex"]]
            path = src["path"] if os.path.isabs(src["path"]) else os.path.join(source_dir, src["path"])
            yield group["language"], path, group, src.get("isGenerated", False)


def include_dir(path, deps):
    if path == USR_INCLUDE or path.startswith(USR_INCLUDE + "/"):
        return deps + path[len(USR_INCLUDE):]
    return path


def command(lang, path, group, deps, obj_dir, wrappers):
    args = [wrappers[lang]]
    for fragment in group.get("compileCommandFragments", []):
        args += [a for a in shlex.split(fragment["fragment"]) if a != "-isysroot"]
    args += ["-D" + d["define"] for d in group.get("defines", [])]
    for inc in group.get("includes", []):
        args += ["-isystem" if inc.get("isSystem") else "-I", include_dir(inc["path"], deps)]
    # Never the host's own headers, whatever a flag above said.
    args += ["-isystem", deps, "-c", path, "-o",
             os.path.join(obj_dir, path.strip("/").replace("/", "_") + ".o")]
    return args


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("generated", "compile"))
    parser.add_argument("build")
    parser.add_argument("deps", nargs="?")
    parser.add_argument("obj_dir", nargs="?")
    parser.add_argument("--launcher", default="")
    parser.add_argument("--jobs", type=int, default=2)
    opts = parser.parse_args()

    found = list(sources(opts.build))
    if opts.mode == "generated":
        for _, path, _, generated in found:
            if generated:
                print(os.path.relpath(path, opts.build))
        return 0

    os.makedirs(opts.obj_dir, exist_ok=True)
    bin_dir = os.path.join(os.path.dirname(os.path.abspath(opts.build)), "bin")
    wrappers = {"C": os.path.join(bin_dir, "zig-cc"), "CXX": os.path.join(bin_dir, "zig-c++")}
    launcher = [opts.launcher] if opts.launcher else []
    unique = {}
    for lang, path, group, _ in found:
        unique.setdefault(path, (lang, group))
    skipped = sorted(p for p, (lang, _) in unique.items() if lang == "OBJCXX")
    jobs = {p: launcher + command(lang, p, group, opts.deps, opts.obj_dir, wrappers)
            for p, (lang, group) in unique.items() if lang in wrappers}
    other = sorted(set(unique) - set(jobs) - set(skipped))
    if other:
        sys.exit(f"mac_compile_check: no compiler for {', '.join(other)}")

    def run(path):
        done = subprocess.run(jobs[path], capture_output=True, text=True)
        return path, done.returncode, done.stdout + done.stderr

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs) as pool:
        for path, code, output in pool.map(run, sorted(jobs)):
            if code != 0:
                failed.append(path)
                sys.stderr.write(output)
    for path in skipped:
        print(f"not checked (Objective-C++, needs the macOS SDK's AppKit): {os.path.relpath(path)}")
    if failed:
        print(f"mac-compile-check: {len(failed)} of {len(jobs)} sources failed for x86_64-macos:",
              file=sys.stderr)
        for path in failed:
            print(f"  {os.path.relpath(path)}", file=sys.stderr)
        return 1
    print(f"mac-compile-check: compiled {len(jobs)} sources for x86_64-macos (-c, no link)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
