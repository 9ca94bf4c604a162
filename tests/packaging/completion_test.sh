#!/usr/bin/env bash
# The bash completion of krm4420-update and krm4420-devsim, driven as bash
# drives it: COMP_WORDS and COMP_CWORD for a typed line, then the completion
# function, whose COMPREPLY must hold some words and lack others.
#   completion_test.sh COMPLETION_DIR
# Runs in a scratch directory with image files and others, with a stand-in
# krm4420-update on PATH that lists two made-up ports.
set -uo pipefail
completion_dir=$(cd "$1" && pwd)
bash_completion=/usr/share/bash-completion/bash_completion
[[ -f $bash_completion ]] || { echo "no $bash_completion (Debian package bash-completion)"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/work/images"
cat >"$scratch/bin/krm4420-update" <<'STUB'
#!/bin/sh
[ "$1" = ports ] || exit 2
cat <<'LIST'
/dev/ttyUSB7  0403:6001  serial A1B2C3  FTDI FT232R USB UART  (ftdi_sio)
    /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0
/dev/ttyACM3  2341:0043  (cdc_acm)  BUSY by minicom
LIST
STUB
chmod +x "$scratch/bin/krm4420-update"
export PATH=$scratch/bin:$PATH
cd "$scratch/work" || exit 1
touch fw.bin FW.BIN app.hex app.srec notes.txt trace.log

# shellcheck source=/dev/null
source "$bash_completion"
# shellcheck source=/dev/null
source "$completion_dir/krm4420-update"
# shellcheck source=/dev/null
source "$completion_dir/krm4420-devsim"

# complete LINE: COMPREPLY for the cursor at the end of LINE.
complete_line() {
  local line=$1 function
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  function=$(complete -p "${COMP_WORDS[0]}" | sed -E 's/.*-F ([^ ]+).*/\1/')
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

# Each case: name | typed line | words that must be offered | words that must not.
cases=(
  "subcommand by prefix|krm4420-update ve|verify|update info"
  "subcommands and images first|krm4420-update |update info read verify convert image ports fw.bin FW.BIN app.hex app.srec images|notes.txt trace.log"
  "option by prefix|krm4420-update --po|--port|--json"
  "update options|krm4420-update update --|--port --verify --no-verify --report --wait --wait-timeout --loop --backup --skip-if-same --skip-blank --expect-sha256|--id --version"
  "version only before a subcommand|krm4420-update --ver|--version --verify|"
  "ports from the port list|krm4420-update --port |/dev/ttyUSB7 /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 /dev/ttyACM3|BUSY 2341:0043 fw.bin"
  "ports after -p of a subcommand|krm4420-update info -p /dev/ttyU|/dev/ttyUSB7|/dev/ttyACM3"
  "image after a port|krm4420-update verify --port /dev/ttyUSB7 |fw.bin FW.BIN app.hex app.srec|notes.txt --id"
  "one image only|krm4420-update fw.bin |||"
  "info options|krm4420-update info --|--id --port --json --trace --quiet --key-file --config --tag|--loop --out"
  "read options|krm4420-update read --|--out --length --like --no-reboot --port|--verify"
  "read --like takes an image|krm4420-update read --out x --like |fw.bin app.hex|notes.txt"
  "report takes any file|krm4420-update --report |notes.txt trace.log fw.bin|"
  "convert input is HEX or S-record|krm4420-update convert |app.hex app.srec|fw.bin notes.txt"
  "convert output is any file|krm4420-update convert app.hex |fw.bin notes.txt|"
  "ports options|krm4420-update ports --|--json|--port --verify"
  "doctor options|krm4420-update doctor --|--port --json|--verify --id"
  "retries takes a number|krm4420-update --retries |||"
  "wait-timeout takes a number|krm4420-update --wait --wait-timeout |||"
  "image after a wait-timeout|krm4420-update --wait --wait-timeout 5 |fw.bin app.hex|notes.txt"
  "image takes an image|krm4420-update image |fw.bin FW.BIN app.hex app.srec|notes.txt trace.log"
  "image options|krm4420-update image --|--json|--port --verify"
  "devsim options|krm4420-devsim --|--image --save-flash --link --baud --latency --fault --mode --version --verbose|--port"
  "devsim latency takes a number|krm4420-devsim --latency |||"
  "devsim image is a raw image|krm4420-devsim --image |fw.bin FW.BIN|app.hex notes.txt"
  "devsim modes|krm4420-devsim --mode |0 1|fw.bin"
)

failed=0
for case in "${cases[@]}"; do
  IFS='|' read -r name line want unwanted <<<"$case"
  complete_line "$line"
  got=" ${COMPREPLY[*]} "
  problems=()
  for word in $want; do [[ $got == *" $word "* ]] || problems+=("lacks $word"); done
  for word in $unwanted; do [[ $got == *" $word "* ]] && problems+=("offers $word"); done
  # A case that expects nothing checks that nothing is offered.
  [[ -z $want && -z $unwanted && ${#COMPREPLY[@]} -ne 0 ]] && problems+=("offers something")
  if ((${#problems[@]})); then
    echo "FAIL $name: '$line' -> [${COMPREPLY[*]}]: ${problems[*]}"
    failed=$((failed + 1))
  else
    echo "ok   $name"
  fi
done
echo "${#cases[@]} cases, $failed failed"
((failed == 0))
