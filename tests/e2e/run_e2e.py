#!/usr/bin/python3
"""End-to-end tests of the installer under Wine, driven by qpatch-uidriver.exe.

  run_e2e.py --driver UIDRIVER.exe --installers DIR --sample DIR --work DIR
             --lang zh_CN|zh_TW SCENARIO...

Each scenario gets a fresh game tree (a copy of SAMPLE/game) with the
installer in its Update folder, runs the installer through the driver's
steps, and checks the events the driver saw (message boxes with their texts,
owners and buttons, the dialog's text, the exit code) and the files the
install left. Wine runs in a prefix of its own under WORK with a virtual
desktop (so windows have frames in screenshots) and Chinese font
replacements; an Xvfb is started when no display is set.
"""
import argparse
import contextlib
import fcntl
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios  # noqa: E402

WINE = "/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine"
FONT_REPLACEMENTS = ["MS Shell Dlg", "MS Shell Dlg 2", "Tahoma", "SimSun", "NSimSun",
                     "PMingLiU", "MingLiU", "Microsoft YaHei", "Microsoft JhengHei",
                     "MS Sans Serif", "SimHei"]
# Wine draws the title bar's buttons with Marlett, which it looks for in the
# prefix's Fonts folder; Debian keeps Wine's fonts in /usr/share/wine/fonts
# (package fonts-wine) and wineboot does not copy them there. Only Marlett
# goes in: Wine's Tahoma would displace the Chinese replacements above.
SYMBOL_FONTS = ["/usr/share/wine/fonts/marlett.ttf"]


def wine_env(prefix, lang):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINELOADER=WINE,
               WINEDLLOVERRIDES="mscoree,mshtml=", LANG=f"{lang}.UTF-8", LC_ALL=f"{lang}.UTF-8")
    return env


def install_symbol_fonts(prefix):
    fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    for font in SYMBOL_FONTS:
        target = os.path.join(fonts, os.path.basename(font))
        if not os.path.exists(target):
            shutil.copy(font, target)


def reg_add(key, name, value, env):
    """One value into the prefix's registry."""
    done = subprocess.run([WINE, "reg", "add", key, "/v", name, "/d", value, "/f"], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"reg add {key} {name} failed (exit {done.returncode}): {done.stderr.strip()}")


