# The service's settings from /etc/default/tolvane-server and the units, read
# alike wherever they are used (sourced by log-writer, check-settings and
# reload). Numbers are decimal, with or without leading zeros: 010K is 10 KiB.
# An empty value is refused like any other the service cannot use: a setting
# left out has its default. Each value that breaks a rule is named in one
# line on standard error (the setting, its value shown byte-safe, the rule),
# and every other setting is still checked, so that one pass names each
# problem; $settings_refused counts them, and $settings_problems holds
# them, a line each.

# Every name the service reads. A new setting adds its name here, and its
# check to port_setting or log_settings, or a function of its own that
# check-settings calls.
known_settings="TOLVANE_PORT TOLVANE_LOG_MAX_SIZE TOLVANE_LOG_FILES TOLVANE_LOG_TIMESTAMPS TOLVANE_WELCOME TOLVANE_FORGET_UNREACHABLE TOLVANE_FORGET_SILENT"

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

# setting NAME DEFAULT RULE: NAME's value in $value, DEFAULT when NAME is
# unset; an empty one is refused.
setting() {
	eval "value=\${$1-\$2}"
	[ -n "$value" ] || refuse "$1" "" "is empty (leave it out for the default, $2)" "$3"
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
# $log_files, TOLVANE_LOG_TIMESTAMPS as $log_stamp; 1 if any is refused.
log_settings() {
	log_ok=0
	rule="bytes, or a number with K, M or G (times 1024, 1024^2, 1024^3), from 4096 to 268435455 (256M less one byte)"
	if setting TOLVANE_LOG_MAX_SIZE 100M "$rule"; then
		size=$value
		digits=${size%[KkMmGg]}
		case ${size#"$digits"} in
		'') unit=1 ;;
		K | k) unit=1024 ;;
		M | m) unit=1048576 ;;
		G | g) unit=1073741824 ;;
		esac
		case $digits in
		'' | *[!0-9]*) refuse TOLVANE_LOG_MAX_SIZE "$size" "is not a number of bytes" "$rule" || log_ok=1 ;;
		*)
			if whole TOLVANE_LOG_MAX_SIZE "$digits" 9 "$rule" "$size"; then
				log_bytes=$((number * unit))
				# The limits of s6-log's own rotation size.
				[ "$log_bytes" -ge 4096 ] && [ "$log_bytes" -le 268435455 ] ||
					refuse TOLVANE_LOG_MAX_SIZE "$size" "is $log_bytes bytes" "$rule" || log_ok=1
			else
				log_ok=1
			fi
			;;
		esac
	else
		log_ok=1
	fi

	rule="from 2 to 9999: the current file and at least one before it"
	if setting TOLVANE_LOG_FILES 8 "$rule" && whole TOLVANE_LOG_FILES "$value" 4 "$rule"; then
		log_files=$number
		[ "$log_files" -ge 2 ] || refuse TOLVANE_LOG_FILES "$value" "keeps too few" "$rule" || log_ok=1
	else
		log_ok=1
	fi
	stamp_setting || log_ok=1
	return $log_ok
}

# TOLVANE_PORT as $port, 2427 when unset; 1 if it is refused. Stricter than
# the server's own reading of its argument, which takes "abc" or "" for 0
# (any free port) and 70000 for 4464. A port below the system's first
# unprivileged one is refused too, unless this process may bind it: the
# server, which this process becomes, could not.
port_setting() {
	rule="a whole number from 1 to 65535"
	setting TOLVANE_PORT 2427 "$rule" || return
	whole TOLVANE_PORT "$value" 5 "$rule" || return
	port=$number
	[ "$port" -ge 1 ] && [ "$port" -le 65535 ] || {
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
		refuse TOLVANE_PORT "$value" "needs a privilege the service does not have (ports below $first are privileged here, net.ipv4.ip_unprivileged_port_start)" "a whole number from $first to 65535"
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

# TOLVANE_FORGET_UNREACHABLE and TOLVANE_FORGET_SILENT: each unset (nobody
# is forgotten for it) or a time span from 10s to 3650d, which the server
# reads from its environment; 1 if either is refused.
forget_settings() {
	forget_ok=0
	rule="a time span from 10s to 3650d in systemd's forms, such as 30min, 12h or 7d (leave it out to forget nobody)"
	for name in TOLVANE_FORGET_UNREACHABLE TOLVANE_FORGET_SILENT; do
		eval "given=\${$name+x}"
		[ -n "$given" ] || continue
		eval "value=\${$name}"
		if [ -z "$value" ]; then
			refuse "$name" "" "is empty" "$rule" || forget_ok=1
		elif time_span "$name" "$value" "$rule"; then
			[ "$span" -ge 10000 ] && [ "$span" -le 315360000000 ] ||
				refuse "$name" "$value" "is out of range" "$rule" || forget_ok=1
		else
			forget_ok=1
		fi
	done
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
	rule="yes or no"
	setting TOLVANE_LOG_TIMESTAMPS yes "$rule" || return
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
