# A stand-in for the configuration functions of OpenWrt's /lib/functions.sh,
# with their documented behaviour, for the tests of the procd init script.
# Source it, then config_load NAME reads "$UCI_CONFIG_DIR/NAME" (as uci -c
# does) in UCI's file format:
#
#   config TYPE ['NAME']      a section; without a name an anonymous one,
#                             which gets a generated name (cfg01a2b3 and so on)
#   option NAME 'VALUE'       one value ("uci set" writes this form)
#   list NAME 'VALUE'         one item of a list; repeatable
#
# What the functions then give, as UCI's do:
#   config_get VAR SECTION OPTION [DEFAULT]   an option's value, or a list's
#                                             items one blank apart
#   config_list_foreach SECTION OPTION FUNCTION [ARGS]
#                                             FUNCTION ITEM ARGS for each item
#                                             of a list; an option is no list
#                                             and calls nothing
#   config_foreach FUNCTION [TYPE] [ARGS]     FUNCTION SECTION ARGS for each
#                                             section (of that type), in order
#   append VAR VALUE [SEPARATOR]              VALUE added to VAR, one blank (or
#                                             SEPARATOR) apart; an empty one
#                                             adds nothing
# Values are kept in variables named after the section and the option, so
# names are letters, figures and "_", as UCI's are.

append() {
	local _sep="${3:- }" _value="$2"
	eval "$1=\"\${$1:+\${$1}\${_value:+\$_sep}}\$_value\""
}

# The file's own keywords, run as the file is read.
config() {
	_uci_count=$((_uci_count + 1))
	_uci_section=${2:-$(printf 'cfg%02x%04x' "$_uci_count" $((_uci_count * 40503 % 65536)))}
	append _uci_sections "$_uci_section"
	eval "_uci_type_$_uci_section=\$1"
}

option() {
	eval "_uci_value_${_uci_section}_$1=\$2"
	eval "_uci_items_${_uci_section}_$1=0"
}

list() {
	local _n
	eval "_n=\${_uci_items_${_uci_section}_$1:-0}"
	_n=$((_n + 1))
	eval "_uci_items_${_uci_section}_$1=\$_n"
	eval "_uci_item_${_uci_section}_$1_$_n=\$2"
	eval "append _uci_value_${_uci_section}_$1 \"\$2\""
}

config_load() {
	_uci_sections= _uci_count=0 _uci_section=
	local _file="${UCI_CONFIG_DIR:-/etc/config}/$1"
	[ -f "$_file" ] || return 1
	. "$_file"
}

config_get() {
	eval "$1=\${_uci_value_$2_$3:-\${4:-}}"
}

config_list_foreach() {
	local _section=$1 _option=$2 _function=$3 _n _i=1 _item
	shift 3
	eval "_n=\${_uci_items_${_section}_$_option:-0}"
	while [ "$_i" -le "$_n" ]; do
		eval "_item=\$_uci_item_${_section}_${_option}_$_i"
		"$_function" "$_item" "$@"
		_i=$((_i + 1))
	done
}

config_foreach() {
	local _function=$1 _type=$2 _s _t
	[ $# -ge 2 ] && shift 2 || shift
	for _s in $_uci_sections; do
		eval "_t=\$_uci_type_$_s"
		[ -z "$_type" ] || [ "$_t" = "$_type" ] || continue
		"$_function" "$_s" "$@"
	done
}
