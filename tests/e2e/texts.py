"""The installer's string table, as the e2e checks expect to see it."""

# id: (name, zh-CN text, zh-TW text)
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


def text(lang, name):
    """The text of string `name` (e.g. "IDS_TITLE") for lang zh_CN or zh_TW."""
    for entry in STRINGS.values():
        if entry[0] == name:
            return entry[1] if lang == "zh_CN" else entry[2]
    raise KeyError(name)
