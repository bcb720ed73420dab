# Sourced by the packaging scripts right after `set -eEuo pipefail`: a command that ends the
# script under set -e says so on standard error, instead of the script stopping without a word:
#   check-deb.sh: line 25: `synopsis=$(...)` failed with status 141
# A pipeline adds the status of each of its commands, since bash names only its last one.
# set -E lets functions report their own failing command. A subshell stays quiet: the
# command of the script that ran it fails next and is reported, once, with the whole
# substitution or subshell as written.
report_failure() {
  [ "$BASHPID" = "$$" ] || return 0
  local statuses=
  [[ $2 == *" "* ]] && statuses=" (pipeline statuses: $2)"
  echo "${0##*/}: line $3: \`$4\` failed with status $1$statuses" >&2
}
trap 'report_failure $? "${PIPESTATUS[*]}" "$LINENO" "$BASH_COMMAND"' ERR
