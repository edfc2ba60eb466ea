"""What the qpatch program tests share: running the built program (through
the Wine wrapper for a Windows build) and reading the trees it leaves."""
import os
import subprocess

QPATCH = None
EMULATOR = None


def configure(qpatch, emulator):
    """The program under test, and the emulator that runs it (None: native)."""
    global QPATCH, EMULATOR
    QPATCH, EMULATOR = qpatch, emulator


def native_path(path):
    """path as the program sees it: Wine shows the Linux root as drive Z:."""
    return "Z:" + path.replace("/", "\\") if EMULATOR else path


def run(*args, cwd=None):
    """Runs qpatch with args (paths already converted) in folder cwd (this
    process's own by default); returns rc, out, err."""
    command = ([EMULATOR] if EMULATOR else []) + [QPATCH] + list(args)
    # The emulator finds its prefix from the folder it starts in.
    env = dict(os.environ, QPATCH_BUILD_DIR=os.environ.get("QPATCH_BUILD_DIR", os.getcwd()))
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=600,
                          cwd=cwd, env=env)
    return (done.returncode, done.stdout.decode("utf-8").replace("\r\n", "\n"),
            done.stderr.decode("utf-8").replace("\r\n", "\n"))


def read_tree(root):
    """{relative path with '/': bytes} of every file below root."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root).replace(os.sep, "/")] = f.read()
    return files
