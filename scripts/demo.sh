#!/usr/bin/env bash
# The main job: a whole update of the demo product against a local server.
set -euo pipefail
cat <<'TEXT'
The demo is not complete yet. It will: install what is missing, build,
publish the demo release into a temporary folder, serve it with nginx on a
free loopback port, start the privileged helper with a target folder of the
demo's own, and run
  updater --product-sku DEMO --server 127.0.0.1:PORT -- <installed demo product>
in a real window (under Xvfb when there is no display).
TEXT
