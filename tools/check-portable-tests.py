#!/usr/bin/env python3
"""Fails when a test that also runs on macOS names something only Linux has.

The macOS workflow runs every test outside the labels in
tests/macos-selection.sh. Those tests, their helpers and the stand-in services
may not name /proc, /sys, a command macOS lacks (flock, prlimit, setsid,
unshare, timeout, ...), a path where the Mac keeps the program elsewhere
(/bin/true is /usr/bin/true there), or an errno by its number (ELOOP is 40
here and 62 there: expected texts come from system_error_text(ELOOP)).

Left out: files only the Linux builds compile (below), code under
`#if defined(__linux__)` or in the `#else` of `#if defined(__APPLE__)`, and
the suites labelled linux or parent_death (LinuxProc*, ParentDeath*). A line
that names such a thing on purpose, with a fallback for the Mac, says so with
"macos-ok:" and why.

    tools/check-portable-tests.py        prints each finding; exit 1 if any
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Compiled or run only on Linux (the GTK desktop, the namespace wrapper), or
# the list of what a Mac lacks itself.
LINUX_ONLY = (
    "tests/desktop/",
    "tests/platform/gtk_backend.cpp",
    "tests/platform/cache_dir_test.cpp",
    "tests/support/desktop_session.",
    "tests/support/private-net.sh",
    "tests/macos-selection.sh",
)
SOURCES = re.compile(r"\.(cpp|hpp|h|c|mm|py|sh)$")

MISSING_ON_MAC = (
    "flock|prlimit|setsid|unshare|timeout|nproc|stdbuf|taskset|ionice|chrt|pidof|getent|"
    "truncate|tac|ip|ss|xdg-open|dbus-send|systemd-run|nsenter|runuser|sha256sum|readelf|ldd"
)
RULES = [
    (re.compile(r"/proc(/|\b)|/sys/|/dev/shm\b"), "a Linux-only file system"),
    (re.compile(r"/bin/(true|false)\b(?<!/usr/bin/true)(?<!/usr/bin/false)"),
     "a path the Mac does not have (/usr/bin/true, /usr/bin/false)"),
    (re.compile(r"/usr/bin/(sleep|cat|echo|kill|ls|sh|bash|ps|mkdir|rm|cp|mv|ln|date|pwd|chmod)\b"),
     "a path the Mac does not have (these live in /bin there)"),
    # A command being run: an argument list, a program, a lookup, or a
    # command line in a string.
    (re.compile(r"""(run_tool\(|program\s*=\s*|argv\s*=\s*\{|\{\s*\.argv\s*=\s*\{|\bstart\(|which\(|\[)\s*["'](""" +
                MISSING_ON_MAC + r""")["']"""), "a command macOS does not ship"),
    (re.compile(r"""["'](""" + MISSING_ON_MAC + r""") -"""), "a command macOS does not ship"),
    (re.compile(r"os error \d|errno\s*==\s*\d|\.error\(\)\s*,\s*\d+\s*\)"),
     "an errno by number (build the text with system_error_text(ESYMBOL))"),
]
SHELL_COMMAND = re.compile(r"(^|[;&|(]|\bthen\b|\bdo\b|\bexec\b)\s*(" + MISSING_ON_MAC + r")\b")
LINUX_SUITE = re.compile(r"^(TEST|TEST_F|TEST_P)\((LinuxProc|ParentDeath)\w*,")


def portable_lines(path, text):
    """(number, line) of the lines a Mac compiles and runs."""
    c_like = not path.endswith((".py", ".sh"))
    stack = []  # per open #if: is the current branch Linux-only?
    in_linux_suite = False
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if c_like and stripped.startswith("#"):
            directive = stripped[1:].strip()
            if directive.startswith(("if", "ifdef", "ifndef")):
                linux = "__linux__" in directive and not directive.startswith("ifndef") and "!" not in directive
                apple = "__APPLE__" in directive and not directive.startswith("ifndef") and "!" not in directive
                stack.append({"linux": linux, "else_linux": apple, "now": linux})
                continue
            if directive.startswith(("else", "elif")) and stack:
                stack[-1]["now"] = stack[-1]["else_linux"]
                continue
            if directive.startswith("endif") and stack:
                stack.pop()
                continue
        if any(frame["now"] for frame in stack):
            continue
        if c_like and LINUX_SUITE.match(line):
            in_linux_suite = True
        if in_linux_suite:
            if line.startswith("}"):
                in_linux_suite = False
            continue
        if "macos-ok:" in line:
            continue
        comment = "#" if not c_like else "//"
        if stripped.startswith(comment):
            continue
        # A trailing comment stands apart: "#!" or "//" inside a string does not.
        yield number, re.split(r"\s" + comment + r"\s", line, maxsplit=1)[0]


def findings():
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "tests", "standins"], capture_output=True, text=True,
                           check=True).stdout.split()
    for path in files:
        if not SOURCES.search(path) or path.startswith(LINUX_ONLY):
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for number, code in portable_lines(path, text):
            for pattern, why in RULES:
                if pattern.search(code):
                    yield f"{path}:{number}: {why}: {code.strip()}"
            if path.endswith(".sh") and SHELL_COMMAND.search(code):
                yield f"{path}:{number}: a command macOS does not ship: {code.strip()}"


def main():
    found = list(findings())
    for line in found:
        print(line)
    if found:
        print(f"\n{len(found)} Linux-only names in tests that also run on macOS "
              "(see tools/check-portable-tests.py)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
