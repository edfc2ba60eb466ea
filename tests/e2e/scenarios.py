"""The end-to-end scenarios: what the user does, and what must follow."""
import configparser
import filecmp
import os
import shutil
import subprocess

from texts import text

DESCRIPTION = "《Tolmir二》v1.0.0.0 升级到 v1.0.1.0\r\n"
TARGET = "1.0.1.0"


def set_version(value):
    def prepare(game):
        with open(os.path.join(game, "Bin", "game.ini"), "wb") as f:
            f.write(f"[GAME]\r\nVERSION={value}\r\n".encode())
    return prepare


def remove(name):
    def prepare(game):
        os.remove(os.path.join(game, *name.split("/")))
    return prepare


def read_only(name):
    """Makes name read-only (Windows' read-only attribute is Wine's missing
    write permission). Root may write such a file, under Wine too, so for
    root it is also made immutable; undo_read_only takes that back."""
    def prepare(game):
        path = os.path.join(game, *name.split("/"))
        os.chmod(path, 0o444)
        if os.geteuid() == 0:
            subprocess.run(["chattr", "+i", path], check=True)
    return prepare


def undo_read_only(name):
    def undo(game):
        path = os.path.join(game, *name.split("/"))
        if os.geteuid() == 0 and os.path.exists(path):
            subprocess.run(["chattr", "-i", path], check=False)
    return undo


# The reading table's game.ini files (tests/authoring/game_ini) and the
# version each reads as, measured under Wine.
GAME_INI_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "authoring", "game_ini")


def game_ini_rows():
    with open(os.path.join(GAME_INI_TABLE, "cases.tsv"), encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f if "\t" in line]


def copy_game_ini(name):
    def prepare(game):
        shutil.copy(os.path.join(GAME_INI_TABLE, name), os.path.join(game, "Bin", "game.ini"))
    return prepare


def cut_short(name, size):
    def prepare(game):
        os.truncate(os.path.join(game, *name.split("/")), size)
    return prepare


def folder_named(name):
    """A folder where the file name is: the profile calls read it as no
    file, and cannot write it."""
    def prepare(game):
        path = os.path.join(game, *name.split("/"))
        os.remove(path)
        os.mkdir(path)
    return prepare


def snapshot(root):
    """Every folder and every file's bytes under root, the installer left out."""
    folders = []
    for folder, _, _ in os.walk(root):
        rel = os.path.relpath(folder, root).replace(os.sep, "/")
        if rel != "." and rel != "Update" and not rel.startswith("Update/"):
            folders.append(rel)
    files = {}
    for name in tree(root):
        with open(os.path.join(root, *name.split("/")), "rb") as f:
            files[name] = f.read()
    return sorted(folders), files


def installed_version(game):
    ini = configparser.ConfigParser()
    ini.read(os.path.join(game, "Bin", "game.ini"), encoding="utf-8")
    return ini.get("GAME", "VERSION", fallback=None)


def tree(root):
    """Relative names of the files under root, the installer left out."""
    names = []
    for folder, _, files in os.walk(root):
        for n in files:
            rel = os.path.relpath(os.path.join(folder, n), root).replace(os.sep, "/")
            if not rel.startswith("Update/") and rel != "patch.exe":
                names.append(rel)
    return sorted(names)


def same_files(actual_root, expected_root, names):
    bad = []
    for name in names:
        a = os.path.join(actual_root, *name.split("/"))
        e = os.path.join(expected_root, *name.split("/"))
        if not os.path.exists(a):
            bad.append(f"{name} is missing")
        elif not filecmp.cmp(a, e, shallow=False):
            bad.append(f"{name} differs from {e}")
    return bad


def differences_from(game, expected_root):
    """What keeps game from equalling expected_root: every file there but the
    version record must be equal, and game may have nothing more."""
    names = [n for n in tree(expected_root) if n != "Bin/game.ini"]
    found = same_files(game, expected_root, names)
    extra = sorted(set(tree(game)) - set(tree(expected_root)))
    if extra:
        found.append(f"files that {expected_root} does not have: {extra}")
    return found


