#!/usr/bin/env python3
"""Writes a signed release manifest for the demo: the envelope {"payload","signatures"}
around a manifest naming the packed runtime (and browser) archives served at BASE_URL.

    sign_release.py --key release.key --packed packed.json --base-url https://127.0.0.1:N
                    --channel stable --out site/node/stable/manifest.json

The signature is Ed25519 over the payload bytes, made with the openssl command line so that
nothing beyond the system's own tools is needed. The key never leaves the demo directory.
"""
import argparse
import base64
import datetime
import json
import os
import subprocess
import sys
import tempfile


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", required=True)
    parser.add_argument("--packed", required=True)
    parser.add_argument("--base-url", required=True)
    parser.add_argument("--channel", default="stable")
    parser.add_argument("--key-id", default="pelk-release-2026")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    with open(args.packed) as f:
        packed = json.load(f)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    artifacts = []
    for kind in ("runtime", "browsers"):
        item = packed.get(kind)
        if not item:
            continue
        artifacts.append({
            "platform": "linux",
            "arch": "x64",
            "kind": kind,
            "url": args.base_url.rstrip("/") + "/artifacts/" + os.path.basename(item["path"]),
            "sha256": item["sha256"],
            "sizeBytes": item["sizeBytes"],
        })
    manifest = {
        "schemaVersion": 1,
        "channel": args.channel,
        "version": packed["version"],
        "notBefore": iso(now - datetime.timedelta(minutes=5)),
        "expiresAt": iso(now + datetime.timedelta(days=1)),
        "artifacts": artifacts,
    }
    payload = json.dumps(manifest, indent=2).encode()
    with tempfile.NamedTemporaryFile() as message:
        message.write(payload)
        message.flush()
        signature = subprocess.run(
            ["openssl", "pkeyutl", "-sign", "-inkey", args.key, "-rawin", "-in", message.name],
            check=True, capture_output=True).stdout
    if len(signature) != 64:
        sys.exit("unexpected Ed25519 signature length %d" % len(signature))
    envelope = {
        "payload": base64.b64encode(payload).decode(),
        "signatures": [{"keyId": args.key_id, "algorithm": "ed25519",
                        "signature": base64.b64encode(signature).decode()}],
    }
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(envelope, f, indent=2)


if __name__ == "__main__":
    main()
