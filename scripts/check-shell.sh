#!/usr/bin/env bash
# Checks every shell script of the project with Debian's shellcheck, at every
# severity, and fails when it finds anything. The scripts are the tracked files
# that end in .sh and those that file(1) finds to be shell scripts by their
# first line (the CI entry, the Debian package's maintainer scripts). Sourced
# files are followed (scripts/lib.sh), so a script is checked with the
# functions it uses. A finding that is right as it stands is disabled just
# above it, with a one-line reason: `# shellcheck disable=SCnnnn # why`.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
for tool in shellcheck file; do
  command -v "$tool" >/dev/null ||
    { echo "check-shell: $tool is missing; scripts/install-deps.sh installs it" >&2; exit 1; }
done

# file(1) names a script by its first line (#!/bin/sh, #!/usr/bin/env bash);
# a sourced file that has none ends in .sh.
scripts=()
while IFS= read -r -d '' file && IFS= read -r -d '' type; do
  if [ -f "$file" ] && { [[ "$file" == *.sh ]] || [ "$type" = text/x-shellscript ]; }; then
    scripts+=("$file")
  fi
done < <(git ls-files -z | xargs -0 file --mime-type -00)

if ! shellcheck --external-sources "${scripts[@]}"; then
  echo "check-shell: shellcheck found the above in the project's scripts; fix them, or disable a check on its line with a one-line reason" >&2
  exit 1
fi
echo "check-shell: ${#scripts[@]} scripts pass shellcheck"
