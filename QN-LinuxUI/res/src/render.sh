#!/bin/sh
# Renders each drawing here into the picture of the same name one folder up, at the size the
# drawing declares (the size the GUI shows it). The pictures are committed: a build needs no renderer.
set -eu
cd "$(dirname "$0")"
for s in *.svg; do
    rsvg-convert -o "../${s%.svg}.png" "$s"
done