class Scenario:
    def __init__(self, name, steps, variant="sample", prepare=None, location="Update",
                 exit_code=0, boxes=(), infos=(), files="unchanged", version=None,
                 absent=(), present=(), states=(), second_copies=0, free_bytes=None,
                 game="game", other_drive=None, undo=None, root_units=None):
        self.name = name
        self.game = game            # the tree under SAMPLE copied as the installed game
        self.steps = steps
        self.variant = variant
        self.prepare = prepare or (lambda game: None)
        self.undo = undo or (lambda game: None)  # takes back what prepare did that
                                                 # would keep the tree from being removed
        self.location = location
        self.exit_code = exit_code
        self.boxes = boxes          # (text name or (name, args), owner, buttons)
        self.infos = infos          # texts IDC_INFO must show, in order, after the description
        self.files = files          # "patched", "unchanged", "identical" (every byte and
                                    # name as in the sample game), "as-prepared" (every
                                    # folder, name and byte as prepare left them), or
                                    # "partial" (not compared)
        self.version = version      # expected VERSION after the run; None: as prepared
        self.absent = absent
        self.present = present
        self.states = states        # (text name or "description", Install enabled,
                                    # Close enabled) per "report"
        self.second_copies = second_copies  # "second-copy" steps: each must exit 2 having
                                            # shown nothing, the dialog then in front
        self.free_bytes = free_bytes  # the game on a volume with this much room left
        self.other_drive = other_drive  # a drive letter mapped onto the game's parent
        self.root_units = root_units  # the game root as the installer joins names to it
                                      # ("Z:\\...\\game\\Update\\..\\") this many units long

    def check(self, events, game, sample, lang, prepared=None):
        failures = []
        title = text(lang, "IDS_TITLE")
        exits = [e["code"] for e in events if e["event"] == "exit"]
        if exits != [self.exit_code]:
            failures.append(f"exit codes {exits}, expected [{self.exit_code}]")
        errors = [e for e in events if e["event"] == "error"]
        if errors:
            failures.append(f"driver errors {errors}")

        boxes = [e for e in events if e["event"] == "box"]
        expected = []
        for what, owner, buttons in self.boxes:
            name, fields = (what, ()) if isinstance(what, str) else what
            body = text(lang, name)
            for f in fields:
                body = body.replace("%u", str(f), 1)
            expected.append({"caption": title, "text": body, "owner": owner, "buttons": buttons})
        got = [{k: b[k] for k in ("caption", "text", "owner", "buttons")} for b in boxes]
        if got != expected:
            failures.append(f"boxes {got}\n     expected {expected}")

        infos = []
        for e in events:
            if e["event"] == "dialog" and (not infos or infos[-1] != e["info"]):
                infos.append(e["info"])
        dialogs = [e for e in events if e["event"] == "dialog"]
        if dialogs and dialogs[0]["info"] != DESCRIPTION:
            failures.append(f"dialog text {dialogs[0]['info']!r}, expected the description")
        want_infos = [DESCRIPTION] + [text(lang, n) for n in self.infos] if dialogs else []
        if infos != want_infos:
            failures.append(f"dialog texts {infos}, expected {want_infos}")

        states = [(e["info"], e["install"], e["close"]) for e in events if e["event"] == "state"]
        want_states = [(DESCRIPTION if n == "description" else text(lang, n), i, c)
                       for n, i, c in self.states]
        if states != want_states:
            failures.append(f"dialog states {states}, expected {want_states}")

        seconds = [e for e in events if e["event"] == "second-copy"]
        want_seconds = [{"code": 2, "windows": 0, "dialog_was_behind": True, "front": "dialog"}
                        ] * self.second_copies
        got_seconds = [{k: e[k] for k in ("code", "windows", "dialog_was_behind", "front")}
                       for e in seconds]
        if got_seconds != want_seconds:
            failures.append(f"second copies {got_seconds}, expected {want_seconds}")

        original = os.path.join(sample, "game")
        if self.files == "identical":
            failures += differences_from(game, original)
            failures += same_files(game, original, ["Bin/game.ini"])
        elif self.files in ("built-new", "cumulative/new"):
            # The tree qpatch build was given as NEW.
            failures += differences_from(game, os.path.join(sample, *self.files.split("/")))
        elif self.files == "as-prepared":
            folders, files = snapshot(game)
            if folders != prepared[0]:
                failures.append(f"folders {folders}, expected {prepared[0]}")
            changed = sorted(n for n in set(files) | set(prepared[1])
                             if files.get(n) != prepared[1].get(n))
            if changed:
                failures.append(f"files changed, made or removed: {changed}")
        elif self.files == "patched":
            expected_root = os.path.join(sample, "expected")
            failures += same_files(game, expected_root, tree(expected_root))
        elif self.files == "unchanged":
            names = [n for n in tree(original) if n != "Bin/game.ini"]
            failures += [f for f in same_files(game, original, names)
                         if not any(f.startswith(a) for a in self.absent)]
        # Read only when asked for: a game.ini of the reading table may be UTF-16.
        if self.version is not None and (version := installed_version(game)) != self.version:
            failures.append(f"installed version {version}, expected {self.version}")
        for name in self.absent:
            if os.path.exists(os.path.join(game, *name.split("/"))):
                failures.append(f"{name} exists")
        for name in self.present:
            if not os.path.exists(os.path.join(game, *name.split("/"))):
                failures.append(f"{name} is missing")
        return failures


