#!/usr/bin/python3
# The install helper where Windows PowerShell is not at hand: speaks the same hand-off as
# install.ps1. Started as "python3 install.py -Config install.json" in its install folder, it
# checks the archive itself, unpacks it into the folder, reports through the files "phase",
# "ready" and "failed" beside install.json, waits until the application has ended (giving up
# when "cancelled" appears), replaces the installation all or nothing and starts the program
# again: the new one, or the old one when the replacement was undone.
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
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


def plan_replacement(staging):
    """The folders and files the release brings, relative to the installation: parents before
    their contents, each folder's names in order, so a replacement always runs the same way."""
    folders, files = [], []
    for folder, subfolders, names in os.walk(staging):
        subfolders.sort()
        relative = os.path.relpath(folder, staging)
        if relative != ".":
            folders.append(relative)
        files.extend(os.path.normpath(os.path.join(relative, name)) for name in sorted(names))
    return folders, files


def check_targets(target, folders, files):
    """Refuses, before "ready", an installation that could not take every file of the release."""
    if not os.path.isdir(target):
        raise Refused("the installation is not a folder")
    try:
        probe, probe_path = tempfile.mkstemp(prefix=".pelvaro-probe-", dir=target)
        os.close(probe)
        os.remove(probe_path)
    except OSError as error:
        raise Refused("the installation cannot be written: " + str(error))
    for relative in folders:
        path = os.path.join(target, relative)
        if os.path.lexists(path) and not os.path.isdir(path):
            raise Refused("a file stands where a folder goes: " + relative)
    for relative in files:
        path = os.path.join(target, relative)
        if os.path.isdir(path):
            raise Refused("a folder stands where a file goes: " + relative)
        if os.path.lexists(path) and not os.access(path, os.W_OK, follow_symlinks=False):
            raise Refused("a file cannot be replaced: " + relative)
        parent = os.path.dirname(path)
        while not os.path.isdir(parent):
            parent = os.path.dirname(parent)
        if not os.access(parent, os.W_OK | os.X_OK):
            raise Refused("a folder cannot be written: " + os.path.relpath(parent, target))


class Replacement:
    """Puts the release's files in place, keeping every file it replaces in a folder inside the
    installation (a rename on the same volume) until the whole release is in, so that `undo`
    can put the installation back as it was."""

    def __init__(self, target):
        self.target = target
        self.kept = tempfile.mkdtemp(prefix=".pelvaro-replaced-", dir=target)
        self.made = []
        self.moved = []
        self.placed = []
        self.pending = None

    def run(self, staging, folders, files):
        for relative in folders:
            path = os.path.join(self.target, relative)
            if not os.path.isdir(path):
                os.mkdir(path)
                self.made.append(path)
        for relative in files:
            destination = os.path.join(self.target, relative)
            if os.path.isdir(destination):
                raise Refused("a folder stands where a file goes: " + relative)
            self.pending = destination + ".pelvaro-new"
            shutil.copy2(os.path.join(staging, relative), self.pending)
            if os.path.lexists(destination):
                saved = os.path.join(self.kept, relative)
                os.makedirs(os.path.dirname(saved), exist_ok=True)
                os.replace(destination, saved)
                self.moved.append(relative)
            os.replace(self.pending, destination)
            self.pending = None
            self.placed.append(relative)

    def finish(self):
        shutil.rmtree(self.kept, ignore_errors=True)

    def undo(self):
        """Puts back what was replaced; answers what could not be undone. The replaced files
        stay kept when any of them could not be put back."""
        problems = []

        def attempt(action, *arguments):
            try:
                action(*arguments)
            except OSError as error:
                problems.append(str(error))

        if self.pending and os.path.lexists(self.pending):
            attempt(os.remove, self.pending)
        for relative in reversed(self.placed):
            attempt(os.remove, os.path.join(self.target, relative))
        for relative in reversed(self.moved):
            attempt(os.replace, os.path.join(self.kept, relative),
                    os.path.join(self.target, relative))
        for path in reversed(self.made):
            attempt(os.rmdir, path)
        if not problems:
            self.finish()
        return problems


def replace_installation(folder, staging, target, folders, files):
    """True when the release is in place; False when the installation was put back."""
    replacement = Replacement(target)
    try:
        replacement.run(staging, folders, files)
    except Exception as error:
        log(folder, "failed: " + str(error))
        problems = replacement.undo()
        for problem in problems:
            log(folder, "could not undo: " + problem)
        if not problems:
            log(folder, "put the installation back as it was")
        return False
    replacement.finish()
    return True


def restart(target):
    executable = os.path.join(target, EXECUTABLE)
    if os.access(executable, os.X_OK):
        subprocess.Popen([executable], cwd=target, start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)


def mark_failed(folder):
    try:
        write_status(folder, "failed", "failed")
    except OSError:
        pass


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
        folders, files = plan_replacement(staging)
        check_targets(config["target"], folders, files)
        write_status(folder, "phase", "waiting")
        write_status(folder, "ready", "ready")
        if not wait_for_exit(folder, config["pid"]):
            log(folder, "cancelled by the application")
            return 0
    except Exception as error:  # every failure ends in the "failed" file
        log(folder, "failed: " + str(error))
        mark_failed(folder)
        return 1
    # From here on the application has ended: whatever happens, a program is started again.
    installed = False
    try:
        installed = replace_installation(folder, staging, config["target"], folders, files)
    except Exception as error:
        log(folder, "failed: " + str(error))
    if installed:
        log(folder, "installed " + config["versionName"] + " (" + str(config["versionCode"]) + ")")
    else:
        mark_failed(folder)
    try:
        restart(config["target"])
    except OSError as error:
        log(folder, "could not start the program: " + str(error))
    return 0 if installed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
