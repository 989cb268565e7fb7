"""The README and the guides under docs/ hold what the gateway does: every link and anchor leads
somewhere, every JSON example parses, every setting named is one the gateway knows, the
troubleshooting table has every line the sources print and no line they do not, the
README's own commands run as written (the device identifier file it writes passes --check, the
demo takes the options it shows), and the guides' broker steps (the map's snippet, the access
rules, the logins) make a mosquitto of the test's own that serves the page to logins only, and
the gateway's settings the lockdown guide gives pass --check."""

import glob
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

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


# ---- the broker's steps in the guides, run against a mosquitto of the test's own ----

BROKER_GUIDES = ["docs/map.md", "docs/lockdown.md"]
MAP_SNIPPET = "packaging/mosquitto-positioning-map.conf"


def settings_lines(text):
    return [line.strip() for line in text.splitlines()
            if line.strip() and not line.strip().startswith("#")]


def broker_example(document):
    blocks = [b for b in code_blocks(read(document), "ini") if "http_dir" in b]
    assert len(blocks) == 1, f"{document}: {len(blocks)} ini blocks with http_dir, not one"
    return blocks[0]


@pytest.mark.parametrize("document", BROKER_GUIDES)
def test_the_broker_example_in_the_guides_is_the_shipped_one(document):
    assert settings_lines(broker_example(document)) == settings_lines(read(MAP_SNIPPET))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_broker_steps(document, root):
    """The guide's commands that set the broker up (its sh block with mosquitto_passwd), with
    sudo taken out and the system's paths under root; each login's password is pw-<login>.
    Returns the logins made. A command the test does not know fails it: the text changed."""
    block = next((b for b in code_blocks(read(document), "sh") if "mosquitto_passwd" in b), None)
    assert block, f"{document}: no sh block with the broker's mosquitto_passwd commands"
    logins = []
    for command in (part for line in block.splitlines() for part in line.split("#")[0].split("&&")):
        command = re.sub(r"\bsudo ", "", command).strip()
        if not command or command.startswith("sudoedit ") or command == "systemctl restart mosquitto":
            continue  # the edits are the test's (below); the restart is its mosquitto's start
        for system in ("/etc/mosquitto", "/usr/share/doc/positioning-gateway"):
            command = command.replace(system, root + system)
        words = command.split()
        assert words[0] in ("cp", "mosquitto_passwd", "chown", "chmod"), \
            f"{document}: a broker step the test cannot run: {command!r}"
        if words[0] == "chown":
            continue  # the mosquitto group may not exist here; the mode is checked below
        stdin = None
        if words[0] == "mosquitto_passwd":
            logins.append(words[-1])
            stdin = f"pw-{words[-1]}\n" * 2
        subprocess.run(["sh", "-ec", command], input=stdin, text=True, check=True,
                       capture_output=True, timeout=30)
    return logins


def http_get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: localhost\r\n\r\n".encode())
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply.decode(errors="replace")


def mosquitto_client(tool, port, login, *arguments):
    credentials = ["-u", login, "-P", f"pw-{login}"] if login else []
    return subprocess.run([tool, "-h", "127.0.0.1", "-p", str(port), *credentials, *arguments],
                          capture_output=True, text=True, timeout=30)