OK = ["ok"]
OK_CANCEL = ["ok", "cancel"]
YES_NO = ["yes", "no"]
SUCCESS = ("IDS_SUCCESS", "none", OK)

ALL = [
    Scenario("success", ["install", "box:ok", "wait"], boxes=[SUCCESS],
             files="patched", version=TARGET),
    Scenario("screens", ["shot:dialog-ready", "install", "wait-progress:20",
                         "shot:dialog-installing", "wait-box", "shot:success-box",
                         "box:ok", "wait"],
             variant="slow", boxes=[SUCCESS], files="patched", version=TARGET),
    Scenario("wrong-location", ["box:ok", "wait"], location="", exit_code=2,
             boxes=[("IDS_WRONG_LOCATION", "none", OK)], version="1.0.0.0"),
    Scenario("gate-need-base", ["box:ok", "wait"], prepare=set_version("0.9.0.0"), exit_code=2,
             boxes=[(("IDS_NEED_BASE_VERSION", (1, 0, 0, 0)), "none", OK)], version="0.9.0.0"),
    Scenario("gate-bad-config", ["box:ok", "wait"], variant="no-rule", exit_code=2,
             boxes=[("IDS_BAD_CONFIG", "none", OK)], version="1.0.0.0"),
    Scenario("gate-current-ok", ["box:ok", "close", "wait"], prepare=set_version(TARGET),
             boxes=[("IDS_ALREADY_CURRENT", "none", OK_CANCEL)], version=TARGET),
    Scenario("gate-current-cancel", ["box:cancel", "wait"], prepare=set_version("1.0.2.0"),
             exit_code=2, boxes=[("IDS_ALREADY_CURRENT", "none", OK_CANCEL)], version="1.0.2.0"),
    Scenario("gate-at-most", ["close", "wait"], variant="at-most", prepare=set_version("1.0.0.3"),
             version="1.0.0.3"),
    Scenario("close-before-install", ["close", "wait"], version="1.0.0.0"),
    Scenario("cancel-no", ["install", "wait-progress:3", "close", "box:no", "box:ok", "wait"],
             variant="slow",
             boxes=[("IDS_CONFIRM_ABORT", "dialog", YES_NO), SUCCESS],
             files="patched", version=TARGET),
    # The worker is held while the answer is given, so the cancelling state
    # (text and disabled buttons) can be seen before the install stops.
    Scenario("cancel-yes", ["install", "wait-progress:3", "close", "wait-box", "pause-worker",
                            "box:yes", "wait-info-change", "report", "shot:cancelling",
                            "resume-worker", "wait"],
             variant="slow", boxes=[("IDS_CONFIRM_ABORT", "dialog", YES_NO)],
             infos=["IDS_CANCELLING"], states=[("IDS_CANCELLING", False, False)],
             files="partial", version="1.0.0.0"),
    # The install ends while the abort question is open: the dialog stays
    # until it is answered, then ends, and the recorded install is reported
    # whatever the answer; a late Yes cancels nothing.
    Scenario("done-under-question-yes", ["install", "wait-progress:3", "close", "wait-box",
                                         "wait-worker-end", "report", "box:yes", "box:ok",
                                         "wait"],
             variant="slow", boxes=[("IDS_CONFIRM_ABORT", "dialog", YES_NO), SUCCESS],
             states=[("description", False, True)], files="patched", version=TARGET),
    Scenario("done-under-question-no", ["install", "wait-progress:3", "close", "wait-box",
                                        "wait-worker-end", "report", "box:no", "box:ok",
                                        "wait"],
             variant="slow", boxes=[("IDS_CONFIRM_ABORT", "dialog", YES_NO), SUCCESS],
             states=[("description", False, True)], files="patched", version=TARGET),
    Scenario("corrupt", ["install", "box:ok", "wait"], variant="corrupt",
             boxes=[("IDS_CORRUPT", "dialog", OK)], files="partial", version="1.0.0.0"),
    # The running game holds its archive open without sharing, or the
    # archive is read-only: the box comes before the first write.
    Scenario("archive-held", ["hold:Data\\pack0.pak", "install", "wait-box",
                              "shot:not-writable-box", "box:ok", "wait"],
             boxes=[("IDS_FOLDER_NOT_WRITABLE", "dialog", OK)], files="identical"),
    Scenario("archive-read-only", ["install", "box:ok", "wait"], prepare=read_only("Data/pack0.pak"),
             undo=undo_read_only("Data/pack0.pak"),
             boxes=[("IDS_FOLDER_NOT_WRITABLE", "dialog", OK)], files="identical"),
    # The game is not the one the patch was made from: found before the
    # first write, so the tree stays as the player left it.
    Scenario("archive-deleted", ["install", "box:ok", "wait"], prepare=remove("Data/pack0.pak"),
             boxes=[("IDS_FOLDER_NOT_WRITABLE", "dialog", OK)], files="as-prepared",
             version="1.0.0.0", absent=["Data/pack0.pak"]),
    # The patch writes into the archive at 700,000: cut at 500,000 it is not
    # the archive of the base version, which the box names as the gate does.
    Scenario("archive-cut-short", ["install", "wait-box", "shot:archive-cut-short-box", "box:ok",
                                   "wait"],
             prepare=cut_short("Data/pack0.pak", 500000),
             boxes=[(("IDS_NEED_BASE_VERSION", (1, 0, 0, 0)), "none", OK)], files="as-prepared",
             version="1.0.0.0"),
    # The version could not be recorded after the install: refused before it.
    Scenario("game-ini-read-only", ["install", "box:ok", "wait"], prepare=read_only("Bin/game.ini"),
             undo=undo_read_only("Bin/game.ini"),
             boxes=[("IDS_FOLDER_NOT_WRITABLE", "dialog", OK)], files="as-prepared",
             version="1.0.0.0"),
    # The longest name, "Docs/notes/readme.txt", fits a root of 237 units
    # (its folder path then 247, its path 258); one unit more is refused
    # before the first write.
    Scenario("long-path-fits", ["install", "box:ok", "wait"], root_units=237, boxes=[SUCCESS],
             files="patched", version=TARGET),
    Scenario("long-path", ["install", "box:ok", "wait"], root_units=238,
             boxes=[("IDS_FOLDER_NOT_WRITABLE", "dialog", OK)], files="as-prepared",
             version="1.0.0.0"),
    # Every file patched, then the version cannot be written (a folder
    # where game.ini would be): the player is told, owned by the dialog.
    Scenario("version-record-fails", ["install", "box:ok", "wait"],
             prepare=folder_named("Bin/game.ini"),
             boxes=[("IDS_FOLDER_NOT_WRITABLE", "dialog", OK)], files="patched"),
    Scenario("no-payload", ["install", "box:ok", "wait"], variant="no-payload",
             boxes=[("IDS_NO_CONTENT", "none", OK)], version="1.0.0.0"),
    # An installer made by scripts/build-installer rather than by the build.
    Scenario("built-installer", ["install", "box:ok", "wait"], variant="custom-sample",
             boxes=[SUCCESS], files="patched", version=TARGET),
    # The sample installer signed with osslsigncode after packing.
    Scenario("signed-success", ["install", "box:ok", "wait"], variant="signed-sample",
             boxes=[SUCCESS], files="patched", version=TARGET),
    # One byte of the payload changed after packing, as a damaged download:
    # the image check refuses before anything under the game root is read.
    *[Scenario(f"damaged-{where}", ["box:ok", "wait"], variant=f"damaged-{where}", exit_code=2,
               boxes=[("IDS_CORRUPT", "none", OK)], files="identical")
      for where in ("whole-file", "in-place", "last-byte")],
    # The last KiBs zeroed, as a pre-allocated download that stopped early
    # leaves it: the texts lie ahead of the payloads, and the box's texts
    # are also carried in the code.
    *[Scenario(f"damaged-tail-{kib}k", ["wait-box", f"shot:damaged-tail-{kib}k-box", "box:ok", "wait"],
               variant=f"damaged-tail-{kib}k", exit_code=2,
               boxes=[("IDS_CORRUPT", "none", OK)], files="identical")
      for kib in (8, 16)],
    # Every string table zeroed: the box falls back on the texts in the code.
    Scenario("damaged-texts", ["wait-box", "shot:damaged-texts-box", "box:ok", "wait"],
             variant="damaged-texts", exit_code=2, boxes=[("IDS_CORRUPT", "none", OK)],
             files="identical"),
    # A second copy on the same game, started a second after the first and
    # again while the first installs, ends at once and brings the first
    # forward; the first goes on as if alone.
    Scenario("second-copy", ["sleep:1000", "second-copy", "install", "wait-progress:3",
                             "second-copy", "box:ok", "wait"],
             variant="slow", boxes=[SUCCESS], files="patched", version=TARGET, second_copies=2),
    # The same, the second copy started through another drive letter mapped
    # onto the game's parent: the file system's identity of the folder, not
    # its path, names the guard.
    Scenario("second-copy-other-drive", ["install", "wait-progress:3",
                                         "second-copy:Q:\\game\\Update\\patch.exe",
                                         "box:ok", "wait"],
             variant="slow", boxes=[SUCCESS], files="patched", version=TARGET, second_copies=1,
             other_drive="q:"),
    # A game on a volume without the room the patch needs: the failure shows
    # before any file is changed.
    Scenario("no-room", ["install", "box:ok", "wait"], boxes=[("IDS_WRITE_FAILED", "dialog", OK)],
             files="identical", free_bytes=8192),
    # A patch made by qpatch build (the Windows build, under Wine).
    Scenario("qpatch-built", ["install", "box:ok", "wait"], variant="qpatch-built",
             boxes=[SUCCESS], files="built-new", version=TARGET),
    # One packed installer, built by qpatch build from three old versions,
    # run on each of them: no question, and each ends as NEW.
    *[Scenario(f"cumulative-{v}", ["install", "box:ok", "wait"], variant="cumulative",
               game=f"cumulative/{v}", boxes=[SUCCESS], files="cumulative/new", version=TARGET)
      for v in ("1.0.0.0", "1.0.0.1", "1.0.0.2")],
    Scenario("two-and-gap", ["install", "box:ok", "wait"], variant="two-and-gap",
             boxes=[SUCCESS], files="patched", version=TARGET,
             present=["Docs/second.txt"], absent=["Docs/gap.txt"]),
]

