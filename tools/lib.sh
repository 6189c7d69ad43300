# shellcheck shell=bash
# Shared by the build, test and CI scripts; sourced, never run:
#
#   . "$root/tools/lib.sh"
#
# The musl targets, where their toolchains are found, and which Debian
# packages are installed. Sets vesk_root (this checkout), vesk_targets and
# vesk_xtc, the folder of the unpacked toolchains: VESK_XTC_DIR, by default
# build/xtc/ (tools/cross-build.sh unpacks or builds them there).

vesk_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vesk_targets=(mips-linux-musl mipsel-linux-musl x86_64-linux-musl)
vesk_xtc=${VESK_XTC_DIR:-$vesk_root/build/xtc}

# Is the word one of vesk_targets?
vesk_is_target() {  # word
  local t
  for t in "${vesk_targets[@]}"; do [ "$t" = "$1" ] && return 0; done
  return 1
}

# A program of a target's unpacked toolchain, e.g. vesk_xtc_tool mipsel-linux-musl strip.
vesk_xtc_tool() {  # target, tool
  echo "$vesk_xtc/$1/bin/$1-$2"
}

# The folders that may hold ready-built archives <target>.tar.xz, in the order
# they are looked in: VESK_XTC_ARCHIVES, ../shared/xtc/ beside this checkout,
# and ../shared/xtc/ beside its main worktree (for a linked git worktree).
vesk_archive_dirs() {
  [ -n "${VESK_XTC_ARCHIVES:-}" ] && echo "$VESK_XTC_ARCHIVES"
  echo "$vesk_root/../shared/xtc"
  local common
  common=$(git -C "$vesk_root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) &&
    echo "$(dirname "$common")/../shared/xtc"
}

# Prints the ready-built archive of a target; fails when there is none.
vesk_xtc_archive() {  # target
  local d
  while read -r d; do
    [ -f "$d/$1.tar.xz" ] && { echo "$d/$1.tar.xz"; return 0; }
  done < <(vesk_archive_dirs)
  return 1
}

# Is a target's toolchain at hand: unpacked, or an archive to unpack?
vesk_xtc_at_hand() {  # target
  [ -x "$(vesk_xtc_tool "$1" g++)" ] || vesk_xtc_archive "$1" >/dev/null
}

# Prints the named Debian packages that are not installed, one a line.
vesk_missing_packages() {  # package...
  local p
  for p in "$@"; do
    case $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) in
      *"install ok installed"*) ;;
      *) echo "$p" ;;
    esac
  done
}
