"""Debian's Chromium, headless, driven through chromium-driver and python3-selenium: pages
opened, their elements read, screenshots taken and their pixels read, and every address the
browser asked for (its network events, from the performance log). unavailable() says why a
machine cannot run it, for the tests to skip with."""

import json
import os
import struct
import subprocess
import zlib

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WINDOW = (1280, 900)


def unavailable():
    """None when the browser can run here, else the reason in words."""
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(path, os.X_OK):
            return f"{path} is missing (Debian package {package})"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is missing (Debian package python3-selenium)"
    probe = subprocess.run([CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu",
                            "--dump-dom", "about:blank"], capture_output=True, timeout=60)
    if probe.returncode != 0:
        return f"chromium cannot run headless here: {probe.stderr.decode(errors='replace')[-300:]}"
    return None


class Browser:
    def __init__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--force-device-scale-factor=1", "--hide-scrollbars",
                         f"--window-size={WINDOW[0]},{WINDOW[1]}",
                         # Nothing of the browser's own reaches out (updates, suggestions).
                         "--disable-background-networking", "--no-first-run",
                         "--disable-component-update", "--disable-sync"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        self._log = []
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)

    def open(self, url):
        """Opens url; requested_urls() then starts afresh."""
        self.driver.get_log("performance")
        self._log = []
        self.driver.get(url)

    def text(self, element_id):
        return self.driver.execute_script(
            "const e = document.getElementById(arguments[0]); return e && !e.hidden ? "
            "e.textContent : '';", element_id)

    def script(self, code, *args):
        return self.driver.execute_script(code, *args)

    def screenshot(self, path):
        """Saves the visible page as PNG at path."""
        self.driver.save_screenshot(path)

    def element_picture(self, element_id, path):
        """One element's screenshot, saved as PNG at path and returned decoded (see Picture),
        with the element's place on the page: (picture, {x, y, width, height})."""
        from selenium.webdriver.common.by import By

        element = self.driver.find_element(By.ID, element_id)
        png = element.screenshot_as_png
        with open(path, "wb") as f:
            f.write(png)
        rect = self.script("const r = document.getElementById(arguments[0])"
                           ".getBoundingClientRect(); return {x: r.left, y: r.top, "
                           "width: r.width, height: r.height};", element_id)
        return Picture(png), rect

    def requested_urls(self):
        """Every address the page asked for since it was opened: documents, scripts, style sheets,
        images, fetches and WebSockets, from the network events of the performance log."""
        for entry in self.driver.get_log("performance"):
            self._log.append(json.loads(entry["message"])["message"])
        urls = []
        for event in self._log:
            params = event.get("params", {})
            if event.get("method") == "Network.requestWillBeSent":
                urls.append(params["request"]["url"])
            elif event.get("method") == "Network.webSocketCreated":
                urls.append(params["url"])
        return urls

    def console_errors(self):
        return [entry["message"] for entry in self.driver.get_log("browser")
                if entry["level"] == "SEVERE"]

    def quit(self):
        self.driver.quit()


class Picture:
    """A decoded screenshot: 8-bit RGB or RGBA, not interlaced (what Chromium writes)."""

    def __init__(self, png):
        assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
        position, data = 8, b""
        while position < len(png):
            length, kind = struct.unpack(">I4s", png[position:position + 8])
            body = png[position + 8:position + 8 + length]
            if kind == b"IHDR":
                self.width, self.height, depth, colour_type, _, _, interlace = struct.unpack(
                    ">IIBBBBB", body)
                assert depth == 8 and colour_type in (2, 6) and interlace == 0, (depth, colour_type)
                self._channels = 3 if colour_type == 2 else 4
            elif kind == b"IDAT":
                data += body
            position += 12 + length
        self._rows = self._unfilter(zlib.decompress(data))

    def _unfilter(self, raw):
        stride = self.width * self._channels
        rows, previous, n = [], bytearray(stride), self._channels
        for y in range(self.height):
            start = y * (stride + 1)
            kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
            for i in range(stride):
                left = row[i - n] if i >= n else 0
                up = previous[i]
                corner = previous[i - n] if i >= n else 0
                if kind == 1:
                    row[i] = (row[i] + left) & 0xFF
                elif kind == 2:
                    row[i] = (row[i] + up) & 0xFF
                elif kind == 3:
                    row[i] = (row[i] + (left + up) // 2) & 0xFF
                elif kind == 4:
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                    row[i] = (row[i] + predictor) & 0xFF
            rows.append(bytes(row))
            previous = row
        return rows

    def pixel(self, x, y):
        """(r, g, b) at the page's pixel x, y."""
        offset = int(x) * self._channels
        return tuple(self._rows[int(y)][offset:offset + 3])


def hex_colour(text):
    """(r, g, b) of "#rrggbb" or "rgb(r, g, b)"."""
    text = text.strip()
    if text.startswith("#"):
        return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))
    return tuple(int(part) for part in text[text.index("(") + 1:text.index(")")].split(",")[:3])


def close_to(a, b, tolerance=12):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))

