# The service's settings from /etc/default/tolvane-server and the units, read
# alike wherever they are used (sourced by log-writer and check-settings).
# Numbers are decimal, with or without leading zeros: 010K is 10 KiB. A value
# that breaks a rule is refused with one line on standard error naming the
# setting, its value and the rule, and exit status 2.

# refuse NAME VALUE WHAT RULE
refuse() {
	echo "${settings_who:-tolvane-server}: $1=$2 $3; it must be $4" >&2
	exit 2
}

# whole NAME DIGITS MAX RULE [SHOWN]: the number DIGITS writes, read as
# decimal, in $number. Refused, as NAME=SHOWN (DIGITS unless given), when it
# is not all digits or, without its leading zeros, longer than MAX digits, so
# that no arithmetic can overflow.
whole() {
	case $2 in
	'' | *[!0-9]*) refuse "$1" "${5-$2}" "is not a whole number" "$4" ;;
	esac
	number=${2#"${2%%[!0]*}"}
	number=${number:-0}
	[ ${#number} -le "$3" ] || refuse "$1" "${5-$2}" "is too large" "$4"
}

# TOLVANE_LOG_MAX_SIZE in bytes as $log_bytes, TOLVANE_LOG_FILES as $log_files.
log_settings() {
	size=${TOLVANE_LOG_MAX_SIZE:-100M}
	rule="bytes, or a number with K, M or G (times 1024, 1024^2, 1024^3), from 4096 to 268435455 (256M less one byte)"
	digits=${size%[KkMmGg]}
	case ${size#"$digits"} in
	'') unit=1 ;;
	K | k) unit=1024 ;;
	M | m) unit=1048576 ;;
	G | g) unit=1073741824 ;;
	esac
	case $digits in
	'' | *[!0-9]*) refuse TOLVANE_LOG_MAX_SIZE "$size" "is not a number of bytes" "$rule" ;;
	esac
	whole TOLVANE_LOG_MAX_SIZE "$digits" 9 "$rule" "$size"
	log_bytes=$((number * unit))
	# The limits of s6-log's own rotation size.
	[ "$log_bytes" -ge 4096 ] && [ "$log_bytes" -le 268435455 ] ||
		refuse TOLVANE_LOG_MAX_SIZE "$size" "is $log_bytes bytes" "$rule"

	files=${TOLVANE_LOG_FILES:-8}
	rule="from 2 to 9999: the current file and at least one before it"
	whole TOLVANE_LOG_FILES "$files" 4 "$rule"
	log_files=$number
	[ "$log_files" -ge 2 ] || refuse TOLVANE_LOG_FILES "$files" "keeps too few" "$rule"
}

# TOLVANE_PORT as $port, 2427 when unset. Stricter than the server's own
# reading of its argument, which takes "abc" or "" for 0 (any free port) and
# 70000 for 4464.
port_setting() {
	value=${TOLVANE_PORT-2427}
	rule="a whole number from 1 to 65535"
	whole TOLVANE_PORT "$value" 5 "$rule"
	port=$number
	[ "$port" -ge 1 ] && [ "$port" -le 65535 ] || refuse TOLVANE_PORT "$value" "is out of range" "$rule"
}

# TOLVANE_LOG_TIMESTAMPS (yes, the default, or no) as $log_stamp: s6-log's
# directive that stamps every line, or nothing.
stamp_setting() {
	case ${TOLVANE_LOG_TIMESTAMPS:-yes} in
	yes) log_stamp=t ;;
	no) log_stamp= ;;
	*) refuse TOLVANE_LOG_TIMESTAMPS "$TOLVANE_LOG_TIMESTAMPS" "is neither yes nor no" "yes or no" ;;
	esac
}
