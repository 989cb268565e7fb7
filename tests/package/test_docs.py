"""The README and the guides under docs/ hold what the gateway does: every link and anchor leads
somewhere, every JSON example parses, every setting named is one the gateway knows, the
troubleshooting table has every line the sources print and no line they do not, and the
README's own commands run as written (the device identifier file it writes passes --check, the
demo takes the options it shows)."""

import glob
import os
import re
import subprocess
import tempfile

import pytest

SOURCE_DIR = os.environ["GATEWAY_SOURCE_DIR"]
GATEWAY = ([os.environ["GATEWAY_TEST_EMULATOR"]] if os.environ.get("GATEWAY_TEST_EMULATOR")
           else []) + [os.environ["GATEWAY_BIN"]]
TROUBLESHOOTING = "docs/troubleshooting.md"


def read(relative):
    with open(os.path.join(SOURCE_DIR, relative), encoding="utf-8") as f:
        return f.read()


def documents():
    return ["README.md"] + sorted(os.path.relpath(p, SOURCE_DIR)
                                  for p in glob.glob(os.path.join(SOURCE_DIR, "docs", "*.md")))


def anchor(heading):
    """The anchor a Markdown renderer gives a heading (GitHub's rule)."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(relative):
    return {anchor(m) for m in re.findall(r"^#+ (.*)$", read(relative), re.M)}


def code_blocks(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", text, re.M | re.S)


def test_links_lead_to_files_and_headings_that_exist():
    broken = []
    for document in documents():
        for target in re.findall(r"\]\(([^)\s]+)\)", read(document)):
            if re.match(r"[a-z]+:", target):
                continue  # a web address
            path, _, fragment = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path \
                else document
            if not os.path.exists(os.path.join(SOURCE_DIR, resolved)):
                broken.append(f"{document}: {target} (no {resolved})")
            elif fragment and resolved.endswith(".md") and fragment not in anchors(resolved):
                broken.append(f"{document}: {target} (no such heading in {resolved})")
    assert not broken, "\n".join(broken)


def test_every_json_example_parses():
    import json
    for document in documents():
        for block in code_blocks(read(document), "json"):
            json.loads(block)  # a mistake names the block in the traceback


# Variables the docs name that belong to the tests, not to the gateway.
TEST_VARIABLES = {"GATEWAY_DURABLE_BIND_RUNS", "GATEWAY_TEST_EMULATOR"}


def test_every_setting_named_is_one_the_gateway_knows():
    known = set(re.findall(r"^  (GATEWAY_[A-Z0-9_]+) ", subprocess.run(
        GATEWAY + ["--help"], capture_output=True, text=True, timeout=60, check=True).stdout, re.M))
    assert known
    unknown = {}
    for document in documents():
        for name in re.findall(r"\bGATEWAY_[A-Z0-9_]*[A-Z0-9]\b", read(document)):
            if name not in known | TEST_VARIABLES:
                unknown.setdefault(name, document)
    assert not unknown, unknown


# ---- the troubleshooting table against the sources ----

PRINT_CALL = re.compile(r"print_(?:line_as|line|warning|chatter)\(\s*[\w:]+\s*,\s*"
                        r"(?:LinePriority::\w+\s*,\s*)?(.*?)\);", re.S)
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def source_files():
    patterns = ("src/*.cpp", "include/*.h", "tools/*.cpp", "tools/sim/*.cpp")
    return [p for pattern in patterns for p in glob.glob(os.path.join(SOURCE_DIR, pattern))
            if not p.endswith("console_line.h")]


def sources_text():
    """Every string literal of the sources, unescaped as printed."""
    text = []
    for path in source_files():
        with open(path, encoding="utf-8") as f:
            text += [m.replace('\\"', '"').replace("\\n", "\n")
                     for m in LITERAL.findall(f.read())]
    return "\n".join(text)


def documented_lines():
    """The first cells of the tables under "Every line": each line as the gateway prints it."""
    text = read(TROUBLESHOOTING)
    start = text.index("## Every line")
    end = text.find("\n## ", start + 1)
    lines = []
    for row in re.findall(r"^\| (`.*?) \| ", text[start:end if end > 0 else None], re.M):
        lines += re.findall(r"`([^`]+)`", row)
    return lines


def fragments(line):
    """The fixed parts of a documented line: split at … and ..., quotes and blanks trimmed."""
    parts = re.split(r"…|\.\.\.(?!\S*\.\.\.)", line)
    return [p.strip(' "') for p in parts if len(p.strip(' "')) >= 2]


def pieces(part, sources):
    """How few of the sources' literals, each cut to a piece, make up part (greedy longest
    first, which is the fewest for a set closed under substrings); None when a character is in
    none."""
    count, i = 0, 0
    while i < len(part):
        j = i + 1
        if part[i:j] not in sources:
            return None
        while j < len(part) and part[i:j + 1] in sources:
            j += 1
        count, i = count + 1, j
    return count


def test_every_documented_line_is_one_the_gateway_prints():
    sources = sources_text()
    lines = documented_lines()
    assert len(lines) > 50, lines
    # A fixed part is at most three pieces of the sources' literals: a line put together from a
    # few literals is found, a line no source prints is not.
    stale = [(line, part) for line in lines for part in fragments(line)
             if (pieces(part, sources) or 99) > 3]
    assert not stale, "lines in docs/troubleshooting.md that no source prints:\n" + \
        "\n".join(f"{line!r}: {part!r}" for line, part in stale)


def test_every_line_the_sources_print_is_in_the_troubleshooting_table():
    table = "\n".join(documented_lines())
    missing = []
    for path in source_files():
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for call in PRINT_CALL.finditer(text):
            literals = LITERAL.findall(call.group(1))
            first = literals[0].replace('\\"', '"').replace("\\n", "").strip(' "') \
                if literals else ""
            if len(first) < 4:
                continue  # a line made elsewhere (its words are checked where they are made)
            if first not in table:
                where = f"{os.path.relpath(path, SOURCE_DIR)}:{text[:call.start()].count(chr(10)) + 1}"
                missing.append(f"{where}: {first!r}")
    assert not missing, ("lines printed by the sources that docs/troubleshooting.md does not "
                         "explain (add a row: the line, its priority, its meaning, what to do):\n"
                         + "\n".join(missing))


# ---- the README's own commands ----

def test_the_readme_device_identifier_line_writes_a_file_the_check_accepts():
    line = next((l for b in code_blocks(read("README.md"), "sh") for l in b.splitlines()
                 if "Deviceld.txt" in l and l.startswith("printf")), None)
    assert line, "no printf ... Deviceld.txt line in the README's quick start"
    command = line.split("#")[0].replace("sudo ", "")
    with tempfile.TemporaryDirectory() as directory:
        command = command.replace("/etc/positioning-gateway", directory)
        subprocess.run(["sh", "-c", command], check=True, timeout=30)
        env = {k: v for k, v in os.environ.items() if not k.startswith("GATEWAY_")}
        env["GATEWAY_DEVICE_ID_DIR"] = directory
        result = subprocess.run(GATEWAY + ["--check", "/dev/null"], capture_output=True,
                                text=True, timeout=60, env=env)
    assert result.returncode == 0, (command, result.stdout, result.stderr)
    identifier = re.search(r"printf '%s' (\S+)", line).group(1)
    assert f'设备标识 "{identifier}"' in result.stdout, result.stdout
    assert result.stderr == "", result.stderr


def test_the_demo_takes_the_options_the_readme_shows():
    shown = {option for block in code_blocks(read("README.md"), "sh")
             for line in block.splitlines() if line.startswith("scripts/demo")
             for option in re.findall(r"(--[a-z-]+)", line.split("#")[0])}
    assert shown >= {"--once", "--help"}, shown
    usage = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "demo"), "--help"],
                           capture_output=True, text=True, timeout=30)
    assert usage.returncode == 0, usage.stderr
    for option in shown:
        assert option in usage.stdout or option == "--help", (option, usage.stdout)


@pytest.mark.parametrize("script", ["demo", "test", "package", "fuzz", "check"])
def test_every_script_the_readme_names_is_there(script):
    assert f"scripts/{script}" in read("README.md")
    assert os.access(os.path.join(SOURCE_DIR, "scripts", script), os.X_OK), script
