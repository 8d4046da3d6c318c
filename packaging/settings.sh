# The service's settings from /etc/default/tolvane-server and the units, read
# alike wherever they are used (sourced by log-writer, check-settings and
# reload). Numbers are decimal, with or without leading zeros: 010K is 10 KiB.
# An empty value is refused like any other the service cannot use: a setting
# left out has its default. Each value that breaks a rule is named in one
# line on standard error (the setting, its value shown byte-safe, the rule),
# and every other setting is still checked, so that one pass names each
# problem; $settings_refused counts them, and $settings_problems holds
# them, a line each.

# Every setting the service reads, a row each, checked in this order: its
# name; its default; the least and the most a number may be ("-" where the
# value is no number); "log" when the log writer reads it too (and so its
# unit's check), "server" when tolvane-server.service alone does; the
# function below that checks it; and the rule a refusal names. The documents
# are tested against this table. A new setting is a row here and its check.
settings_table='
TOLVANE_PORT           2427  1     65535      server  port_setting   a whole number from 1 to 65535
TOLVANE_LOG_MAX_SIZE   100M  4096  268435455  log     size_setting   bytes, or a number with K, M or G (times 1024, 1024^2, 1024^3), from 4096 to 268435455 (256M less one byte)
TOLVANE_LOG_FILES      8     2     9999       log     files_setting  from 2 to 9999: the current file and at least one before it
TOLVANE_LOG_TIMESTAMPS yes   -     -          log     stamp_setting  yes or no
TOLVANE_WELCOME        off   -     -          server  welcome_setting  on or off
TOLVANE_RATE_LIMIT     on    1     100000     server  rate_limit_setting  off, on, N/s or N/s,B (N datagrams a second per source, bursts of B; each from 1 to 100000)
TOLVANE_ALLOW          everyone  -  -         server  allow_setting  IPv4 networks as ADDRESS/PREFIX (198.18.0.0/15) or single addresses, separated by spaces, at most 64
TOLVANE_FORGET_UNREACHABLE  off  -  -  server  forget_unreachable_setting  a time span from 10s to 3650d in the forms of systemd, such as 30min, 12h or 7d (leave it out to forget nobody)
TOLVANE_FORGET_SILENT  off  -  -  server  forget_silent_setting  a time span from 10s to 3650d in the forms of systemd, such as 30min, 12h or 7d (leave it out to forget nobody)
'
known_settings=$(printf '%s' "$settings_table" | awk 'NF { printf "%s%s", sep, $1; sep = " " }')

settings_refused=0
settings_problems=""

# shown TEXT: TEXT for a line of a terminal or the journal, as the programs
# beside the server show bytes: printable ASCII as it is, a backslash
# doubled, every other byte as \xHH.
shown() {
	case $1 in
	*[!\ -~]* | *\\*) ;;
	*)
		printf '%s' "$1"
		return
		;;
	esac
	printf '%s' "$1" | od -An -v -tx1 | while read -r line; do
		for byte in $line; do
			case $byte in
			5c) printf '\\\\' ;;
			[2-6][0-9a-f] | 7[0-9a-e]) printf '%b' "\\0$(printf '%o' "0x$byte")" ;;
			*) printf '\\x%s' "$byte" ;;
			esac
		done
	done
}

# say PRIORITY TEXT: one line on standard error. Under systemd (which sets
# JOURNAL_STREAM for a unit's output) it carries the journal's priority, 3
# for a refusal and 4 for a warning, so that `journalctl -p warning` finds
# it. TEXT is already byte-safe.
say() {
	if [ -n "${JOURNAL_STREAM:-}" ]; then
		printf '<%s>%s: %s\n' "$1" "${settings_who:-tolvane-server}" "$2" >&2
	else
		printf '%s: %s\n' "${settings_who:-tolvane-server}" "$2" >&2
	fi
}

