#!/usr/bin/env python3
"""Fetches the map page's MQTT client where npm is not installed: the one package the page uses,
at the version and integrity package-lock.json pins, from the npm registry, with a time-out.
Only its browser bundle is taken out of the archive, to NPM_DIR/node_modules/mqtt/dist/mqtt.min.js,
where `npm ci` would have put it; no install script is run, no other package is fetched.

Usage: fetch_mqtt_client.py LOCK_FILE NPM_DIR [--timeout SECONDS]
Exits 0 with the bundle in place, or 1 with one line on standard error saying why."""

import argparse
import base64
import hashlib
import io
import json
import os
import sys
import tarfile
import urllib.error
import urllib.request

BUNDLE = "package/dist/mqtt.min.js"


def registry():
    # npm's own setting, when the environment gives one (a mirror).
    url = os.environ.get("npm_config_registry") or os.environ.get("NPM_CONFIG_REGISTRY")
    return (url or "https://registry.npmjs.org/").rstrip("/") + "/"


def pinned(lock_file):
    with open(lock_file, encoding="utf-8") as f:
        entry = json.load(f)["packages"]["node_modules/mqtt"]
    version, integrity = entry["version"], entry["integrity"]
    algorithm, _, digest = integrity.partition("-")
    if algorithm != "sha512":
        raise ValueError(f"the lock file pins mqtt by {algorithm}, not sha512")
    url = entry.get("resolved") or f"{registry()}mqtt/-/mqtt-{version}.tgz"
    return version, url, base64.b64decode(digest)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("lock_file")
    parser.add_argument("npm_dir")
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()
    try:
        version, url, digest = pinned(args.lock_file)
        with urllib.request.urlopen(url, timeout=args.timeout) as answer:
            archive = answer.read()
        if hashlib.sha512(archive).digest() != digest:
            raise ValueError(f"{url} does not match the integrity package-lock.json pins")
        with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
            bundle = tar.extractfile(BUNDLE).read()
        target = os.path.join(args.npm_dir, "node_modules", "mqtt", "dist")
        os.makedirs(target, exist_ok=True)
        with open(os.path.join(target, "mqtt.min.js"), "wb") as f:
            f.write(bundle)
    except (OSError, ValueError, KeyError, tarfile.TarError, urllib.error.URLError) as e:
        reason = getattr(e, "reason", None) or e
        print(f"fetching mqtt from the npm registry failed: {reason}", file=sys.stderr)
        return 1
    print(f"mqtt {version}: {BUNDLE} from {url}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
