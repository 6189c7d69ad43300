# Shared by the checks of the systemd unit and of the procd script: the copy
# of the admin's definitions from /etc into the run-time directory at start.
# Source it, then: defs_prepare CONFDIR DEFDIR; (start); defs_check DEFDIR.
# /etc's regular files (a link followed) join the run-time ones and replace
# an older copy of the same name; a subdirectory is not copied; a run-time
# definition of another name is left alone.
defs_prepare() {
  mkdir -p "$1/sub" "$2"
  printf 'DESC=Printer\n' >"$1/printer"
  printf 'DESC=Elsewhere\n' >"$1/../elsewhere"
  ln -s ../elsewhere "$1/linked"
  printf 'DESC=Old\n' >"$2/printer"
  printf 'DESC=Dropped\n' >"$2/dropped"
}
defs_check() {
  [ "$(cat "$1/printer")" = DESC=Printer ] || fail "printer not copied over the old copy"
  [ -f "$1/linked" ] && [ ! -L "$1/linked" ] || fail "link not copied as a file"
  [ "$(cat "$1/linked")" = DESC=Elsewhere ] || fail "link copied wrong"
  [ "$(cat "$1/dropped")" = DESC=Dropped ] || fail "a run-time definition was touched"
  [ ! -e "$1/sub" ] || fail "a subdirectory was copied"
}