# refuse NAME VALUE WHAT RULE: names one value the service cannot use, and
# returns 1.
refuse() {
	problem="$1=$(shown "$2") $3; it must be $4"
	say 3 "$problem"
	settings_problems="$settings_problems$problem
"
	settings_refused=$((settings_refused + 1))
	return 1
}

# setting NAME: NAME's row of the table in $default, $least, $most and
# $rule, and its value in $value, $default when NAME is unset; an empty one
# is refused.
setting() {
	while read -r row default least most _ _ rule; do
		[ "$row" != "$1" ] || break
	done <<ROWS
$settings_table
ROWS
	if [ "$row" != "$1" ]; then
		say 3 "$1 has no row in the table of settings"
		: $((settings_refused += 1))
		return 1
	fi
	eval "value=\${$1-\$default}"
	[ -n "$value" ] || refuse "$1" "" "is empty (leave it out for the default, $default)" "$rule"
}

# check_settings [log]: every setting's check, in the table's order (with
# "log", those the log writer reads alone), each problem named; 1 if any is
# refused.
check_settings() {
	checks_ok=0
	for check in $(printf '%s' "$settings_table" | awk -v only="${1-}" 'NF && (only == "" || $5 == only) { print $6 }'); do
		"$check" || checks_ok=1
	done
	return $checks_ok
}

# whole NAME DIGITS MAX RULE [SHOWN]: the number DIGITS writes, read as
# decimal, in $number. Refused, as NAME=SHOWN (DIGITS unless given), when it
# is not all digits or, without its leading zeros, longer than MAX digits, so
# that no arithmetic can overflow.
whole() {
	case $2 in
	'' | *[!0-9]*)
		refuse "$1" "${5-$2}" "is not a whole number" "$4"
		return
		;;
	esac
	number=${2#"${2%%[!0]*}"}
	number=${number:-0}
	[ ${#number} -le "$3" ] || refuse "$1" "${5-$2}" "is too large" "$4"
}

# TOLVANE_LOG_MAX_SIZE in bytes as $log_bytes, TOLVANE_LOG_FILES as
# $log_files, TOLVANE_LOG_TIMESTAMPS as $log_stamp: the log writer's
# settings; 1 if any is refused.
log_settings() {
	check_settings log
}

# TOLVANE_LOG_MAX_SIZE in bytes as $log_bytes; 1 if it is refused.
size_setting() {
	setting TOLVANE_LOG_MAX_SIZE || return
	size=$value
	digits=${size%[KkMmGg]}
	case ${size#"$digits"} in
	'') unit=1 ;;
	K | k) unit=1024 ;;
	M | m) unit=1048576 ;;
	G | g) unit=1073741824 ;;
	esac
	case $digits in
	'' | *[!0-9]*)
		refuse TOLVANE_LOG_MAX_SIZE "$size" "is not a number of bytes" "$rule"
		return
		;;
	esac
	whole TOLVANE_LOG_MAX_SIZE "$digits" 9 "$rule" "$size" || return
	log_bytes=$((number * unit))
	# The limits of s6-log's own rotation size.
	[ "$log_bytes" -ge "$least" ] && [ "$log_bytes" -le "$most" ] ||
		refuse TOLVANE_LOG_MAX_SIZE "$size" "is $log_bytes bytes" "$rule"
}

# TOLVANE_LOG_FILES as $log_files; 1 if it is refused.
files_setting() {
	setting TOLVANE_LOG_FILES || return
	whole TOLVANE_LOG_FILES "$value" 9 "$rule" || return
	log_files=$number
	[ "$log_files" -ge "$least" ] || refuse TOLVANE_LOG_FILES "$value" "keeps too few" "$rule" || return
	[ "$log_files" -le "$most" ] || refuse TOLVANE_LOG_FILES "$value" "is too large" "$rule"
}