# The installer over each file of the game.ini reading table, with the
# sample patch (exact over 1.0.0.0, to 1.0.1.0): the version it reads shows
# in what follows. 1.0.0.0, the base, opens the dialog (closed unused);
# 1.0.2.0, above the target, asks whether to install again (cancelled).
GAME_INI_OUTCOMES = {
    "1.0.0.0": (["close", "wait"], 0, []),
    "1.0.2.0": (["box:cancel", "wait"], 2, [("IDS_ALREADY_CURRENT", "none", OK_CANCEL)]),
}
ALL += [Scenario(f"game-ini-{name[:-4]}", GAME_INI_OUTCOMES[version][0], prepare=copy_game_ini(name),
                 exit_code=GAME_INI_OUTCOMES[version][1], boxes=GAME_INI_OUTCOMES[version][2])
        for name, version in game_ini_rows()]

# Run in both languages; the rest in zh_CN only.
BOTH_LANGUAGES = {"success", "screens", "wrong-location", "gate-need-base", "cancel-yes",
                  "corrupt", "gate-current-ok", "done-under-question-yes", "damaged-whole-file",
                  "archive-held", "archive-read-only", "damaged-tail-8k", "damaged-tail-16k",
                  "damaged-texts", "archive-deleted", "archive-cut-short", "game-ini-read-only",
                  "long-path", "version-record-fails"}
