#!/usr/bin/env python3
"""The checks of scripts/mac-link-check.sh on a build folder configured for
Darwin with Zig:

  mac_link_check.py commands <build> <target>...   every option of the targets' link commands
  mac_link_check.py undefined <log> <target>...     the unresolved symbols a failed build names
  mac_link_check.py inspect <objdump> <file>...     format, minos, size and libraries

Zig's linker takes without a word options that Apple's linker refuses (GNU
ones such as --as-needed or -z relro), so the link commands are read from
the build itself (ninja -t commands) and every option is held against what
Apple's clang driver and ld64 take: an allow-list, since a list of known GNU
options would let the next one through. Each command exits 1 with what it
found on standard error.
"""

import os
import re
import shlex
import subprocess
import sys

# Options of ld64 (as given through -Wl, or -Xlinker), with how many values
# follow each.
LD64_OPTIONS = {
    **dict.fromkeys((
        "-dead_strip", "-dead_strip_dylibs", "-headerpad_max_install_names",
        "-search_paths_first", "-search_dylibs_first", "-all_load", "-ObjC", "-pie", "-no_pie",
        "-export_dynamic", "-no_compact_unwind", "-bind_at_load", "-demangle",
        "-no_deduplicate", "-adhoc_codesign", "-no_adhoc_codesign", "-application_extension",
        "-no_uuid", "-fatal_warnings", "-no_warn_duplicate_libraries", "-w", "-x", "-S", "-t",
        "-v", "-execute", "-bundle", "-dylib", "-dynamic", "-flat_namespace",
        "-twolevel_namespace", "-no_function_starts", "-function_starts",
        "-mark_dead_strippable_dylib", "-warn_commons", "-ld_classic", "-ld_new",
        "-print_statistics", "-data_in_code_info", "-no_data_in_code_info",
        "-no_weak_imports", "-warn_unused_dylibs", "-why_load", "-fixup_chains",
        "-no_fixup_chains", "-no_implicit_dylibs",
    ), 0),
    **dict.fromkeys((
        "-rpath", "-u", "-U", "-e", "-framework", "-weak_framework", "-needed_framework",
        "-reexport_framework", "-exported_symbols_list", "-unexported_symbols_list",
        "-exported_symbol", "-unexported_symbol", "-install_name", "-dylib_install_name",
        "-current_version", "-compatibility_version", "-order_file", "-map",
        "-object_path_lto", "-lto_library", "-cache_path_lto", "-bundle_loader", "-undefined",
        "-stack_size", "-image_base", "-pagezero_size", "-headerpad", "-syslibroot", "-arch",
        "-o", "-filelist", "-force_load", "-weak_library", "-reexport_library",
        "-needed_library", "-alias_list", "-macos_version_min", "-macosx_version_min",
        "-multiply_defined", "-mllvm", "-dependency_info", "-init", "-client_name",
        "-umbrella", "-allowable_client", "-sub_library", "-sub_umbrella", "-source_version",
        "-oso_prefix", "-add_ast_path", "-max_default_common_align",
    ), 1),
    "-alias": 2, "-segaddr": 2,
    "-sectcreate": 3, "-sectalign": 3, "-segprot": 3, "-sectorder": 3, "-platform_version": 3,
}
# ld64's options that carry their value in the same word.
LD64_JOINED = ("-l", "-L", "-F", "-weak-l", "-needed-l", "-reexport-l", "-hidden-l",
               "-upward-l", "-lazy-l")

# Libraries of macOS's /usr/lib (the SDK's text stubs) that a -l may name
# without the build providing them. librt, libgcc_s, libstdc++ and the like
# are not among them.
MACOS_SYSTEM_LIBRARIES = {
    "System", "c", "m", "pthread", "dl", "info", "proc", "poll", "dbm", "c++", "c++abi",
    "objc", "z", "bz2", "lzma", "iconv", "charset", "resolv", "xml2", "xslt", "exslt",
    "sqlite3", "curl", "ncurses", "curses", "edit", "form", "panel", "menu", "pcap", "xar",
    "compression", "bsm", "sandbox", "cups", "ffi", "pam", "util", "gssapi_krb5", "krb5",
}

# Options of Apple's clang driver that a link command may hold: the compile
# flags CMake repeats there (CMAKE_<LANG>_FLAGS), and the link options the
# driver itself turns into ld64's.
DRIVER_WITH_VALUE = {"-o", "-arch", "-isysroot", "-target", "-framework", "-weak_framework",
                     "-Xlinker", "-e", "-u", "-install_name", "-rpath"}
DRIVER_FLAGS = {"-pthread", "-rdynamic", "-dead_strip", "-dynamiclib", "-bundle", "-ObjC",
                "-v", "-w", "-nostdlib++", "-nodefaultlibs", "-stdlib=libc++", "-static-libstdc++"}
