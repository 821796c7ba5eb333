#!/usr/bin/env python3
"""Figures of the progress window under a private Xvfb with Mesa's software OpenGL.

  1. Time from process start to the first frame on screen, for the window
     driver (tests/ui/ui_window_driver: the launcher's run_progress_window with
     a status record fed from standard input) and for the real launcher (first
     screenshot that shows the logo; coarser: each screenshot takes a while).
  2. CPU use of the window process over 10 s while the spinner turns, while a
     bar below 1 moves, and while a full bar rests; with the frames drawn in
     that time (the cap is 60 a second; a resting window draws 20 a second).

Usage: bench/ui_window_bench.py [build-dir]    (default: ./build)
Needs the targets ui_window_driver and zel_launcher built. Not a test.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
DRIVER = os.path.join(BUILD, "tests", "ui", "ui_window_driver")
LAUNCHER = os.path.join(BUILD, "zel_launcher")
ISOLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                       "with-private-applications.sh")
TITLE = "KESTRALVINE ZEL Client"
TICKS = os.sysconf("SC_CLK_TCK")


def start_xvfb():
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "640x480x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(read)
    return server, ":" + number.decode().strip()


def env_for(display, **extra):
    env = dict(os.environ, DISPLAY=display, **extra)
    env.pop("WAYLAND_DISPLAY", None)
    return env


class Driver:
    def __init__(self, display):
        self.started = time.time()
        self.proc = subprocess.Popen([DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env_for(display),
                                     text=True, bufsize=1)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, key):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit("driver ended early")
            if line.startswith(key + " "):
                return int(line.split()[1])

    def frames(self):
        self.send("frames")
        return self.expect("frames")

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime (fields 14 and 15 of the whole line), all threads.
        return (int(fields[11]) + int(fields[12])) / TICKS

    def finish(self):
        self.send("finish")
        self.proc.wait(10)


def first_frame_driver(display, runs=7):
    times = []
    for _ in range(runs):
        driver = Driver(display)
        first = driver.expect("first_frame_unix_us") / 1e6
        times.append((first - driver.started) * 1000)
        driver.finish()
    return times


def isolation_overhead_ms(runs=3):
    """What setting up the private "/Applications" takes (as root), to take off."""
    times = []
    with tempfile.TemporaryDirectory() as apps:
        for _ in range(runs):
            started = time.time()
            subprocess.run([ISOLATE, apps, "/bin/true"], check=True)
            times.append((time.time() - started) * 1000)
    return statistics.median(times)


def kill_below(leader):
    """Kills every process of the leader's group but the leader itself: the
    wrapper that isolates "/Applications" then cleans up after itself."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == leader:
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                group = int(f.read().rsplit(")", 1)[1].split()[2])
            if group == leader:
                os.kill(int(entry), signal.SIGKILL)
        except (OSError, ValueError, IndexError):
            pass  # gone meanwhile


def first_frame_launcher(display, runs=3):
    """Coarse: polls screenshots until the logo's blue shows at its place."""
    overhead = isolation_overhead_ms()
    times = []
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as home:
            shot = os.path.join(home, "shot.rgb")
            started = time.time()
            # A private "/Applications": run as root, the launcher would
            # otherwise put its bundle into the machine's own.
            proc = subprocess.Popen([ISOLATE, os.path.join(home, "Applications"), LAUNCHER],
                                    env=env_for(display, HOME=home,
                                                ZEL_UPDATE_URL="http://127.0.0.1:9"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
            seen = None
            while seen is None and time.time() - started < 10:
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                        f"^{TITLE}$"], env=env_for(display),
                                       capture_output=True, text=True).stdout.split()
                if found and subprocess.run(
                        ["import", "-window", found[0], "-crop", "1x1+200+60", "-depth", "8",
                         f"rgb:{shot}"],
                        env=env_for(display), capture_output=True).returncode == 0:
                    with open(shot, "rb") as f:
                        r, g, b = f.read(3)
                    if b > 100 and b > r:  # the logo's blue, not the dark panel
                        seen = time.time()
            kill_below(proc.pid)  # the launcher runs below the wrapper
            proc.wait(10)
            if seen:
                times.append((seen - started) * 1000 - overhead)
    return times


def cpu_while(display, setup, label, seconds=10.0):
    driver = Driver(display)
    driver.expect("first_frame_unix_us")
    for line in setup:
        driver.send(line)
    time.sleep(1.0)  # settle into the state
    cpu0, frames0, t0 = driver.cpu_seconds(), driver.frames(), time.monotonic()
    time.sleep(seconds)
    cpu1, frames1, t1 = driver.cpu_seconds(), driver.frames(), time.monotonic()
    driver.finish()
    wall = t1 - t0
    print(f"  {label:<28} CPU {100 * (cpu1 - cpu0) / wall:5.1f} % of one core, "
          f"{(frames1 - frames0) / wall:5.1f} frames/s over {wall:.1f} s")


def summary(times):
    return (f"median {statistics.median(times):.0f} ms, min {min(times):.0f}, "
            f"max {max(times):.0f} ({len(times)} runs)")


def main():
    server, display = start_xvfb()
    try:
        load = os.getloadavg()
        print(f"Xvfb {display}; load average before: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
              f"{os.cpu_count()} CPUs")
        print("Process start to first frame shown:")
        print("  window driver:", summary(first_frame_driver(display)))
        launcher = first_frame_launcher(display)
        if launcher:
            print("  real launcher (screenshot polling):", summary(launcher))
        print("Window process over 10 s:")
        cpu_while(display, [], "spinner (progress -1.0)")
        cpu_while(display, ["progress 0.5"], "moving bar (progress 0.5)")
        cpu_while(display, ["progress 1.0"], "resting bar (progress 1.0)")
        cpu_while(display, ["error Something failed"], "error with Close")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
