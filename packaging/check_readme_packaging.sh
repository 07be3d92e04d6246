#!/usr/bin/env bash
# Follows the README's way to a Debian package as a fresh clone would, in a scratch build
# folder: the build that tools/run.sh does (its own cmake lines, nothing more), then the README's
# cpack command from in there, then apt's dry run of installing the result.
# Usage: check_readme_packaging.sh <source dir>
set -euo pipefail
source=$(cd "$1" && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-readme.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
build="$scratch/build"

# The README must still show these steps, in this order, for this test to be following it.
readme_steps=(
    'tools/run.sh'
    'cd build && cpack -G DEB'
    'sudo apt install ./quillmoor_*.deb'
)
line=0
for step in "${readme_steps[@]}"; do
    found=$(grep -nF -- "$step" "$source/README.md" | cut -d: -f1 |
        awk -v after="$line" '$1 > after { print; exit }')
    if [ -z "$found" ]; then
        echo "FAIL: the README no longer shows '$step' after line $line"
        exit 1
    fi
    line=$found
done

# tools/run.sh's build, with its build folder moved to the scratch one.
commands=$(grep -E '^cmake ' "$source/tools/run.sh")
[ "$(wc -l <<<"$commands")" -ge 2 ] || {
    echo "FAIL: tools/run.sh has no configure and build commands: $commands"
    exit 1
}
while read -r command; do
    command=${command// build / \"$build\" }
    echo "+ $command"
    (cd "$source" && eval "$command") >"$scratch/step.log" 2>&1 || {
        cat "$scratch/step.log"
        echo "FAIL: $command"
        exit 1
    }
done <<<"$commands"

echo "+ cd build && cpack -G DEB"
(cd "$build" && cpack -G DEB) >"$scratch/cpack.log" 2>&1 || {
    cat "$scratch/cpack.log"
    echo "FAIL: cpack -G DEB right after tools/run.sh's build"
    exit 1
}
debs=("$build"/quillmoor_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
    echo "FAIL: cpack left no single quillmoor_*.deb in the build folder"
    exit 1
}

# apt's own check that the package would install here, with what it depends on; it changes
# nothing on the machine.
echo "+ apt-get install --simulate --reinstall ./$(basename "${debs[0]}")"
(cd "$build" && apt-get install --simulate --reinstall ./quillmoor_*.deb) >"$scratch/apt.log" 2>&1 || {
    cat "$scratch/apt.log"
    echo "FAIL: apt would not install the package"
    exit 1
}
grep -q '^Inst quillmoor ' "$scratch/apt.log" || {
    cat "$scratch/apt.log"
    echo "FAIL: apt's dry run does not install quillmoor"
    exit 1
}
echo "the README's packaging steps give $(basename "${debs[0]}"), which apt would install"