DRIVER_PATTERNS = [re.compile(p) for p in (
    r"-O[0-3sz]?$", r"-g[a-z0-9]*$", r"-[DU]\S+$", r"-std=\S+$", r"-mmacosx-version-min=[0-9.]+$",
    r"-mmacos-version-min=[0-9.]+$", r"-W(no-)?(error=)?[a-z][a-z0-9+=-]*$",
    # Code generation and diagnostics; -fuse-ld picks another linker.
    r"-f(?!use-ld)[a-z][a-z0-9_=,+-]*$",
)]
HOST_LIBRARY_DIRS = ("/usr/lib", "/lib", "/usr/local/lib")


def link_commands(build, target):
    """The commands ninja runs for <target>: its link is the last one."""
    out = subprocess.run(["ninja", "-C", build, "-t", "commands", target],
                         check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line.strip()]


def split_command(line):
    """The compiler's words of a ninja command (CMake writes ": && <link> && :")."""
    segments = [[]]
    for word in shlex.split(line):
        if word == "&&":
            segments.append([])
        else:
            segments[-1].append(word)
    linking = [s for s in segments if "-o" in s]
    return linking[-1] if linking else segments[-1]


def linker_problems(words, directory):
    """What in one link command Apple's driver or linker would not take."""
    problems = []
    lib_dirs = []
    libs = []
    ld_words = []
    i = 1  # words[0] is the compiler
    while i < len(words):
        w = words[i]
        value = words[i + 1] if i + 1 < len(words) else None
        if w in DRIVER_WITH_VALUE:
            if w == "-Xlinker":
                ld_words.append(value)
            elif w in ("-framework", "-weak_framework", "-e", "-u", "-install_name", "-rpath"):
                ld_words += [w, value]
            i += 2
            continue
        if w.startswith("-Wl,"):
            ld_words += w[4:].split(",")
        elif w.startswith("-l"):
            libs.append(w[2:])
        elif w.startswith("-L"):
            lib_dirs.append(w[2:])
        elif w.startswith("-F"):
            pass
        elif w.startswith("-"):
            if w not in DRIVER_FLAGS and not any(p.match(w) for p in DRIVER_PATTERNS):
                problems.append(f"{w}: not an option Apple's clang driver or linker takes here")
        else:
            path = w if os.path.isabs(w) else os.path.normpath(os.path.join(directory, w))
            if path.endswith(".so") or re.search(r"\.so\.[0-9.]+$", path):
                problems.append(f"{w}: an ELF shared library")
            elif path.startswith(tuple(d + "/" for d in HOST_LIBRARY_DIRS)):
                problems.append(f"{w}: a library of the Linux host")
        i += 1

    j = 0
    while j < len(ld_words):
        w = ld_words[j]
        if w in LD64_OPTIONS:
            j += 1 + LD64_OPTIONS[w]
            continue
        # The longest prefix: -lazy-lfoo is not -l of "azy-lfoo".
        joined = next((p for p in sorted(LD64_JOINED, key=len, reverse=True)
                       if w.startswith(p) and len(w) > len(p)), None)
        if joined in ("-l", "-weak-l", "-needed-l", "-reexport-l", "-hidden-l", "-upward-l",
                      "-lazy-l"):
            libs.append(w[len(joined):])
        elif joined == "-L":
            lib_dirs.append(w[2:])
        elif joined is None:
            problems.append(f"-Wl,{w}: not an option of Apple's linker (ld64)")
        j += 1

    for d in lib_dirs:
        if d.startswith(tuple(h + "/" for h in HOST_LIBRARY_DIRS)) or d in HOST_LIBRARY_DIRS:
            problems.append(f"-L{d}: a library folder of the Linux host")
    for lib in libs:
        if lib in MACOS_SYSTEM_LIBRARIES:
            continue
        found = any(os.path.exists(os.path.join(directory, d, f"lib{lib}{ext}"))
                    for d in lib_dirs for ext in (".a", ".dylib", ".tbd"))
        if not found:
            problems.append(f"-l{lib}: neither built here nor a library of macOS")
    return problems


def cmd_commands(build, targets):
    failed = False
    for target in targets:
        lines = link_commands(build, target)
        if not lines:
            print(f"mac-link-check: ninja knows no commands for {target}", file=sys.stderr)
            return 1
        words = split_command(lines[-1])
        if "-o" not in words or os.path.basename(words[words.index("-o") + 1]) != target:
            print(f"mac-link-check: the last command for {target} is not its link: {lines[-1]}",
                  file=sys.stderr)
            return 1
        problems = linker_problems(words, build)
        if problems:
            failed = True
            print(f"mac-link-check: the link command of {target} holds what Apple's linker "
                  "does not take:", file=sys.stderr)
            for p in problems:
                print(f"  {p}", file=sys.stderr)
    return 1 if failed else 0