# TOLVANE_PORT as $port, 2427 when unset; 1 if it is refused. Stricter than
# the server's own reading of its argument, which takes "abc" or "" for 0
# (any free port) and 70000 for 4464. A port below the system's first
# unprivileged one is refused too, unless this process may bind it: the
# server, which this process becomes, could not.
port_setting() {
	setting TOLVANE_PORT || return
	whole TOLVANE_PORT "$value" ${#most} "$rule" || return
	port=$number
	[ "$port" -ge "$least" ] && [ "$port" -le "$most" ] || {
		refuse TOLVANE_PORT "$value" "is out of range" "$rule"
		return
	}
	# (The shell's read takes a sysctl file's first byte alone.)
	first=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || true)
	case $first in '' | *[!0-9]* | ?????*) first=1024 ;; esac
	[ "$port" -lt "$first" ] || return 0
	# CAP_NET_BIND_SERVICE is capability 10.
	effective=$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/$$/status 2>/dev/null || true)
	case $effective in '' | *[!0-9a-fA-F]* | ?????????????????*) effective=0 ;; esac
	[ $((0x$effective >> 10 & 1)) = 1 ] ||
		refuse TOLVANE_PORT "$value" "needs a privilege the service does not have (ports below $first are privileged here, net.ipv4.ip_unprivileged_port_start)" "a whole number from $first to $most"
}

