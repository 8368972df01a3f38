#!/usr/bin/env bash
# Checks that the layers depend only downwards. Every include of the project
# names its file from the repository's root, so the first folders of the path
# say which layer it comes from. The floors, lowest first:
#   basictools/                  log engine, utilities, signatures, platform seam
#   interprocess/                the helper's request/reply channel
#   updatemanager/src/ (library) registry, state machine, download, install
#   updatemanager/src/updater/   the updater application (JUCE)
# Beside the library, on basictools:
#   installer/                   the package installer (listing, checks, placement)
#   standins/                    the stand-ins of the macOS tools (their installer
#                                runs installer/)
#   helper/                      the privileged helper (interprocess, installer/)
# tools/ may use everything below the application; tests, benchmarks and the
# demo may use anything.
set -euo pipefail
cd "$(dirname "$0")/.."

# allowed <folder of the including file> -> the folders it may include from
allowed() {
  case $1 in
    basictools/*) echo "basictools/" ;;
    interprocess/*) echo "basictools/ interprocess/" ;;
    updatemanager/src/updater/*) echo "basictools/ interprocess/ updatemanager/src/" ;;
    updatemanager/*) echo "basictools/ interprocess/ updatemanager/src/" ;;
    installer/*) echo "basictools/ installer/" ;;
    standins/*) echo "basictools/ installer/ standins/" ;;
    helper/*) echo "basictools/ interprocess/ installer/ helper/" ;;
    tools/*) echo "basictools/ interprocess/ updatemanager/src/ tools/" ;;
    *) echo "*" ;;
  esac
}

status=0
while IFS= read -r file; do
  rules=$(allowed "$file")
  [ "$rules" = "*" ] && continue
  while IFS= read -r included; do
    ok=0
    for prefix in $rules; do
      case $included in "$prefix"*) ok=1 ;; esac
    done
    # Only the application itself reaches into updatemanager/src/updater/.
    case $included in updatemanager/src/updater/*)
      case $file in updatemanager/src/updater/*) ;; *) ok=0 ;; esac ;;
    esac
    if [ "$ok" = 0 ]; then
      echo "check-layers: $file includes \"$included\", which its layer may not use" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files '*.cpp' '*.h' '*.hpp')

if [ "$status" = 0 ]; then
  echo "check-layers: every include keeps to its layer"
fi
exit "$status"