UNDEFINED = re.compile(r"undefined symbol: (\S+)")
REFERENCED = re.compile(r"note: referenced by (\S+)")
FAILED = re.compile(r"^FAILED: (\S+)")


def demangled(symbols):
    """C++ names of Mach-O symbols (one more leading underscore than ELF's), where llvm-cxxfilt is."""
    try:
        out = subprocess.run(["llvm-cxxfilt", "--strip-underscore"], input="\n".join(symbols),
                             capture_output=True, text=True, check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return {}
    return {s: d for s, d in zip(symbols, out) if d != s[1:]}


def cmd_undefined(log, targets):
    """Prints the unresolved symbols of a failed build's log by executable, with who refers to them."""
    with open(log, errors="replace") as f:
        text = f.read().splitlines()
    found = {}  # executable -> symbol -> referring objects
    target = ", ".join(targets)
    current = None
    for line in text:
        m = FAILED.match(line)
        if m:
            target = os.path.basename(m.group(1))
            current = None
            continue
        m = UNDEFINED.search(line)
        if m:
            current = m.group(1)
            found.setdefault(target, {}).setdefault(current, [])
            continue
        m = REFERENCED.search(line)
        if m and current:
            # Zig names the object as <archive>(<member>):<symbol>; keep it short.
            found[target][current].append(re.sub(r"^.*/", "", m.group(1)))
        elif current and not line.startswith(" "):
            current = None
    if not found:
        return 0
    names = demangled(sorted({s for symbols in found.values() for s in symbols}))
    for target in sorted(found):
        symbols = found[target]
        print(f"mac-link-check: {target}: unresolved symbols for x86_64-macos: "
              f"{' '.join(sorted(symbols))}", file=sys.stderr)
        for symbol in sorted(symbols):
            refs = sorted(set(symbols[symbol]))
            name = f" ({names[symbol]})" if symbol in names else ""
            where = f", referenced by {', '.join(r.split(':')[0] for r in refs[:4])}" if refs else ""
            print(f"  {symbol}{name}{where}", file=sys.stderr)
    return 1


def cmd_inspect(objdump, files):
    failed = False
    for path in files:
        name = os.path.basename(path)
        headers = subprocess.run([objdump, "--macho", "--private-headers", path],
                                 capture_output=True, text=True)
        dylibs = subprocess.run([objdump, "--macho", "--dylibs-used", path],
                                capture_output=True, text=True)
        if headers.returncode != 0 or dylibs.returncode != 0:
            print(f"mac-link-check: {name}: not a Mach-O file:\n{headers.stderr}", file=sys.stderr)
            failed = True
            continue
        text = headers.stdout
        magic = re.search(r"^\s*(MH_MAGIC\S*)\s+(\S+)\s+\S+\s+\S+\s+(\S+)", text, re.M)
        platform = re.search(r"^\s*platform (\S+)", text, re.M)
        minos = re.search(r"^\s*minos (\S+)", text, re.M)
        libs = [line.split(" (")[0].strip() for line in dylibs.stdout.splitlines()[1:]
                if line.strip()]
        nm = subprocess.run([os.path.join(os.path.dirname(objdump), "llvm-nm"), "--undefined-only",
                             path], capture_output=True, text=True)
        imports = f", {len(nm.stdout.split())} imports" if nm.returncode == 0 else ""
        sdk = re.search(r"^\s*sdk (\S+)", text, re.M)
        form = f"{magic.group(1)} {magic.group(2)} {magic.group(3)}" if magic else "unknown format"
        size = os.path.getsize(path)
        print(f"mac-link-check: {name}: {form}, platform {platform.group(1) if platform else '?'}, "
              f"minos {minos.group(1) if minos else '?'} (sdk {sdk.group(1) if sdk else '?'}), "
              f"{size / 1e6:.1f} MB ({size} bytes), loads {' '.join(libs) or 'nothing'}{imports}")
        wrong = []
        if not magic or magic.group(1) != "MH_MAGIC_64" or magic.group(2) != "X86_64" \
                or magic.group(3) != "EXECUTE":
            wrong.append("not an x86-64 Mach-O executable")
        if not platform or platform.group(1) != "macos":
            wrong.append("platform is not macos")
        if not minos or minos.group(1) != "10.15":
            wrong.append("minos is not 10.15")
        others = [lib for lib in libs if lib != "/usr/lib/libSystem.B.dylib"]
        if others:
            wrong.append("loads more than /usr/lib/libSystem.B.dylib: " + " ".join(others))
        for w in wrong:
            print(f"mac-link-check: {name}: {w}", file=sys.stderr)
        failed = failed or bool(wrong)
    return 1 if failed else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "commands":
        return cmd_commands(argv[2], argv[3:])
    if len(argv) >= 3 and argv[1] == "undefined":
        return cmd_undefined(argv[2], argv[3:])
    if len(argv) >= 4 and argv[1] == "inspect":
        return cmd_inspect(argv[2], argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
