#!/usr/bin/env python3
"""Lays out a resources directory of DEVELOPMENT STAND-INS for the desktop shell.

    python3 standins/layout.py DEST

DEST gets what the shell expects beside it in a real bundle, made from the
stand-ins in this folder and the interpreter running this script:

    DEST/python/bin/python3            -> this interpreter (resolved)
    DEST/python/lib/pythonX.Y          -> its standard library (lib-dynload inside)
    DEST/app/src/__init__.py, main.py  the backend stand-in as the package `src`
                                       (with spa.py, its benchmark mode)
    DEST/qdrant, DEST/quillora-sysaudio  executable wrappers around the stand-ins
    DEST/ffmpeg                        -> the machine's ffmpeg, only if there is one

Safe to re-run: what is already right is kept, stale links and wrappers are
replaced. The links point back into this folder, so edits to a stand-in take
effect without a new layout. Exits non-zero with a message when something
cannot be arranged, including when the interpreter does not start with
PYTHONHOME=DEST/python.
"""

import os
import shutil
import subprocess
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
MARKER = ".quillora-standin-layout"

# Modules whose import proves the standard library and its compiled extensions
# (lib-dynload) are found through PYTHONHOME.
PROBE_IMPORTS = "import json, http.server, socket, ssl, select, urllib.request, src.main"


class LayoutError(Exception):
    pass


def tell(message):
    print(f"layout: {message}", flush=True)


def same_link(path, target):
    return os.path.islink(path) and os.readlink(path) == target


def link(path, target):
    """Makes `path` a symbolic link to `target`, replacing a stale link or file."""
    if same_link(path, target):
        tell(f"kept {path} -> {target}")
        return
    if os.path.isdir(path) and not os.path.islink(path):
        raise LayoutError(f"{path} is a folder; move it away so a link can take its place")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Link under a temporary name and rename over the old one: a shell or a test
    # running against DEST never sees the entry missing.
    temporary = f"{path}.layout-{os.getpid()}"
    if os.path.lexists(temporary):
        os.unlink(temporary)
    os.symlink(target, temporary)
    os.replace(temporary, path)
    tell(f"linked {path} -> {target}")


def write(path, content, mode):
    """Writes `content` to `path` unless it already holds exactly that."""
    if os.path.isdir(path) and not os.path.islink(path):
        raise LayoutError(f"{path} is a folder; move it away so a file can take its place")
    try:
        if not os.path.islink(path):
            with open(path, encoding="utf-8") as existing:
                if existing.read() == content and (os.stat(path).st_mode & 0o777) == mode:
                    tell(f"kept {path}")
                    return
    except (OSError, UnicodeDecodeError):
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = f"{path}.layout-{os.getpid()}"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write(content)
    os.chmod(temporary, mode)
    os.replace(temporary, path)
    tell(f"wrote {path}")


def remove(path, why):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
        tell(f"removed {path} ({why})")


def wrapper(interpreter, source, what):
    """A tiny executable that runs `source` with argv[0] left as the wrapper's own path."""
    # -E: the shell hands these services its own environment unchanged; a
    # PYTHONHOME or PYTHONPATH meant for something else must not break them.
    return (
        f"#!{interpreter} -E\n"
        f"# Development stand-in for {what}, not the real service.\n"
        f"# Written by {os.path.join(HERE, 'layout.py')}; runs the stand-in below so that\n"
        f"# edits to it take effect without a new layout.\n"
        f"import sys\n"
        f"sys.dont_write_bytecode = True\n"
        f"sys.path.insert(0, {HERE!r})\n"
        f"_source = {source!r}\n"
        f"with open(_source, encoding=\"utf-8\") as _stream:\n"
        f"    _code = compile(_stream.read(), _source, \"exec\")\n"
        f"exec(_code, {{\"__name__\": \"__main__\", \"__file__\": _source, \"__builtins__\": __builtins__}})\n"
    )


def check_destination(dest):
    if os.path.exists(dest) and not os.path.isdir(dest):
        raise LayoutError(f"{dest} exists and is not a folder")
    os.makedirs(dest, exist_ok=True)
    entries = [name for name in os.listdir(dest) if name != ".stamp"]
    if entries and MARKER not in entries:
        # Never spread links over a folder that holds something else.
        raise LayoutError(f"{dest} is not empty and was not laid out by this script "
                          f"(no {MARKER}); choose an empty or new folder")
    write(os.path.join(dest, MARKER),
          "Resources directory of development stand-ins, made by standins/layout.py.\n", 0o644)


