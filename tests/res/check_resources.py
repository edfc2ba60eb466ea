#!/usr/bin/python3
"""Checks the resources of a built installer against its inventory.

  check_resources.py [--expect-payloads N | --patch-dir DIR | --no-qpatch]
                     [--qpatch QPATCH [--emulator WINE_RUN]] EXE
  check_resources.py --self-test ... EXE

Lists every resource of EXE (type, id, language, size) and compares the set
with the inventory below, exactly: nothing missing, nothing more (no version
resource, no second manifest from the toolchain). Then decodes the string
tables per language, the DLGTEMPLATEEX of both dialogs with their items, the
icon group and its image, the manifest's XML and the "QPATCH" resources (a
named type: configuration 2000 and payloads 1601, 1602, ... without gaps).

  --expect-payloads N  exactly N payloads (default: at least one)
  --patch-dir DIR      the QPATCH resources must equal the patch folder DIR's
                       files byte for byte (by SHA-256), and `qpatch inspect`
                       must read the same patch from EXE as from DIR; the
                       folder is read by `qpatch inspect --json` (QPATCH: the
                       program, with WINE_RUN when it is a Windows build)
  --no-qpatch          the executable carries no QPATCH resource at all (a
                       stub, or a test binary with the interface resources)
  --self-test          EXE must pass; then copies of it, each with one text,
                       id, language or template field changed in place, must
                       each fail with the expected complaint

Exit status 0 when everything matches, 1 otherwise (each difference is
printed). Needs Debian's python3-pefile.
"""
import argparse
import hashlib
import json
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

import pefile

# --- The inventory ----------------------------------------------------------

RT_ICON, RT_STRING, RT_DIALOG, RT_GROUP_ICON, RT_MANIFEST = 3, 6, 5, 14, 24
TYPE_NAMES = {RT_ICON: "icon", RT_STRING: "string table", RT_DIALOG: "dialog",
              RT_GROUP_ICON: "icon group", RT_MANIFEST: "manifest"}
ZH_CN, ZH_TW, EN_US, NEUTRAL_SYS_DEFAULT = 2052, 1028, 1033, 2048
LANGUAGES = (ZH_CN, ZH_TW)
QPATCH = "QPATCH"
RES_CONFIG, RES_PAYLOAD_FIRST = 2000, 1601
IDD_INSTALLER, IDI_APP = 100, 100

# id: (name, zh-CN text, zh-TW text), character for character.
STRINGS = {
    201: ("IDS_TITLE", "《Tolmir·二》补丁安装包", "《Tolmir·2》補丁安裝包"),
    202: ("IDS_CONFIRM_ABORT", "放弃安装可能导致游戏运行不能正常运行，真的要放弃安装吗?", "放棄安裝可能導致遊戲運行不能正常進行，真的要放棄安裝嗎》？"),
    203: ("IDS_CANCELLING", "正在取消安装...", "正在取消安裝..."),
    204: ("IDS_WRITE_FAILED", "补丁文件写入失败，请检查是否有足够的磁盘空间！", "補丁文件寫入失敗，請檢查是否有足夠的磁盤空間！"),
    205: ("IDS_CORRUPT", "安装包已损坏，请重新下载！", "安裝包已損壞，請重新下載！"),
    206: ("IDS_FOLDER_NOT_WRITABLE", "请检查游戏文件夹是否存在且可以写入补丁包！", "請檢查遊戲文件夾是否可以寫入補丁包！"),
    207: ("IDS_NO_CONTENT", "没有找到更新内容!", "沒有找到更新內容！"),
    208: ("IDS_WRONG_LOCATION", "请将此安装包放在游戏文件夹下与Bin目录同级的Update文件夹中运行!", "請將此安裝包放在遊戲文件夾下的Update文件夾中運行！"),
    209: ("IDS_NO_CONFIG", "没有找到补丁包配置文件!", "沒有找到補丁包配置文件！"),
    210: ("IDS_ALREADY_CURRENT", "您的游戏版本高于或等于此补丁版本,请确认是否再次安装!", "你的遊戲版本高於或者等於此補丁版本，請確認再次安裝！"),
    211: ("IDS_NEED_BASE_VERSION", "请先安装%u.%u.%u.%u版本!", "請先安裝%u.%u.%u.%u版本！"),
    212: ("IDS_BAD_CONFIG", "补丁包配置文件错误!", "補丁包配置文件錯誤！"),
    213: ("IDS_SUCCESS", "补丁包安装成功！", "補丁包安裝成功！"),
}