# time_span NAME VALUE RULE: VALUE, a time span in systemd's forms (20s,
# 10min, 1h 30min, 7d; a bare number is seconds), in milliseconds as $span;
# 1 if it is refused. The server reads it alike (src/relay/time_span.cpp).
# Each number is cut to its size before any arithmetic, and the sum kept to
# a century, so that nothing can overflow.
time_span() {
	rest=$2
	span=0
	any=
	blank=$(printf ' \t')
	while :; do
		rest=${rest#"${rest%%[!$blank]*}"}
		[ -n "$rest" ] || break
		digits=${rest%%[!0-9]*}
		if [ -z "$digits" ]; then
			refuse "$1" "$2" "is not a time span" "$3"
			return
		fi
		rest=${rest#"$digits"}
		rest=${rest#"${rest%%[!$blank]*}"}
		unit=${rest%%[!A-Za-z]*}
		rest=${rest#"$unit"}
		case $unit in
		ms | msec) factor=1 ;;
		'' | s | sec | second | seconds) factor=1000 ;;
		m | min | minute | minutes) factor=60000 ;;
		h | hr | hour | hours) factor=3600000 ;;
		d | day | days) factor=86400000 ;;
		w | week | weeks) factor=604800000 ;;
		M | month | months) factor=2629800000 ;;
		y | year | years) factor=31557600000 ;;
		*)
			refuse "$1" "$2" "has a unit that is none of systemd's" "$3"
			return
			;;
		esac
		number=${digits#"${digits%%[!0]*}"}
		number=${number:-0}
		if [ ${#number} -gt 13 ] || [ "$number" -gt $((3155760000000 / factor)) ] ||
			[ $((span + number * factor)) -gt 3155760000000 ]; then
			refuse "$1" "$2" "is too long" "$3"
			return
		fi
		span=$((span + number * factor))
		any=1
	done
	[ -n "$any" ] || refuse "$1" "$2" "is not a time span" "$3"
}

# forget_setting NAME: TOLVANE_FORGET_UNREACHABLE or TOLVANE_FORGET_SILENT,
# unset (nobody is forgotten for it) or a time span from 10s to 3650d, which
# the server reads from its environment; 1 if it is refused.
forget_setting() {
	rule="a time span from 10s to 3650d in systemd's forms, such as 30min, 12h or 7d (leave it out to forget nobody)"
	eval "given=\${$1+x}"
	[ -n "$given" ] || return 0
	eval "value=\${$1}"
	if [ -z "$value" ]; then
		refuse "$1" "" "is empty" "$rule"
	elif time_span "$1" "$value" "$rule"; then
		[ "$span" -ge 10000 ] && [ "$span" -le 315360000000 ] ||
			refuse "$1" "$value" "is out of range" "$rule"
	else
		return 1
	fi
}
forget_unreachable_setting() {
	forget_setting TOLVANE_FORGET_UNREACHABLE
}
forget_silent_setting() {
	forget_setting TOLVANE_FORGET_SILENT
}

# Both, as the reload reads them; 1 if either is refused.
forget_settings() {
	forget_ok=0
	forget_unreachable_setting || forget_ok=1
	forget_silent_setting || forget_ok=1
	return $forget_ok
}

# Warns of each TOLVANE_ name in the environment that the service does not
# read (in any case of letters), with the known name nearest to it where one
# is a slip of two letters away or less.
unknown_settings() {
	env -0 | tr '\n\0' '\001\n' | LC_ALL=C awk -v known="$known_settings" '
		# The optimal string alignment distance: insertions, deletions,
		# substitutions and swaps of two neighbours, one each.
		function distance(a, b,    i, j, la, lb, cost, d) {
			la = length(a); lb = length(b)
			for (i = 0; i <= la; i++) d[i, 0] = i
			for (j = 0; j <= lb; j++) d[0, j] = j
			for (i = 1; i <= la; i++)
				for (j = 1; j <= lb; j++) {
					cost = substr(a, i, 1) != substr(b, j, 1)
					d[i, j] = d[i - 1, j] + 1
					if (d[i, j - 1] + 1 < d[i, j]) d[i, j] = d[i, j - 1] + 1
					if (d[i - 1, j - 1] + cost < d[i, j]) d[i, j] = d[i - 1, j - 1] + cost
					if (i > 1 && j > 1 && substr(a, i, 1) == substr(b, j - 1, 1) && substr(a, i - 1, 1) == substr(b, j, 1) && d[i - 2, j - 2] + 1 < d[i, j])
						d[i, j] = d[i - 2, j - 2] + 1
				}
			return d[la, lb]
		}
		BEGIN { n = split(known, names, " ") }
		{
			name = $0; sub(/=.*/, "", name)
			if (toupper(substr(name, 1, 8)) != "TOLVANE_" || name ~ /[^A-Za-z0-9_]/) next
			for (k = 1; k <= n; k++) if (name == names[k]) next
			best = ""; least = 3
			for (k = 1; k <= n; k++) {
				d = distance(toupper(name), names[k])
				if (d < least) { least = d; best = names[k] }
			}
			print name "\t" best
		}' | while IFS="$(printf '\t')" read -r name nearest; do
		eval "value=\${$name}"
		if [ -n "$nearest" ]; then
			say 4 "$name=$(shown "$value") is not a setting of the service and is ignored; did you mean $nearest?"
		else
			say 4 "$name=$(shown "$value") is not a setting of the service and is ignored; its settings are $known_settings"
		fi
	done
}

# TOLVANE_LOG_TIMESTAMPS (yes, the default, or no) as $log_stamp: s6-log's
# directive that stamps every line, or nothing; 1 if it is refused.
stamp_setting() {
	setting TOLVANE_LOG_TIMESTAMPS || return
	case $value in
	yes) log_stamp=t ;;
	no) log_stamp= ;;
	*) refuse TOLVANE_LOG_TIMESTAMPS "$value" "is neither yes nor no" "$rule" ;;
	esac
}

# TOLVANE_WELCOME (on, or off, the default) as $welcome; 1 if it is refused.
# The server reads it from its environment itself, as strictly.
welcome_setting() {
	rule="on or off"
	setting TOLVANE_WELCOME off "$rule" || return
	case $value in
	on | off) welcome=$value ;;
	*) refuse TOLVANE_WELCOME "$value" "is neither on nor off" "$rule" ;;
	esac
}

