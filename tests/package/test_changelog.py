"""The package's changelog is made from CHANGELOG.md by cmake/debian_changelog.cmake: every
release becomes an entry dpkg reads, newest first and the project's version; what would make a
wrong or unreadable changelog stops the build with a line that names it."""

import datetime
import os
import re
import subprocess
import tempfile

import pytest

SOURCE_DIR = os.environ["GATEWAY_SOURCE_DIR"]
SCRIPT = os.path.join(SOURCE_DIR, "cmake", "debian_changelog.cmake")
MAINTAINER = "Maintainer Name <maintainer@example.com>"


def read(name):
    with open(os.path.join(SOURCE_DIR, name), encoding="utf-8") as f:
        return f.read()


def generate(markdown, version):
    """The generated changelog, or the generator's error."""
    with tempfile.TemporaryDirectory() as tmp:
        source, output = os.path.join(tmp, "CHANGELOG.md"), os.path.join(tmp, "changelog")
        with open(source, "w", encoding="utf-8") as f:
            f.write(markdown)
        result = subprocess.run(["cmake", f"-DCHANGELOG={source}", f"-DOUTPUT={output}",
                                 f"-DVERSION={version}", f"-DMAINTAINER={MAINTAINER}", "-P", SCRIPT],
                                capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            return None, result.stderr
        with open(output, encoding="utf-8") as f:
            return f.read(), result.stderr


def parsed_versions(changelog):
    with tempfile.NamedTemporaryFile("w", suffix=".changelog", encoding="utf-8") as f:
        f.write(changelog)
        f.flush()
        result = subprocess.run(
            ["dpkg-parsechangelog", "-l", f.name, "--all", "--format", "rfc822"],
            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "warning" not in result.stderr, result.stderr
    return re.findall(r"^Version: (.*)$", result.stdout, re.M)


def test_every_release_of_changelog_md_is_an_entry_of_the_package_changelog():
    markdown = read("CHANGELOG.md")
    project_version = re.search(r"project\(positioning_gateway VERSION ([0-9.]+)",
                                read("CMakeLists.txt")).group(1)
    changelog, error = generate(markdown, project_version)
    assert changelog is not None, error
    releases = re.findall(r"^## ([0-9.]+) \(", markdown, re.M)
    assert releases[0] == project_version
    assert parsed_versions(changelog) == releases
    # The changes of "## Unreleased" wait for the next release's entry.
    released = markdown[re.search(r"^## [0-9.]+ \(", markdown, re.M).start():]
    items = re.findall(r"^- ", released, re.M)
    assert len(re.findall(r"^  \* ", changelog, re.M)) == len(items)


def day(text):
    return datetime.date.fromisoformat(text).strftime("%a, %-d %b %Y") + " 00:00:00 +0000"


# (what CHANGELOG.md says, the project's version, a line the changelog has or the error's words)
CASES = [
    # The characters a CMake list gives a meaning, and inline code marks.
    ("## 1.0.0 (2026-12-14)\n\n- a; b [c] d\\e, `GATEWAY_X`, **bold**\n  and more\n", "1.0.0",
     "  * a; b [c] d\\e, GATEWAY_X, bold\n    and more\n"),
    # dpkg's date with the day of the week: a leap day, a year's first day.
    ("## 1.0.1 (2024-02-29)\n\n- x\n## 1.0.0 (2023-12-31)\n\n- y\n", "1.0.1",
     f" -- {MAINTAINER}  {day('2024-02-29')}"),
    ("## 1.0.1 (2024-02-29)\n\n- x\n## 1.0.0 (2026-01-01)\n\n- y\n", "1.0.1",
     "1.0.0 is not older than the release above it"),
    ("## 1.0.1 (2024-01-02)\n\n- x\n## 1.0.0 (2024-01-02)\n\n- y\n", "1.0.1",
     "1.0.0 is not older than the release above it"),
    ("## 1.1.0 (2026-12-21)\n\n- x\n", "1.2.0", 'the newest release is "1.1.0"'),
    ("## 1.1.0\n\n- x\n", "1.1.0", "a release heading is"),
    ("## 1.1.0 (2026-12-21)\n\n### Fixed\n- x\n", "1.1.0", "a release heading is"),
    ("## 1.1.0 (2026-12-21)\n\n- " + "x" * 77 + "\n", "1.1.0", "longer than"),
    ("## 1.1.0 (2026-12-21)\n\n\n## 1.0.0 (2026-12-14)\n\n- x\n", "1.1.0", "1.1.0 has no entries"),
    ("# Changelog\n\nNo release yet.\n", "1.0.0", 'the newest release is ""'),
]


@pytest.mark.parametrize("markdown, version, expected", CASES)
def test_generator(markdown, version, expected):
    changelog, error = generate(markdown, version)
    if changelog is None:
        assert expected in " ".join(error.split()), error
    else:
        assert expected in changelog, changelog
        assert parsed_versions(changelog) == re.findall(r"^## ([0-9.]+)", markdown, re.M)