# Styles and the dialog template.
WS_POPUP, WS_CHILD, WS_VISIBLE = 0x80000000, 0x40000000, 0x10000000
WS_CAPTION, WS_BORDER, WS_SYSMENU, WS_TABSTOP = 0x00C00000, 0x00800000, 0x00080000, 0x00010000
DS_SETFONT, DS_MODALFRAME, DS_FIXEDSYS, DS_CENTER = 0x40, 0x80, 0x08, 0x800
BS_PUSHBUTTON = 0
ES_MULTILINE, ES_AUTOHSCROLL, ES_NOHIDESEL, ES_READONLY = 0x4, 0x80, 0x100, 0x800
BUTTON, EDIT = 0x80, 0x81  # predefined window classes, as ordinals

DIALOG = {
    "style": WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT
             | DS_FIXEDSYS | DS_CENTER,
    "exStyle": 0, "helpId": 0, "rect": (0, 0, 242, 79), "menu": "", "class": "",
    "font": (8, 400, 0, 1, "MS Shell Dlg"),
}
CAPTIONS = {ZH_CN: "《Tolmir·二》补丁安装包", ZH_TW: "《Tolmir·?》?丁安?包"}
BUTTON_STYLE = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON
# In template order, which is the tab order:
# (id, class, {language: text}, rect, style)
CONTROLS = [
    (2, BUTTON, {ZH_CN: "关闭", ZH_TW: "??"}, (165, 58, 50, 14), BUTTON_STYLE),
    (101, "msctls_progress32", {ZH_CN: "", ZH_TW: ""}, (7, 35, 228, 14),
     WS_CHILD | WS_VISIBLE | WS_BORDER),
    (102, BUTTON, {ZH_CN: "安装", ZH_TW: "安?"}, (108, 58, 50, 14), BUTTON_STYLE),
    (1000, EDIT, {ZH_CN: "", ZH_TW: ""}, (7, 7, 228, 26),
     WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOHSCROLL | ES_NOHIDESEL | ES_READONLY),
]

ICON_SIZE, ICON_BITS, ICON_IMAGE_ID, ICON_IMAGE_BYTES = 96, 24, 1, 28840

ASM_V1, ASM_V3 = "urn:schemas-microsoft-com:asm.v1", "urn:schemas-microsoft-com:asm.v3"
# (tag, attributes, children): the whole manifest, nothing else.
MANIFEST = (f"{{{ASM_V1}}}assembly", {"manifestVersion": "1.0"}, [
    (f"{{{ASM_V3}}}trustInfo", {}, [
        (f"{{{ASM_V3}}}security", {}, [
            (f"{{{ASM_V3}}}requestedPrivileges", {}, [
                (f"{{{ASM_V3}}}requestedExecutionLevel",
                 {"level": "asInvoker", "uiAccess": "false"}, []),
            ]),
        ]),
    ]),
])


