#!/usr/bin/python3
"""Runs clang-tidy on the project's own translation units, in parallel, and remembers the ones
that passed: a unit is checked again only when a file the compiler read for it changes (the
build's dependency file names them; without one, its preprocessed text with comments, so that a
NOLINT counts), or its command, .clang-tidy or clang-tidy.

Usage: clang_tidy_changed.py BUILD_DIR JOBS
Prints the findings and one line of counts; exits 1 when a unit has findings or fails to parse.
"""

import hashlib
import json
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SOURCE_DIRS = ("src", "tests", "tools", "bench")


def header_filter(build_dir):
    """Headers are checked through the units that include them, only the project's own; the
    libraries' headers are reached through the build tree's links to include/
    (cmake/headers.cmake)."""
    own = "|".join(("include",) + SOURCE_DIRS)
    return f"^({re.escape(str(ROOT))}/({own})|{re.escape(str(build_dir))}/headers)/"


def shown_path(text, build_dir):
    text = re.sub(re.escape(str(build_dir)) + r"/headers/[^/]+/", "include/", text)
    return text.replace(str(ROOT) + "/", "")


def project_units(build_dir):
    tracked = set(
        subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard",
                        *SOURCE_DIRS], cwd=ROOT, check=True,
                       capture_output=True, text=True).stdout.split())
    with open(build_dir / "compile_commands.json", encoding="utf-8") as f:
        entries = json.load(f)
    units = {}
    for entry in entries:
        path = Path(entry["directory"], entry["file"]).resolve()
        try:
            relative = str(path.relative_to(ROOT))
        except ValueError:
            continue
        if relative in tracked:
            units[relative] = entry
    return units


def preprocess_command(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    command, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg != "-c":
            command.append(arg)
    return command + ["-E", "-C"]


def output_file(entry):
    if "output" in entry:
        return entry["output"]
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    return args[args.index("-o") + 1] if "-o" in args else None


def dependencies(entry):
    """The files the last build read for the unit (GCC's -MD file next to the object), or None
    when there is none or the unit is newer than it."""
    output = output_file(entry)
    if output is None:
        return None
    depfile = Path(entry["directory"], output + ".d")
    source = Path(entry["directory"], entry["file"])
    try:
        if depfile.stat().st_mtime < source.stat().st_mtime:
            return None
        text = depfile.read_text(encoding="utf-8")
    except OSError:
        return None
    _, _, names = text.replace("\\\n", " ").partition(": ")
    return [Path(entry["directory"], name) for name in names.split()]


file_digests = {}


def file_digest(path):
    if path not in file_digests:
        file_digests[path] = hashlib.sha256(path.read_bytes()).digest()
    return file_digests[path]


def unit_key(entry, salt):
    digest = hashlib.sha256(salt)
    digest.update(json.dumps(entry, sort_keys=True).encode())
    try:
        files = dependencies(entry)
        if files is not None:
            for path in files:
                digest.update(str(path).encode() + file_digest(path))
            return digest.hexdigest()
    except OSError:
        pass  # a header gone since the build: what the compiler sees now decides
    preprocessed = subprocess.run(preprocess_command(entry), cwd=entry["directory"],
                                  capture_output=True)
    if preprocessed.returncode != 0:
        return None  # clang-tidy reports what does not compile
    digest.update(preprocessed.stdout)
    return digest.hexdigest()


def main():
    build_dir, jobs = Path(sys.argv[1]).resolve(), int(sys.argv[2])
    passed_dir = build_dir / "clang-tidy-passed"
    passed_dir.mkdir(exist_ok=True)
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, check=True).stdout
    salt = version + (ROOT / ".clang-tidy").read_bytes() + header_filter(build_dir).encode()
    units = project_units(build_dir)
    if not units:
        print(f"no project units in {build_dir}/compile_commands.json")
        return 1

    def check(relative):
        key = unit_key(units[relative], salt)
        if key and (passed_dir / key).exists():
            return relative, True, True, ""
        result = subprocess.run(["clang-tidy", "-p", str(build_dir), "--quiet",
                                 "--header-filter=" + header_filter(build_dir), str(ROOT / relative)],
                                capture_output=True, text=True)
        if result.returncode == 0 and key:
            (passed_dir / key).touch()
        findings = result.stdout
        if result.returncode != 0 and not findings.strip():
            findings = result.stderr
        return relative, result.returncode == 0, False, findings

    failed = cached = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for relative, ok, was_cached, findings in pool.map(check, sorted(units)):
            cached += was_cached
            if not ok:
                failed += 1
                print(f"--- {relative}")
                print(shown_path(findings, build_dir).rstrip())
    print(f"clang-tidy: {len(units)} units, {cached} unchanged since they passed, "
          f"{failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
