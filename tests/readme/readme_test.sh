#!/usr/bin/env bash
# Runs the shell blocks of README.md that are marked for testing (a fence
# opened with ```sh test) as a user pastes them: each block from the root of
# a copy of the repository, its commands one after another, every command
# required to succeed; a failed command does not stop the block, so that a
# block's last lines (stopping a daemon) still run.
#
#   readme_test.sh SOURCE_DIR SCRATCH_DIR
#
# The copy lives in SCRATCH_DIR/tree and is refreshed each run. Its build
# directories (any top-level directory holding a CMakeCache.txt) are kept,
# so later runs build incrementally. HOME is SCRATCH_DIR/home, so that an
# install into $HOME/.local stays in the scratch directory.
set -u
source=$(cd "$1" && pwd)
mkdir -p "$2"
scratch=$(cd "$2" && pwd)
tree=$scratch/tree

is_build_dir() { [ -f "$1/CMakeCache.txt" ]; }

mkdir -p "$tree" "$scratch/home"
shopt -s dotglob nullglob
for entry in "$tree"/*; do
  is_build_dir "$entry" || rm -rf "$entry"
done
for entry in "$source"/*; do
  name=${entry##*/}
  [ "$name" = .git ] && continue
  is_build_dir "$entry" && continue
  cp -a "$entry" "$tree/"
done

# Each marked block becomes a subshell that starts in the tree's root; each
# command (a line, with its backslash continuations) is echoed and followed
# by `|| failed LINE $?`.
script=$scratch/readme.sh
awk '
  function quote(s) { gsub(/\047/, "\047\\\047\047", s); return "\047" s "\047" }
  /^```sh test[ \t]*$/ { block = 1; print "("; print "cd \"$tree\""; next }
  block && /^```/ { block = 0; print ")"; next }
  !block { next }
  {
    if (command == "") first = NR
    line = $0
    if (sub(/\\$/, "", line)) { command = command line; next }
    command = command line
    if (command !~ /^[ \t]*(#.*)?$/) {
      print "printf \"+ %s\\n\" " quote(command)
      print command " || failed " first " $?"
    }
    command = ""
  }
' "$source/README.md" >"$script"

if ! grep -q 'failed' "$script"; then
  echo "README.md has no block marked for testing (\`\`\`sh test)"
  exit 1
fi

failures=$scratch/failures
: >"$failures"
failed() {
  echo "README.md:$1: the command failed (exit status $2)" | tee -a "$failures"
}

# What the test runs under (a chosen machine, a message file) is not what a
# reader's shell has.
unset VARIX_SIM VARIX_KIT VARIX_MSGBOX
export HOME=$scratch/home tree failures
export -f failed
bash "$script"

if [ -s "$failures" ]; then
  echo "== failed:"
  cat "$failures"
  exit 1
fi
