#!/usr/bin/env python3
"""Checks every project include against the areas' dependency order.

Each include names its area from the repository root ("tessel/common/qn_log.h"). An area may
include only itself and the areas it builds on; a bare include of a project header, or one
that climbs out of its folder, is refused. Tests, benchmarks and the program's entry may
include any area. Exits 1 and lists every violation.
"""
import os
import re
import subprocess
import sys

# area -> the areas it may include (itself always)
ALLOWED = {
    "tessel": set(),
    "librtc": {"tessel"},
    "cpe-agent": {"librtc", "tessel"},
    "ipset": {"tessel"},
    "securityengine": {"tessel"},
    "engine": {"securityengine", "tessel"},
    "qnconn": {"engine", "securityengine", "ipset", "tessel"},
    "service": {"cpe-agent", "librtc", "qnconn", "engine", "securityengine", "ipset", "tessel"},
    "quiltnet": {"service", "cpe-agent", "librtc", "qnconn", "engine", "securityengine", "ipset", "tessel"},
}
# Inner layers of the large areas, bottom first: a file may include its own layer and the layers
# below it. A folder named here holds one layer; its sub-folders belong to it. Files directly in
# the area's source folder are its top layer, which may include every layer. Where a layer is a
# set of modules (MODULES), a module includes none of its siblings: it reaches them through a hook
# of a lower layer.
SUB_LAYERS = {
    "cpe-agent": ("cpe-agent/src/", ["base", "protobuf-c-text", "Client", "core", "services", "modules"]),
    "qnconn": ("qnconn/", ["base|acsname", "netio", "processor", "flow", "rule|conn|qos|nat", "pipeline"]),
}
MODULES = {"cpe-agent/src/modules/"}
OPEN = {"tests", "bench"}  # may include every area, the GUI too
APART = {"QN-LinuxUI"}  # stands apart: includes its own files only, and no area includes it
# Codecs that protoc-c writes into the build tree, and the test programs' path headers.
GENERATED = re.compile(r"^([A-Za-z0-9_]+\.pb-c|test_[A-Za-z0-9_]+_paths)\.h$")
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sub_layer(path):
    """(rank, module folder or None) of a file of a layered area; None for other areas. The top
    layer ranks above every named one; an unnamed sub-folder is an error (rank -1)."""
    area = path.split("/", 1)[0]
    if area not in SUB_LAYERS:
        return None
    prefix, layers = SUB_LAYERS[area]
    if not path.startswith(prefix):
        return (len(layers), None)  # the area's build files and the like
    rest = path[len(prefix):]
    if "/" not in rest:
        return (len(layers), None)
    folder = rest.split("/", 1)[0]
    for rank, names in enumerate(layers):
        if folder in names.split("|"):
            module = None
            if prefix + folder + "/" in MODULES and rest.count("/") >= 2:
                module = rest.split("/")[1]
            return (rank, module)
    return (-1, None)


def sub_layer_fault(rel, inc):
    """Why an include inside one layered area breaks its inner order, or None."""
    mine, theirs = sub_layer(rel), sub_layer(inc)
    if mine is None or theirs is None:
        return None
    if mine[0] < 0:
        return "a folder that is no layer of its area (see SUB_LAYERS)"
    if theirs[0] < 0:
        return None  # reported at that file
    if theirs[0] > mine[0]:
        return "includes a layer above its own (reach up through a hook or a registration)"
    if mine[1] is not None and theirs[1] is not None and mine[1] != theirs[1]:
        return "a module includes another module (go through a hook of a lower layer)"
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        top = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True,
                             cwd=here)
    except FileNotFoundError:
        print("check_layers: git not found in PATH (Debian package git; bash scripts/install-deps.sh installs it)")
        return 1
    if top.returncode != 0:
        print(f"check_layers: {here} is not in a git checkout: {top.stderr.strip()}")
        return 1
    root = top.stdout.strip()
    listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, text=True, cwd=root)
    if listed.returncode != 0:
        print(f"check_layers: git ls-files failed: {listed.stderr.strip()}")
        return 1
    files = listed.stdout.split()
    known_areas = set(ALLOWED) | OPEN | APART
    bad = []
    for rel in files:
        if not SOURCE.search(rel) or not os.path.exists(os.path.join(root, rel)):
            continue
        area = rel.split("/", 1)[0]
        if area not in known_areas:
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in INCLUDE.finditer(text):
            inc = m.group(1)
            line = text.count("\n", 0, m.start()) + 1
            where = f"{rel}:{line}: \"{inc}\""
            if GENERATED.match(inc):
                continue
            if area in APART:
                if inc.split("/", 1)[0] in known_areas - APART:
                    bad.append(f"{where}: the GUI includes no area of the service")
                continue
            target = inc.split("/", 1)[0]
            if ".." in inc.split("/") or "/" not in inc or target not in known_areas:
                bad.append(f"{where}: name the area from the repository root")
            elif not os.path.exists(os.path.join(root, inc)):
                bad.append(f"{where}: no such file")
            elif target == area:
                fault = sub_layer_fault(rel, inc)
                if fault:
                    bad.append(f"{where}: {fault}")
            elif area in OPEN:
                continue
            elif target in APART:
                bad.append(f"{where}: the GUI stands apart")
            elif target in OPEN or target not in ALLOWED.get(area, set()):
                bad.append(f"{where}: {area} may not include {target}")
            elif os.path.basename(inc).endswith("_standin.h"):
                bad.append(f"{where}: another area's stand-in")
    for b in bad:
        print(b)
    if bad:
        print(f"check_layers: {len(bad)} include(s) break the dependency order")
        return 1
    print("check_layers: every include follows the dependency order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
