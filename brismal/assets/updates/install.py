#!/usr/bin/python3
# The install helper where Windows PowerShell is not at hand: speaks the same hand-off as
# install.ps1. Started as "python3 install.py -Config install.json" in its install folder, it
# checks the archive itself, unpacks it into the folder, reports through the files "phase",
# "ready" and "failed" beside install.json, waits until the application has ended (giving up
# when "cancelled" appears), copies the new files over the installation and starts it again.
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import time
import zipfile

POLL_SECONDS = 0.1
# The application quits within seconds of "ready"; one that never does is not replaced.
EXIT_WAIT_SECONDS = 600
CONFIG_LIMIT = 64 * 1024
EXECUTABLE = "brismal"


class Refused(Exception):
    pass


def log(folder, text):
    try:
        with open(os.path.join(folder, "helper.log"), "a", encoding="utf-8") as out:
            out.write(time.strftime("%Y-%m-%dT%H:%M:%S ") + text + "\n")
    except OSError:
        pass


def write_status(folder, name, text):
    # Renamed into place, so the application never reads half a word.
    pending = os.path.join(folder, name + ".pending")
    with open(pending, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(pending, os.path.join(folder, name))


def read_config(path):
    with open(path, "rb") as source:
        raw = source.read(CONFIG_LIMIT + 1)
    if len(raw) > CONFIG_LIMIT:
        raise Refused("install.json is too large")
    config = json.loads(raw.decode("utf-8"))
    expected = {"pid": int, "target": str, "archive": str, "sha256": str, "bytes": int,
                "platform": str, "versionName": str, "versionCode": int}
    for key, kind in expected.items():
        if not isinstance(config.get(key), kind) or isinstance(config.get(key), bool):
            raise Refused("install.json lacks " + key)
    return config


def check_archive(config):
    archive = config["archive"]
    if os.path.getsize(archive) != config["bytes"]:
        raise Refused("the archive's size is not the release's")
    digest = hashlib.sha256()
    with open(archive, "rb") as source:
        for block in iter(lambda: source.read(1024 * 1024), b""):
            digest.update(block)
    if digest.hexdigest() != config["sha256"]:
        raise Refused("the archive's SHA-256 is not the release's")


def inside(root, path):
    return path == root or path.startswith(root + os.sep)


def entry_path(root, info):
    name = info.filename
    parts = name.replace("\\", "/").split("/")
    if (not name or "\\" in name or name.startswith("/") or ":" in parts[0]
            or any(part in ("..", ".") for part in parts)):
        raise Refused("an entry would land outside the installation: " + name)
    if stat.S_ISLNK(info.external_attr >> 16):
        raise Refused("the archive holds a link: " + name)
    path = os.path.realpath(os.path.join(root, name))
    if not inside(root, path):
        raise Refused("an entry would land outside the installation: " + name)
    return path


def extract(config, staging):
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    root = os.path.realpath(staging)
    with zipfile.ZipFile(config["archive"]) as archive:
        entries = [(info, entry_path(root, info)) for info in archive.infolist()]
        for info, path in entries:
            if info.is_dir():
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            # A folder made above may not have become a way out.
            if not inside(root, os.path.realpath(os.path.dirname(path))):
                raise Refused("an entry would land outside the installation: " + info.filename)
            with archive.open(info) as source, open(path, "wb") as out:
                shutil.copyfileobj(source, out, 1024 * 1024)
            mode = (info.external_attr >> 16) & 0o777
            if mode:
                os.chmod(path, mode | stat.S_IRUSR | stat.S_IWUSR)


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as source:
            return source.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return False


def wait_for_exit(folder, pid):
    """True once the application has ended; False when the hand-off was cancelled."""
    deadline = time.monotonic() + EXIT_WAIT_SECONDS
    while time.monotonic() < deadline:
        if os.path.exists(os.path.join(folder, "cancelled")):
            return False
        if process_gone(pid):
            return True
        time.sleep(POLL_SECONDS)
    raise Refused("the application did not end")


def replace_installation(staging, target):
    for folder, folders, files in os.walk(staging):
        relative = os.path.relpath(folder, staging)
        destination = os.path.normpath(os.path.join(target, relative))
        os.makedirs(destination, exist_ok=True)
        for name in files:
            pending = os.path.join(destination, name + ".pelvaro-new")
            shutil.copy2(os.path.join(folder, name), pending)
            os.replace(pending, os.path.join(destination, name))


def restart(target):
    executable = os.path.join(target, EXECUTABLE)
    if os.access(executable, os.X_OK):
        subprocess.Popen([executable], cwd=target, start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)


def main(arguments):
    if len(arguments) != 2 or arguments[0] != "-Config":
        return 2
    config_path = os.path.abspath(arguments[1])
    folder = os.path.dirname(config_path)
    try:
        config = read_config(config_path)
        write_status(folder, "phase", "verifying")
        check_archive(config)
        write_status(folder, "phase", "extracting")
        staging = os.path.join(folder, "staging")
        extract(config, staging)
        write_status(folder, "phase", "waiting")
        write_status(folder, "ready", "ready")
        if not wait_for_exit(folder, config["pid"]):
            log(folder, "cancelled by the application")
            return 0
        replace_installation(staging, config["target"])
        log(folder, "installed " + config["versionName"] + " (" + str(config["versionCode"]) + ")")
        restart(config["target"])
        return 0
    except Exception as error:  # every failure ends in the "failed" file
        log(folder, "failed: " + str(error))
        try:
            write_status(folder, "failed", "failed")
        except OSError:
            pass
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
