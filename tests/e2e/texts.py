"""The installer's string table, as the e2e checks expect to see it: the
resource check's own table, so the texts are written down once."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "res"))
from check_resources import STRINGS  # noqa: E402


def text(lang, name):
    """The text of string `name` (e.g. "IDS_TITLE") for lang zh_CN or zh_TW."""
    for entry in STRINGS.values():
        if entry[0] == name:
            return entry[1] if lang == "zh_CN" else entry[2]
    raise KeyError(name)