def ensure_prefix(prefix, env):
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    with open(prefix + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(prefix, "user.reg")) and os.path.exists(prefix + ".ready"):
            install_symbol_fonts(prefix)  # also into prefixes made before it was needed
            return
        subprocess.run([WINE, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        # wineboot may return while its server still writes the new
        # registry; a reg add that meets that server can fail, so wait for
        # it to end first.
        subprocess.run(["wineserver", "-w"], env=env, check=False)
        # Debian's wineserver ends as soon as its last program has: each reg
        # add would start a server of its own, and one that meets the last
        # one going down fails. So one server with no time limit serves them
        # all, its own processes started first with no pipe of ours (a
        # process of the prefix that held one would keep us waiting on it).
        subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        subprocess.run([WINE, "wineboot"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        reg = [(r"HKCU\Software\Wine\Explorer", "Desktop", "Default"),
               (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "800x600")]
        reg += [(r"HKCU\Software\Wine\Fonts\Replacements", f, "WenQuanYi Micro Hei")
                for f in FONT_REPLACEMENTS]
        try:
            for key, name, value in reg:
                reg_add(key, name, value, env)
        finally:
            subprocess.run(["wineserver", "-k"], env=env, check=False)
            subprocess.run(["wineserver", "-w"], env=env, check=False)
        install_symbol_fonts(prefix)
        open(prefix + ".ready", "w").close()


class Display:
    """The caller's display, or an Xvfb of our own."""

    def __init__(self):
        self.proc = None
        if os.environ.get("DISPLAY"):
            self.name = os.environ["DISPLAY"]
            return
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.name = ":" + f.readline().strip()

    def close(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()


@contextlib.contextmanager
def wine_session(prefix, lang):
    """The environment for running programs in prefix (made on first use) in
    language lang, on the caller's display or an Xvfb of our own."""
    display = Display()
    env = wine_env(prefix, lang)
    env["DISPLAY"] = display.name
    try:
        ensure_prefix(prefix, env)
        yield env
    finally:
        # The desktop process is bound to this display: end the prefix's
        # processes before the display goes away, and wait until the server
        # has gone too, so that the next run's programs never meet a server
        # that is shutting down.
        subprocess.run(["wineserver", "-k"], env=env, check=False)
        subprocess.run(["wineserver", "-w"], env=env, check=False)
        display.close()


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def drive(driver, installer, steps, env, step_timeout, run_timeout, bitmap_path):
    """Runs installer through the driver's steps; a "shot:NAME" step saves the
    screen to bitmap_path(NAME). Returns the finished process, its events and
    {NAME: bitmap path} of the shots asked for (those that exist were taken)."""
    command = [WINE, driver, "--timeout", str(step_timeout), windows_path(installer)]
    bitmaps = {}
    for step in steps:
        if step.startswith("shot:"):
            bitmaps[step[5:]] = bitmap_path(step[5:])
            step = "shot:" + windows_path(bitmaps[step[5:]])
        command.append(step)
    proc = subprocess.run(command, env=env, capture_output=True, text=True, timeout=run_timeout)
    events = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    return proc, events, bitmaps


def to_png(bmp, png):
    """png converted from bmp when bmp exists; whether png exists after."""
    if os.path.exists(bmp):
        subprocess.run(["convert", bmp, png], check=False)
    return os.path.exists(png)


SKIPPED = 77  # the exit code when every scenario asked for was skipped


class SmallVolume:
    """A tmpfs mounted at path that, once filled(), has exactly free_bytes
    left; the filler lies beside the game folder, outside the game root.
    Mounting needs root; where it fails, reason says why."""

    def __init__(self, path, free_bytes):
        self.path = path
        self.free_bytes = free_bytes
        self.mounted = False
        self.reason = None
        os.makedirs(path, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0755", "tmpfs", path],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.reason = (f"cannot mount a tmpfs at {path}: {done.stderr.strip() or done.returncode}"
                           " (this needs root)")
        self.mounted = done.returncode == 0

    def fill(self):
        st = os.statvfs(self.path)
        spare = st.f_bavail * st.f_frsize - self.free_bytes
        assert spare >= 0, "the tmpfs is too small for the game"
        with open(os.path.join(self.path, "filler"), "wb") as f:
            f.write(bytes(spare))
        st = os.statvfs(self.path)
        assert st.f_bavail * st.f_frsize == self.free_bytes, "the filler left other room"

    def close(self):
        if self.mounted:
            if subprocess.run(["umount", self.path], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", self.path], check=False)


def padded_game(work, root_units):
    """A game folder under work whose root, as the installer forms it
    (windows_path(game) + "\\Update\\..\\"), has root_units units."""
    fixed = len(windows_path(os.path.join(work, "game"))) + len("\\Update\\..\\")
    pad = root_units - fixed - 1  # and its separator
    assert pad >= 1, f"{work} is too long for a game root of {root_units} units"
    parts = []
    while pad > 0:
        n = min(pad, 100)
        if pad - n == 1:  # a last part of 0 units is no folder
            n -= 1
        parts.append("p" * n)
        pad -= n + 1
    game = os.path.join(work, *parts, "game")
    assert len(windows_path(game)) + len("\\Update\\..\\") == root_units
    return game


def run_scenario(sc, args, env, shots_dir):
    """True when the scenario passed, False when it failed, None when it
    was skipped."""
    work = os.path.join(args.work, f"{sc.name}-{args.lang}")
    game = os.path.join(work, "game")
    if sc.root_units is not None:
        game = padded_game(work, sc.root_units)
    sc.undo(game)  # of a run that was stopped
    shutil.rmtree(work, ignore_errors=True)
    volume = None
    if sc.free_bytes is not None:
        volume = SmallVolume(os.path.join(work, "volume"), sc.free_bytes)
        if not volume.mounted:
            print(f"skipped: {sc.name} [{args.lang}]: {volume.reason}")
            return None
        game = os.path.join(volume.path, "game")
    try:
        return run_in(sc, args, env, shots_dir, work, game, volume)
    finally:
        sc.undo(game)
        if volume:
            volume.close()


def run_in(sc, args, env, shots_dir, work, game, volume):
    shutil.copytree(os.path.join(args.sample, *sc.game.split("/")), game)
    sc.prepare(game)
    prepared = scenarios.snapshot(game)
    folder = os.path.join(game, *sc.location.split("/"))
    os.makedirs(folder, exist_ok=True)
    installer = os.path.join(folder, "patch.exe")
    shutil.copy(os.path.join(args.installers, sc.variant + ".exe"), installer)
    if volume:
        volume.fill()

    drive_link = None
    if sc.other_drive:
        drive_link = os.path.join(env["WINEPREFIX"], "dosdevices", sc.other_drive)
        if os.path.lexists(drive_link):
            os.remove(drive_link)
        os.symlink(os.path.dirname(game), drive_link)
    started = time.time()
    try:
        proc, events, bitmaps = drive(args.driver, installer, sc.steps, env, 60, 300,
                                      lambda name: os.path.join(work, name + ".bmp"))
    finally:
        if drive_link:
            os.remove(drive_link)
    for retry in (e for e in events if e["event"] == "retry"):
        print(f"note: {sc.name} [{args.lang}]: Wine failed to start the installer "
              f"(error {retry['code']}, attempt {retry['attempt']}); started it again")
    for name, bmp in bitmaps.items():
        to_png(bmp, os.path.join(shots_dir, f"{name}-{args.lang}.png"))
    failures = sc.check(events, game, args.sample, args.lang, prepared)
    if proc.returncode != 0 and not failures:
        failures.append(f"driver exited {proc.returncode}: {proc.stderr.strip()}")
    status = "ok" if not failures else "FAILED"
    print(f"{status}: {sc.name} [{args.lang}] in {time.time() - started:.1f}s")
    if failures:
        for line in proc.stdout.splitlines():
            print("   event:", line)
        for f in failures:
            print("   ", f)
    return not failures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--driver", required=True)
    p.add_argument("--installers", required=True)
    p.add_argument("--sample", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--lang", default="zh_CN", choices=["zh_CN", "zh_TW"])
    p.add_argument("names", nargs="*")
    args = p.parse_args()
    for name in ("driver", "installers", "sample", "work"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    names = args.names or [s.name for s in scenarios.ALL]
    unknown = set(names) - {s.name for s in scenarios.ALL}
    if unknown:
        sys.exit(f"unknown scenarios: {sorted(unknown)}")

    prefix = os.path.join(args.work, "prefix")
    shots_dir = os.path.join(args.work, "screenshots")
    os.makedirs(shots_dir, exist_ok=True)
    results = []
    with wine_session(prefix, args.lang) as env:
        for sc in scenarios.ALL:
            if sc.name in names:
                results.append(run_scenario(sc, args, env, shots_dir))
    if False in results:
        sys.exit(1)
    sys.exit(SKIPPED if results and all(r is None for r in results) else 0)


if __name__ == "__main__":
    main()
