# bash completion for vlbctl. The words come from vlbctl itself ("vlbctl __complete"), from the
# same tables as its usage texts, so they always match the installed program.
_vlbctl() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  case "$prev" in
    -c | --config)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    -H | --host | -p | --port | -u | --user | -P | --password | --timeout)
      COMPREPLY=()
      return
      ;;
  esac
  mapfile -t COMPREPLY < <("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null)
}
complete -F _vlbctl vlbctl