def lay_out_python(dest):
    interpreter = os.path.realpath(sys.executable)
    if not os.path.isfile(interpreter):
        raise LayoutError(f"cannot find the running interpreter ({sys.executable})")
    stdlib = sysconfig.get_path("stdlib")
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    if not os.path.isfile(os.path.join(stdlib, "os.py")):
        raise LayoutError(f"the standard library of {interpreter} is not at {stdlib}")
    # With PYTHONHOME=H, Python looks for H/<platlibdir>/pythonX.Y and its
    # lib-dynload below it.
    link(os.path.join(dest, "python", "bin", "python3"), interpreter)
    link(os.path.join(dest, "python", sys.platlibdir, version), stdlib)
    dynload = os.path.join(stdlib, "lib-dynload")
    if not os.path.isdir(dynload):
        tell(f"note: {dynload} does not exist; the import check below decides")
    return interpreter


def lay_out_services(dest, interpreter):
    if any(c.isspace() for c in interpreter) or len(interpreter) > 200:
        raise LayoutError(f"the interpreter path {interpreter!r} cannot go into a #! line")
    src = os.path.join(dest, "app", "src")
    write(os.path.join(src, "__init__.py"),
          '"""The Quillora backend service, here a development stand-in (standins/backend.py)."""\n', 0o644)
    link(os.path.join(src, "main.py"), os.path.join(HERE, "backend.py"))
    link(os.path.join(src, "standin_common.py"), os.path.join(HERE, "standin_common.py"))
    link(os.path.join(src, "spa.py"), os.path.join(HERE, "spa.py"))
    write(os.path.join(dest, "qdrant"),
          wrapper(interpreter, os.path.join(HERE, "qdrant.py"), "the Qdrant vector store"), 0o755)
    write(os.path.join(dest, "quillora-sysaudio"),
          wrapper(interpreter, os.path.join(HERE, "sysaudio.py"), "the audio capture service"), 0o755)
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg:
        link(os.path.join(dest, "ffmpeg"), os.path.abspath(ffmpeg))
    else:
        remove(os.path.join(dest, "ffmpeg"), "no ffmpeg on this machine")
        tell("no ffmpeg on the search path: DEST/ffmpeg left out")


def verify(dest):
    """Starts the laid-out interpreter the way the shell will and imports the backend."""
    python = os.path.join(dest, "python", "bin", "python3")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update(PYTHONHOME=os.path.join(dest, "python"), PYTHONPATH=os.path.join(dest, "app"),
               PYTHONDONTWRITEBYTECODE="1")
    try:
        done = subprocess.run([python, "-c", PROBE_IMPORTS + "; import sys; print(sys.prefix)"],
                              cwd=os.path.join(dest, "app"), env=env, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise LayoutError(f"cannot run {python}: {error}") from error
    if done.returncode != 0:
        raise LayoutError(f"{python} with PYTHONHOME={env['PYTHONHOME']} cannot import "
                          f"what the backend needs:\n{done.stderr.strip()}")
    tell(f"checked: PYTHONHOME={env['PYTHONHOME']} {python} imports json, http.server, socket, ssl and src.main")
    for name in ("qdrant", "quillora-sysaudio"):
        if not os.access(os.path.join(dest, name), os.X_OK):
            raise LayoutError(f"{os.path.join(dest, name)} is not executable")


def main(argv):
    if len(argv) != 2 or argv[1].startswith("-"):
        print("usage: layout.py DEST   (lays out a resources directory of development stand-ins)",
              file=sys.stderr)
        return 2
    dest = os.path.abspath(argv[1])
    try:
        check_destination(dest)
        interpreter = lay_out_python(dest)
        lay_out_services(dest, interpreter)
        verify(dest)
    except (LayoutError, OSError) as error:
        print(f"layout: cannot lay out {dest}: {error}", file=sys.stderr, flush=True)
        return 1
    tell(f"done: {dest} (set QUILLORA_DESKTOP_RESOURCES={dest} to use it)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