def start_broker(main, snippet, copied, root):
    """mosquitto on the copied snippet with the test's own ports and the page's files from the
    tree, the rest as the guide has it. On a busy machine the WebSockets listener now and then
    fails to start: then again on fresh ports, a few times."""
    for _ in range(3):
        port, page_port = free_port(), free_port()
        text = copied.replace("listener 1883 ", f"listener {port} ")
        text = text.replace("listener 9001 ", f"listener {page_port} ")
        text = text.replace("/usr/share/positioning-gateway/map", SOURCE_DIR + "/tools/map")
        text = text.replace("/etc/mosquitto", root + "/etc/mosquitto")
        with open(snippet, "w") as f:
            f.write(text)
        broker = subprocess.Popen(["mosquitto", "-c", main], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 10
        while broker.poll() is None and time.monotonic() < deadline:
            try:
                for listening in (port, page_port):
                    socket.create_connection(("127.0.0.1", listening), timeout=0.2).close()
                return broker, port, page_port
            except OSError:
                time.sleep(0.05)
        if broker.poll() is None:
            broker.kill()
        said = broker.communicate(timeout=10)[0]
    raise AssertionError(f"mosquitto on the guide's snippet did not start: {said}")


@pytest.mark.parametrize("document", BROKER_GUIDES)
def test_the_guides_broker_steps_make_a_broker_that_serves_the_page_to_logins_only(document):
    if not all(shutil.which(tool) for tool in ("mosquitto", "mosquitto_passwd", "mosquitto_pub")):
        pytest.skip("mosquitto and its clients are not installed")
    with tempfile.TemporaryDirectory(prefix="gateway-docs-broker-") as root:
        examples = root + "/usr/share/doc/positioning-gateway/examples"
        conf_d = root + "/etc/mosquitto/conf.d"
        os.makedirs(examples)
        os.makedirs(conf_d)
        for shipped in (MAP_SNIPPET, "packaging/mosquitto-positioning.acl"):
            shutil.copy(os.path.join(SOURCE_DIR, shipped), examples)
        logins = run_broker_steps(document, root)
        assert "map-viewer" in logins and len(logins) >= 2, logins
        gateway = logins[0]
        snippet = os.path.join(conf_d, "positioning-map.conf")
        with open(snippet) as f:
            copied = f.read()
        main = os.path.join(root, "mosquitto.conf")
        with open(main, "w") as f:  # as Debian's mosquitto.conf: the snippets of conf.d
            f.write(f"persistence false\ninclude_dir {conf_d}\n")
            if os.geteuid() == 0:
                f.write("user root\n")
        broker, port, page_port = start_broker(main, snippet, copied, root)
        try:
            page = http_get(page_port, "/index.html")
            assert re.match(r"HTTP/1\.[01] 200", page) and "map.js" in page, page[:200]
            status = f"positioning/{gateway}/status"
            refused = mosquitto_client("mosquitto_pub", port, None, "-t", status, "-m", "{}")
            assert refused.returncode != 0, "an anonymous client was let in"
            published = mosquitto_client("mosquitto_pub", port, gateway, "-r", "-t", status,
                                         "-m", '{"online":true}')
            assert published.returncode == 0, published.stderr
            seen = mosquitto_client("mosquitto_sub", port, "map-viewer", "-t",
                                    "positioning/+/status", "-C", "1", "-W", "5")
            assert seen.stdout.strip() == '{"online":true}', (seen.stdout, seen.stderr)
        finally:
            broker.terminate()
            broker.wait(10)
        # The hashes of the logins are the broker's only.
        mode = os.stat(root + "/etc/mosquitto/passwd").st_mode & 0o777
        assert mode & 0o007 == 0, f"{document}: the password file is left mode {mode:o}"


def test_the_lockdown_guides_gateway_settings_pass_the_check():
    block = next((b for b in code_blocks(read("docs/lockdown.md"), "sh")
                  if "GATEWAY_MQTT_USERNAME=" in b), None)
    assert block, "docs/lockdown.md: no sh block with the gateway's login"
    settings = dict(line.split("#")[0].strip().split("=", 1) for line in block.splitlines()
                    if line.split("#")[0].strip())
    identifier = settings["GATEWAY_MQTT_USERNAME"]  # the login is the device identifier
    with tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(directory, "Deviceld.txt"), "w") as f:
            f.write(identifier)
        env = {k: v for k, v in os.environ.items() if not k.startswith("GATEWAY_")}
        env.update(settings, GATEWAY_DEVICE_ID_DIR=directory)
        result = subprocess.run(GATEWAY + ["--check", "/dev/null"], capture_output=True,
                                text=True, timeout=60, env=env)
    assert result.returncode == 0, (settings, result.stdout, result.stderr)
    assert f'设备标识 "{identifier}"' in result.stdout, result.stdout