# TOLVANE_RATE_LIMIT as $rate_limit: off, on (the default: 20 a second,
# bursts of 40), N/s or N/s,B, N and B whole numbers from 1 to 100000, as
# the server reads it; 1 if it is refused. The service's default is on (the
# unit sets it); a server started by hand without it has no limit.
rate_limit_setting() {
	rule="off, on, N/s or N/s,B (N datagrams a second per source, bursts of B; each from 1 to 100000)"
	setting TOLVANE_RATE_LIMIT on "$rule" || return
	case $value in
	off | on)
		rate_limit=$value
		return 0
		;;
	esac
	limit=$value
	rate=${limit%%/s*}
	case ${limit#"$rate"} in
	/s) set -- "$rate" ;;
	/s,*) set -- "$rate" "${limit#"$rate"/s,}" ;;
	*)
		refuse TOLVANE_RATE_LIMIT "$limit" "is not a rate limit" "$rule"
		return
		;;
	esac
	for count in "$@"; do
		whole TOLVANE_RATE_LIMIT "$count" 6 "$rule" "$limit" || return
		[ "$number" -ge 1 ] && [ "$number" -le 100000 ] || {
			refuse TOLVANE_RATE_LIMIT "$limit" "is out of range" "$rule"
			return
		}
	done
	rate_limit=$limit
}

# dotted TEXT: TEXT read as the server reads an address, strictly (four
# parts of 1 to 3 digits, each at most 255, no leading zero), as a number in
# $dotted_value; 1 if it is none.
dotted() {
	case $1 in '' | *[!0-9.]* | *..* | .* | *.) return 1 ;; esac
	dotted_ifs=$IFS
	IFS=.
	# shellcheck disable=SC2086 # split at the dots, and only digits are left
	set -- $1
	IFS=$dotted_ifs
	[ $# = 4 ] || return 1
	dotted_value=0
	for part in "$@"; do
		case $part in [0-9] | [1-9][0-9] | [1-9][0-9][0-9]) ;; *) return 1 ;; esac
		[ "$part" -le 255 ] || return 1
		dotted_value=$((dotted_value * 256 + part))
	done
}

# TOLVANE_ALLOW, the networks the server takes datagrams from, as $allow:
# its networks one space apart, or "everyone" when it is unset; 1 if it is
# refused. The server reads it by the same rules (src/net/allow_list.cpp).
allow_setting() {
	rule="IPv4 networks as ADDRESS/PREFIX (198.18.0.0/15) or single addresses, separated by spaces, at most 64"
	allow=everyone
	[ -n "${TOLVANE_ALLOW+set}" ] || return 0
	setting TOLVANE_ALLOW everyone "$rule" || return
	list=$value
	allow=
	count=0
	allow_ifs=$IFS
	IFS="$(printf ' \t')"
	set -f
	# shellcheck disable=SC2086 # split at spaces and tabs, nothing globbed
	set -- $list
	set +f
	IFS=$allow_ifs
	for word in "$@"; do
		if [ "$count" = 64 ]; then
			refuse TOLVANE_ALLOW "$list" "has $(shown "$word"), which is one network too many" "$rule"
			return
		fi
		case $word in
		*/*)
			address=${word%%/*}
			prefix=${word#*/}
			;;
		*)
			address=$word
			prefix=32
			;;
		esac
		case $prefix in
		[0-9] | [12][0-9] | 3[0-2]) ;;
		*)
			refuse TOLVANE_ALLOW "$list" "has $(shown "$word"), which has no prefix length from 0 to 32 after its slash" "$rule"
			return
			;;
		esac
		dotted "$address" || {
			refuse TOLVANE_ALLOW "$list" "has $(shown "$word"), which is not an IPv4 network (dotted decimal without leading zeros)" "$rule"
			return
		}
		if [ "$prefix" = 0 ]; then
			host=$dotted_value
		else
			host=$((dotted_value & ((1 << (32 - prefix)) - 1)))
		fi
		[ "$host" = 0 ] || {
			refuse TOLVANE_ALLOW "$list" "has $(shown "$word"), which has bits set in its host part (below the prefix length)" "$rule"
			return
		}
		allow=${allow:+$allow }$word
		count=$((count + 1))
	done
	[ "$count" != 0 ] || refuse TOLVANE_ALLOW "$list" "names no network" "$rule"
}
