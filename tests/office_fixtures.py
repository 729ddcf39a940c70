"""Office fixtures: a test root standing for "/" with LibreOffice and Firefox ESR as ELF stubs (copies of the fake
office) and dpkg's records of them, and XDG folders whose desktop files and mimeapps.list give the handlers.

Layout under the root: usr/lib/libreoffice/program/oosplash (and the soffice script beside it),
usr/lib/firefox-esr/firefox-esr, usr/bin/x-www-browser (a link to it), var/lib/dpkg/{status,info/*}. Made by root,
so every file is owned by user 0, as the custody rules expect. As a program, for the window test:
    office_fixtures.py window ROOT XDG_DATA_HOME XDG_CONFIG_HOME XDG_DATA_DIRS FAKE_OFFICE
"""
import hashlib
import os
import shutil
import sys

WRITER = ["application/msword", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
          "application/vnd.openxmlformats-officedocument.wordprocessingml.template",
          "application/vnd.ms-word.document.macroEnabled.12", "application/vnd.ms-word.template.macroEnabled.12",
          "application/vnd.oasis.opendocument.text"]
CALC = ["application/vnd.ms-excel", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.template",
        "application/vnd.ms-excel.sheet.macroEnabled.12", "application/vnd.ms-excel.template.macroEnabled.12",
        "application/vnd.oasis.opendocument.spreadsheet", "text/csv"]
IMPRESS = ["application/vnd.ms-powerpoint", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
           "application/vnd.openxmlformats-officedocument.presentationml.template",
           "application/vnd.ms-powerpoint.presentation.macroEnabled.12", "application/vnd.oasis.opendocument.presentation"]
ALL = WRITER + CALC + IMPRESS
FAMILY_ID = {"writer": "libreoffice-writer.desktop", "calc": "libreoffice-calc.desktop",
             "impress": "libreoffice-impress.desktop"}
FAMILY_TYPES = {"writer": WRITER, "calc": CALC, "impress": IMPRESS}
OFFICE = "usr/lib/libreoffice"
OOSPLASH = OFFICE + "/program/oosplash"
FIREFOX = "usr/lib/firefox-esr/firefox-esr"
OTHER = "other-office.desktop"


def lo_id(mime):
    for family, types in FAMILY_TYPES.items():
        if mime in types:
            return FAMILY_ID[family]
    raise KeyError(mime)


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def put(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(path, mode)


def install(root, fake, relative):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(fake, path)
    os.chmod(path, 0o755)
    return path


def write_dpkg(root, packages, sums=None):
    """packages: {name: [installed paths]}; sums: {installed path: md5} overriding the real ones."""
    dpkg = os.path.join(root, "var/lib/dpkg")
    status = ""
    for name, files in packages.items():
        status += "Package: %s\nStatus: install ok installed\nPriority: optional\nArchitecture: amd64\n" \
                  "Version: 1:1.0-1\nDescription: %s\n fixture package\n\n" % (name, name)
        put(os.path.join(dpkg, "info", name + ".list"), "/.\n/usr\n/usr/lib\n" + "".join(f + "\n" for f in files))
        lines = ""
        for f in files:
            digest = (sums or {}).get(f) or md5(os.path.join(root, f.lstrip("/")))
            lines += "%s  %s\n" % (digest, f.lstrip("/"))
        put(os.path.join(dpkg, "info", name + ".md5sums"), lines)
    put(os.path.join(dpkg, "status"), status)


def build_root(root, fake):
    install(root, fake, OOSPLASH)
    put(os.path.join(root, OFFICE, "program/soffice"), "#!/bin/sh\nexec oosplash \"$@\"\n", 0o755)
    install(root, fake, FIREFOX)
    os.makedirs(os.path.join(root, "usr/bin"), exist_ok=True)
    os.symlink(os.path.join(root, FIREFOX), os.path.join(root, "usr/bin/x-www-browser"))
    write_dpkg(root, {"libreoffice-core": ["/" + OOSPLASH, "/" + OFFICE + "/program/soffice"],
                      "firefox-esr": ["/" + FIREFOX]})


def data_dirs(folder):
    """An XDG_DATA_DIRS of its own: the system's MIME database and no system applications."""
    os.makedirs(folder, exist_ok=True)
    os.symlink("/usr/share/mime", os.path.join(folder, "mime"))
    return folder


def desktop_files(data_home, root, omit=(), others=(OTHER, "third-office.desktop")):
    """LibreOffice's three components (Exec at the verified oosplash) and other office applications, each
    declaring its types; types in `omit` are declared by nobody."""
    apps = os.path.join(data_home, "applications")
    os.makedirs(apps, exist_ok=True)
    exe = os.path.join(root, OOSPLASH)
    for family, types in FAMILY_TYPES.items():
        declared = [t for t in types if t not in omit]
        put(os.path.join(apps, FAMILY_ID[family]),
            "[Desktop Entry]\nType=Application\nName=LibreOffice %s\nExec=%s --%s %%U\nMimeType=%s;\n"
            % (family.title(), exe, family, ";".join(declared)))
    for other in others:
        put(os.path.join(apps, other), "[Desktop Entry]\nType=Application\nName=%s\nExec=/usr/bin/true %%U\n"
            "MimeType=%s;\n" % (other, ";".join(t for t in ALL if t not in omit)))


def mimeapps(config_home, defaults):
    os.makedirs(config_home, exist_ok=True)
    put(os.path.join(config_home, "mimeapps.list"),
        "[Default Applications]\n" + "".join("%s=%s\n" % kv for kv in defaults.items()))


def read_defaults(config_home):
    """The [Default Applications] of mimeapps.list as {type: first desktop id}."""
    out, section = {}, None
    with open(os.path.join(config_home, "mimeapps.list")) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Default Applications]" and "=" in line:
                k, v = line.split("=", 1)
                out[k] = v.split(";")[0]
    return out


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "window":
        _, _, root, data_home, config_home, dirs, fake = sys.argv
        build_root(root, fake)
        data_dirs(dirs)
        desktop_files(data_home, root)
        mimeapps(config_home, {t: OTHER for t in ALL})
    else:
        sys.exit("usage: office_fixtures.py window ROOT XDG_DATA_HOME XDG_CONFIG_HOME XDG_DATA_DIRS FAKE_OFFICE")