def string_blocks():
    """String-table block ids: block n holds ids 16 (n - 1) ... 16 n - 1."""
    return sorted({i // 16 + 1 for i in STRINGS})


def expected_inventory(payloads):
    """The (type, id, language) set; payloads None: no QPATCH resources."""
    keys = {(RT_DIALOG, IDD_INSTALLER, lang) for lang in LANGUAGES}
    keys |= {(RT_STRING, block, lang) for block in string_blocks() for lang in LANGUAGES}
    keys |= {(RT_GROUP_ICON, IDI_APP, ZH_CN), (RT_ICON, ICON_IMAGE_ID, ZH_CN),
             (RT_MANIFEST, 1, EN_US)}
    if payloads is not None:
        keys.add((QPATCH, RES_CONFIG, NEUTRAL_SYS_DEFAULT))
        keys |= {(QPATCH, RES_PAYLOAD_FIRST + i, NEUTRAL_SYS_DEFAULT) for i in range(payloads)}
    return keys


# --- Reading the executable --------------------------------------------------

class Resource:
    def __init__(self, rtype, rid, lang, data):
        self.type, self.id, self.lang, self.data = rtype, rid, lang, data

    def key(self):
        return (self.type, self.id, self.lang)

    def describe(self):
        rtype = TYPE_NAMES.get(self.type, self.type)
        return f"{rtype!s:>12} {self.id!s:>6} {self.lang:>5} {len(self.data):>10}"


def ident(entry):
    """A resource directory entry's type or id: a str when named, else an int."""
    return str(entry.name) if entry.name is not None else entry.id


def read_resources(pe):
    """Every leaf of the resource tree. A named type or id stays a str."""
    out = []
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return out
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for n in t.directory.entries:
            for lang in n.directory.entries:
                entry = lang.data.struct
                out.append(Resource(ident(t), ident(n), lang.id,
                                    pe.get_data(entry.OffsetToData, entry.Size)))
    return out


class Reader:
    """Little-endian fields of a resource, with DLGTEMPLATE strings."""

    def __init__(self, data, what):
        self.data, self.pos, self.what = data, 0, what

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.pos + size > len(self.data):
            raise ValueError(f"{self.what}: cut short at byte {self.pos}")
        values = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return values if len(values) > 1 else values[0]

    def string(self):
        end = self.pos
        while True:
            if end + 2 > len(self.data):
                raise ValueError(f"{self.what}: unterminated string at byte {self.pos}")
            if self.data[end:end + 2] == b"\0\0":
                break
            end += 2
        text = self.data[self.pos:end].decode("utf-16-le")
        self.pos = end + 2
        return text

    def sz_or_ord(self):
        if self.data[self.pos:self.pos + 2] == b"\xff\xff":
            self.pos += 2
            return self.take("<H")
        return self.string()

    def align(self, n):
        self.pos = (self.pos + n - 1) // n * n


def decode_string_block(data, block):
    """{id: text} of one string-table block: 16 counted UTF-16 strings."""
    r = Reader(data, f"string block {block}")
    texts = {}
    for i in range(16):
        count = r.take("<H")
        if r.pos + 2 * count > len(data):
            raise ValueError(f"string block {block}: string {i} cut short")
        texts[(block - 1) * 16 + i] = data[r.pos:r.pos + 2 * count].decode("utf-16-le")
        r.pos += 2 * count
    if r.pos != len(data):
        raise ValueError(f"string block {block}: {len(data) - r.pos} bytes after the 16 strings")
    return texts


def decode_dialog(data):
    r = Reader(data, "dialog")
    version, signature = r.take("<HH")
    if (version, signature) != (1, 0xFFFF):
        raise ValueError(f"dialog: not a DLGTEMPLATEEX (version {version}, signature {signature:#x})")
    d = {}
    d["helpId"], d["exStyle"], d["style"], count = r.take("<IIIH")
    d["rect"] = r.take("<hhhh")
    d["menu"], d["class"], d["caption"] = r.sz_or_ord(), r.sz_or_ord(), r.string()
    d["font"] = None
    if d["style"] & DS_SETFONT:
        point, weight, italic, charset = r.take("<HHBB")
        d["font"] = (point, weight, italic, charset, r.string())
    d["items"] = []
    for _ in range(count):
        r.align(4)
        item = {}
        item["helpId"], item["exStyle"], item["style"] = r.take("<III")
        item["rect"] = r.take("<hhhh")
        item["id"] = r.take("<I")
        item["class"], item["text"] = r.sz_or_ord(), r.sz_or_ord()
        item["extra"] = r.take("<H")
        r.pos += item["extra"]
        d["items"].append(item)
    r.align(4)
    if r.pos < len(data):
        raise ValueError(f"dialog: {len(data) - r.pos} bytes after the last item")
    return d


def element_tree(node):
    return (node.tag, dict(node.attrib), [element_tree(child) for child in node])


# --- The checks --------------------------------------------------------------

def check(resources, payloads, folder, no_qpatch):
    """Every difference from the inventory, as a list of lines."""
    errors = []
    by_key = {}
    for res in resources:
        if res.key() in by_key:
            errors.append(f"resource appears twice: type {res.type}, id {res.id}, "
                          f"language {res.lang}")
        by_key.setdefault(res.key(), res)

    if no_qpatch:
        expected_payloads = None
    elif folder is not None:
        expected_payloads = len(folder) - 1
    else:
        found = sorted(res.id for res in resources
                       if res.type == QPATCH and isinstance(res.id, int)
                       and res.id >= RES_PAYLOAD_FIRST and res.id != RES_CONFIG)
        expected_payloads = payloads if payloads is not None else max(1, len(found))
    keys = expected_inventory(expected_payloads)
    for key in sorted(keys - set(by_key), key=str):
        errors.append(f"missing resource: type {key[0]}, id {key[1]}, language {key[2]}")
    for key in sorted(set(by_key) - keys, key=str):
        errors.append(f"unexpected resource: type {key[0]}, id {key[1]}, language {key[2]}")
    # A numeric type never equals the name "QPATCH", so QPATCH resources of a
    # numeric type show up above as missing and unexpected.

    for lang in LANGUAGES:
        column = 1 if lang == ZH_CN else 2
        for block in string_blocks():
            res = by_key.get((RT_STRING, block, lang))
            if res is None:
                continue
            try:
                texts = decode_string_block(res.data, block)
            except ValueError as e:
                errors.append(str(e))
                continue
            for sid, text in texts.items():
                want = STRINGS[sid][column] if sid in STRINGS else ""
                if text != want:
                    name = STRINGS[sid][0] if sid in STRINGS else f"id {sid}"
                    errors.append(f"string {sid} {name} in {lang}: {text!r}, expected {want!r}")

        res = by_key.get((RT_DIALOG, IDD_INSTALLER, lang))
        if res is not None:
            errors += check_dialog(res.data, lang)

    group = by_key.get((RT_GROUP_ICON, IDI_APP, ZH_CN))
    if group is not None:
        errors += check_icon_group(group.data)
    image = by_key.get((RT_ICON, ICON_IMAGE_ID, ZH_CN))
    if image is not None:
        errors += check_icon_image(image.data)

    manifest = by_key.get((RT_MANIFEST, 1, EN_US))
    if manifest is not None:
        try:
            tree = element_tree(ET.fromstring(manifest.data))
            if tree != MANIFEST:
                errors.append(f"manifest: {tree}, expected {MANIFEST}")
        except ET.ParseError as e:
            errors.append(f"manifest: not XML ({e})")

    if folder is not None and not no_qpatch:
        errors += check_patch_dir(by_key, folder)
    return errors


def check_dialog(data, lang):
    where = f"dialog {IDD_INSTALLER} in {lang}"
    try:
        d = decode_dialog(data)
    except ValueError as e:
        return [f"{where}: {e}"]
    errors = []
    for field, want in DIALOG.items():
        if d[field] != want:
            errors.append(f"{where}: {field} {d[field]!r}, expected {want!r}")
    if d["caption"] != CAPTIONS[lang]:
        errors.append(f"{where}: caption {d['caption']!r}, expected {CAPTIONS[lang]!r}")
    if len(d["items"]) != len(CONTROLS):
        errors.append(f"{where}: {len(d['items'])} controls, expected {len(CONTROLS)}")
    for n, (item, control) in enumerate(zip(d["items"], CONTROLS), 1):
        cid, cclass, texts, rect, style = control
        want = {"id": cid, "class": cclass, "text": texts[lang], "rect": rect, "style": style,
                "exStyle": 0, "helpId": 0, "extra": 0}
        for field, value in want.items():
            if item[field] != value:
                errors.append(f"{where}: control {n} {field} {item[field]!r}, expected {value!r}")
    return errors


def check_icon_group(data):
    try:
        r = Reader(data, "icon group")
        reserved, kind, count = r.take("<HHH")
        if (reserved, kind, count) != (0, 1, 1):
            return [f"icon group: header {(reserved, kind, count)}, expected one icon entry"]
        entry = r.take("<BBBBHHIH")
    except ValueError as e:
        return [str(e)]
    want = (ICON_SIZE, ICON_SIZE, 0, 0, 1, ICON_BITS, ICON_IMAGE_BYTES, ICON_IMAGE_ID)
    errors = []
    if entry != want:
        errors.append(f"icon group entry: (w, h, colours, reserved, planes, bits, bytes, id) "
                      f"{entry}, expected {want}")
    if r.pos != len(data):
        errors.append("icon group: bytes after its entry")
    return errors


def check_icon_image(data):
    errors = []
    if len(data) != ICON_IMAGE_BYTES:
        errors.append(f"icon image: {len(data)} bytes, expected {ICON_IMAGE_BYTES}")
    if len(data) < 40:
        return errors + ["icon image: no BITMAPINFOHEADER"]
    size, width, height, planes, bits, compression, _, _, _, used, _ = \
        struct.unpack_from("<IiiHHIIiiII", data)
    got = (size, width, height, planes, bits, compression, used)
    want = (40, ICON_SIZE, 2 * ICON_SIZE, 1, ICON_BITS, 0, 0)
    if got != want:
        errors.append(f"icon image header: (size, width, height incl. mask, planes, bits, "
                      f"compression, colours) {got}, expected {want}")
    return errors


def inspect(qpatch, emulator, path):
    """qpatch inspect --json of an installer or a patch folder: (exit code,
    the report or None, stderr)."""
    done = subprocess.run(([emulator] if emulator else []) + [qpatch, "inspect", "--json", path],
                          capture_output=True, text=True, timeout=300)
    report = json.loads(done.stdout) if done.stdout.strip() else None
    return done.returncode, report, done.stderr


def patch_files(report):
    """(resource id, file name, SHA-256) of each file of an inspect report."""
    parts = ([report["config"]] if report["config"] else []) + report["payloads"]
    return [(part["id"], part["name"], part["sha256"]) for part in parts]


def check_patch_dir(by_key, folder):
    """The QPATCH resources against the folder's files, folder as patch_files gives them."""
    errors = []
    for rid, name, digest in folder:
        res = by_key.get((QPATCH, rid, NEUTRAL_SYS_DEFAULT))
        if res is not None and hashlib.sha256(res.data).hexdigest() != digest:
            errors.append(f"QPATCH {rid} differs from {name}")
    carried = sorted(k[1] for k in by_key if k[0] == QPATCH)
    wanted = sorted(rid for rid, _, _ in folder)
    if carried != wanted:
        errors.append(f"QPATCH ids {carried}, the patch folder has {wanted}")
    return errors


# --- Self-test: each change must be caught ------------------------------------

def id_entry(pe, rtype, rid):
    """The id-level directory entry of resource type rtype, id rid."""
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if ident(t) == rtype:
            for n in t.directory.entries:
                if ident(n) == rid:
                    return n
    raise KeyError((rtype, rid))


def entry_for(pe, rtype, rid, lang):
    for entry in id_entry(pe, rtype, rid).directory.entries:
        if entry.id == lang:
            return entry
    raise KeyError((rtype, rid, lang))


def replace_in_resource(pe, data, key, old, new):
    """data with the first old in resource key replaced by new (same length)."""
    assert len(old) == len(new)
    leaf = entry_for(pe, *key).data.struct
    start = pe.get_offset_from_rva(leaf.OffsetToData)
    body = bytes(data[start:start + leaf.Size])
    at = body.index(old)
    data[start + at:start + at + len(old)] = new
    return data


def set_language(pe, data, key, lang):
    entry = entry_for(pe, *key)
    offset = entry.struct.get_file_offset()  # the entry's Name field holds the language
    data[offset:offset + 4] = struct.pack("<I", lang)
    return data


def set_id(pe, data, key, rid):
    """data with resource key's id changed to rid (its name-level entry)."""
    rtype, old_id, _ = key
    offset = id_entry(pe, rtype, old_id).struct.get_file_offset()
    data[offset:offset + 4] = struct.pack("<I", rid)
    return data


def u16(text):
    return text.encode("utf-16-le")


def mutations():
    """(what is changed, the complaint expected, how) for the self-test."""
    return [
        ("zh-TW IDS_SUCCESS text", "string 213",
         lambda pe, d: replace_in_resource(pe, d, (RT_STRING, 14, ZH_TW), u16("成功"), u16("成攻"))),
        ("zh-CN ASCII '!' made full-width", "string 207",
         lambda pe, d: replace_in_resource(pe, d, (RT_STRING, 13, ZH_CN), u16("容!"), u16("容！"))),
        ("title middle dot", "string 201",
         lambda pe, d: replace_in_resource(pe, d, (RT_STRING, 13, ZH_CN), u16("r·"), u16("r."))),
        ("zh-TW caption question mark", "caption",
         lambda pe, d: replace_in_resource(pe, d, (RT_DIALOG, IDD_INSTALLER, ZH_TW),
                                           u16("·?》"), u16("·2》"))),
        ("Install button id", "control 3 id",
         lambda pe, d: replace_in_resource(pe, d, (RT_DIALOG, IDD_INSTALLER, ZH_CN),
                                           struct.pack("<hhhhI", 108, 58, 50, 14, 102),
                                           struct.pack("<hhhhI", 108, 58, 50, 14, 103))),
        ("dialog style without DS_CENTER", "style",
         lambda pe, d: replace_in_resource(pe, d, (RT_DIALOG, IDD_INSTALLER, ZH_TW),
                                           struct.pack("<I", DIALOG["style"]),
                                           struct.pack("<I", DIALOG["style"] & ~DS_CENTER))),
        ("font weight", "font",
         lambda pe, d: replace_in_resource(pe, d, (RT_DIALOG, IDD_INSTALLER, ZH_CN),
                                           struct.pack("<HH", 8, 400), struct.pack("<HH", 8, 700))),
        ("progress bar class case", "control 2 class",
         lambda pe, d: replace_in_resource(pe, d, (RT_DIALOG, IDD_INSTALLER, ZH_CN),
                                           u16("msctls"), u16("MSCTLS"))),
        ("manifest language", "language 1033",
         lambda pe, d: set_language(pe, d, (RT_MANIFEST, 1, EN_US), 0)),
        ("zh-TW dialog language", "language 1028",
         lambda pe, d: set_language(pe, d, (RT_DIALOG, IDD_INSTALLER, ZH_TW), 3076)),
        ("manifest execution level", "manifest",
         lambda pe, d: replace_in_resource(pe, d, (RT_MANIFEST, 1, EN_US),
                                           b"asInvoker", b"asInvokeR")),
        ("configuration id", "missing resource: type QPATCH, id 2000",
         lambda pe, d: set_id(pe, d, (QPATCH, RES_CONFIG, NEUTRAL_SYS_DEFAULT), 2001)),
        ("icon bit depth", "icon group entry",
         lambda pe, d: replace_in_resource(pe, d, (RT_GROUP_ICON, IDI_APP, ZH_CN),
                                           struct.pack("<HH", 1, 24), struct.pack("<HH", 1, 32))),
    ]


def self_test(path, options):
    data = bytearray(open(path, "rb").read())
    pe = pefile.PE(data=bytes(data))
    errors = check(read_resources(pe), *options)
    if errors:
        print("self-test: the unchanged executable does not pass:")
        print("\n".join(errors))
        return 1
    failures = 0
    for what, complaint, change in mutations():
        changed = change(pe, bytearray(data))
        errors = check(read_resources(pefile.PE(data=bytes(changed))), *options)
        if not any(complaint in e for e in errors):
            failures += 1
            print(f"self-test: {what}: not caught (expected '{complaint}', got {errors})")
        else:
            print(f"self-test: {what}: caught")
    return 1 if failures else 0


def main():
    p = argparse.ArgumentParser(description="Checks an installer's resources.")
    p.add_argument("exe")
    group = p.add_mutually_exclusive_group()
    group.add_argument("--expect-payloads", type=int)
    group.add_argument("--patch-dir")
    group.add_argument("--no-qpatch", action="store_true")
    p.add_argument("--qpatch")
    p.add_argument("--emulator")
    p.add_argument("--self-test", action="store_true")
    args = p.parse_args()
    folder = None
    if args.patch_dir is not None:
        if not args.qpatch:
            p.error("--patch-dir needs --qpatch")
        code, report, err = inspect(args.qpatch, args.emulator, args.patch_dir)
        if code != 0 or report is None:
            print(f"qpatch inspect {args.patch_dir}: exit code {code}\n{err}")
            return 1
        folder = patch_files(report)
    options = (args.expect_payloads, folder, args.no_qpatch)
    if args.self_test:
        return self_test(args.exe, options)

    resources = read_resources(pefile.PE(args.exe, fast_load=False))
    print(f"{'type':>12} {'id':>6} {'lang':>5} {'size':>10}")
    for res in sorted(resources, key=lambda r: (str(r.type), str(r.id), r.lang)):
        print(res.describe())
    errors = check(resources, *options)
    if folder is not None:
        # qpatch reads from the installer what it reads from the folder.
        code, carried, err = inspect(args.qpatch, args.emulator, args.exe)
        if code != 0 or carried is None:
            errors.append(f"qpatch inspect {args.exe}: exit code {code} {err}")
        else:
            # The facts about the installer's file alone, and the folder's
            # (a missing SHA256SUMS is warned about).
            with open(args.exe, "rb") as f:
                image = f.read()
            own = {"size": len(image), "sha256": hashlib.sha256(image).hexdigest()}
            if carried.get("installer") != own or report.get("installer") is not None:
                errors.append(f"qpatch inspect tells the installer as {carried.get('installer')}, not {own}")
            for key in ("path", "kind", "checksum", "signed", "certificate_bytes", "warnings", "installer"):
                carried.pop(key)
                report.pop(key)
            if carried != report:
                errors.append(f"qpatch inspect reads {carried} from the installer, {report} from the folder")
    for e in errors:
        print(e)
    print("resources match the inventory" if not errors else f"{len(errors)} differences")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
