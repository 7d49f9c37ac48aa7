#!/usr/bin/env python3
"""The rounds of bench/desktop/page.sh: the shell launched on a fresh HOME
until the backend's page reports its paint, and the bare window on the same
page from a backend already up, interleaved; prints the medians.

Every moment is CLOCK_MONOTONIC seconds: the launches are timed here, the
rest by the backend stand-in (standins/spa.py)."""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import time

LIMIT = 60.0


def read_times(path):
    times = {}
    try:
        with open(path, encoding="ascii") as f:
            for line in f:
                name, _, value = line.partition(" ")
                times[name] = float(value)
    except FileNotFoundError:
        pass
    return times


def wait_for(path, name, process):
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        times = read_times(path)
        if name in times:
            return times
        if process.poll() is not None:
            sys.exit(f"{process.args[0]} ended with {process.returncode} before '{name}'")
        time.sleep(0.005)
    sys.exit(f"no '{name}' within {LIMIT:g} s ({path})")


def stop(process):
    process.terminate()
    try:
        process.wait(15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def shell_round(args, n):
    home = os.path.join(args.work, f"home-{n}")
    os.makedirs(home)
    times_file = os.path.join(args.work, f"shell-{n}.times")
    env = dict(os.environ, HOME=home, QUILLORA_DESKTOP_RESOURCES=args.resources, QUILLORA_STANDIN_SPA=args.app,
               QUILLORA_STANDIN_TIMES=times_file)
    env.pop("XDG_DATA_HOME", None)
    launched = time.monotonic()
    shell = subprocess.Popen([args.shell], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    t = wait_for(times_file, "painted", shell)
    stop(shell)
    return {
        "launch → backend's code runs": t["started"] - launched,
        "backend listening → first health answer": t["health"] - t["listening"],
        "health answer → page requested": t["page"] - t["health"],
        "page requested → painted": t["painted"] - t["page"],
        "launch → page painted": t["painted"] - launched,
    }


def floor_round(args, n):
    times_file = os.path.join(args.work, f"floor-{n}.times")
    port = free_port()
    env = dict(os.environ, QUILLORA_PORT=str(port), QUILLORA_DESKTOP="1", QUILLORA_STANDIN_SPA=args.app,
               QUILLORA_STANDIN_TIMES=times_file)
    backend = subprocess.Popen([sys.executable, "-m", "src.main"], cwd=os.path.join(args.resources, "app"), env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(times_file, "listening", backend)
        floor_env = dict(os.environ)
        if args.floor_env.startswith("-u "):
            floor_env.pop(args.floor_env[3:], None)
        elif "=" in args.floor_env:
            key, _, value = args.floor_env.partition("=")
            floor_env[key] = value
        launched = time.monotonic()
        floor = subprocess.Popen([args.floor, f"http://127.0.0.1:{port}/"], env=floor_env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t = wait_for(times_file, "painted", floor)
        stop(floor)
    finally:
        stop(backend)
    return {
        "page requested → painted": t["painted"] - t["page"],
        "launch → page painted": t["painted"] - launched,
    }


def main():
    parser = argparse.ArgumentParser()
    for name in ("shell", "resources", "app", "floor", "work", "floor-env"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    shell, floor = {}, {}
    for n in range(args.runs + 1):
        for results, one in ((shell, shell_round(args, n)), (floor, floor_round(args, n))):
            if n == 0:
                continue  # warm-up: caches, the web process's first start
            for key, value in one.items():
                results.setdefault(key, []).append(value * 1000)
        time.sleep(0.5)

    def show(label, results):
        print(f"### {label} (medians of {args.runs}, ms; range)")
        for key, values in results.items():
            print(f"  {key:44} {statistics.median(values):7.1f}   ({min(values):.1f}–{max(values):.1f})")

    show("quillora-desktop, stand-in services", shell)
    show("bare window (page_floor.c), backend already up", floor)


if __name__ == "__main__":
    main()
