#!/usr/bin/env bash
# The udev rules as udev itself reads them: udevadm test with the rules in
# place of /etc/udev/rules.d, in a mount namespace of its own so that the
# machine's rules directory is left as it is. Any complaint udev has about
# the file fails the test. Skipped (77) where udevadm or a private mount
# namespace is not to be had (no udev package, not root).
#   udevadm_test.sh RULES_FILE
set -uo pipefail
rules=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
command -v udevadm >/dev/null || { echo "no udevadm (Debian package udev): skipped"; exit 77; }
unshare -m true 2>/dev/null || { echo "no private mount namespace for this user: skipped"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$rules" "$scratch/"
name=$(basename "$rules")

# Any tty will do: the rules are read, and reported on, whatever device is tested.
device=
for d in /sys/class/tty/ttyS0 /sys/class/tty/tty0 /sys/class/tty/console; do
  [[ -e $d ]] && { device=$d; break; }
done
[[ -n $device ]] || { echo "no tty in /sys to test with: skipped"; exit 77; }

# udev reads rules from /etc/udev/rules.d among others; the scratch copy stands in for it.
unshare -m bash -c 'mount --bind "$1" /etc/udev/rules.d && udevadm test "$2"' _ "$scratch" "$device" \
  >"$scratch/out.txt" 2>&1
status=$?
read_line=$(grep -c "Reading rules file: /etc/udev/rules.d/$name" "$scratch/out.txt")
# What the rules did to the device is traced on lines that start with its
# name; everything else about the file is a complaint. The package's own
# copy, when the package test has installed it meanwhile, is "overridden"
# by the one under test: udev's words about that copy, not about this file.
complaints=$(grep "$name" "$scratch/out.txt" |
  grep -v -e "Reading rules file" -e "^$(basename "$device"): " -e "^Skipping overridden file '[^']*/$name'\.$")
if ((read_line == 0)); then
  echo "udevadm test did not read $name (exit $status):"
  tail -20 "$scratch/out.txt"
  exit 1
fi
if [[ -n $complaints ]]; then
  echo "udev complains about $name:"
  echo "$complaints"
  exit 1
fi
echo "udevadm $(udevadm --version) read $name without a complaint (tested on $device, exit $status)"
