#!/usr/bin/env bash
# Every public header stands on its own: for each header under INCLUDE_DIR and each pass, one
# translation unit that includes the header twice (the second time must be a no-op) and nothing
# else is compiled, all of them in parallel. Every header also opens with an include guard of
# its own name, used by no other header.
#
# usage: header_check.sh INCLUDE_DIR WORK_DIR PASS...
#   PASS is NAME:LANG:COMMAND, LANG c or c++, COMMAND the compiler and its flags (split at
#   blanks); the unit is compiled with COMMAND -x LANG -I INCLUDE_DIR -c UNIT. NAME:skip:WHY
#   only reports that the pass was left out and why.
# ORU_HEADER_CHECK_JOBS sets how many compilers run at once (default: the processor count).
# Prints every failing header with the first error lines of its compiler; exits 1 when any
# header fails, 2 on a usage error.
set -u

if [ "${1-}" = "--one" ]; then
	# One unit: --one WORK_DIR PASS HEADER_ID
	work=$2 pass=$3 id=$4
	read -r lang <"$work/$pass/lang"
	read -r cmd <"$work/$pass/command"
	read -r include <"$work/include"
	ext=c
	[ "$lang" = c ] || ext=cpp
	# shellcheck disable=SC2086 # the command is split at blanks on purpose
	$cmd -x "$lang" -I"$include" -c "$work/$pass/$id.$ext" -o /dev/null >"$work/$pass/$id.log" 2>&1 ||
		: >"$work/$pass/$id.fail"
	exit 0
fi

if [ $# -lt 3 ]; then
	echo "usage: $0 INCLUDE_DIR WORK_DIR NAME:LANG:COMMAND..." >&2
	exit 2
fi
include=$(cd "$1" && pwd) || exit 2
work=$2
shift 2

jobs=${ORU_HEADER_CHECK_JOBS:-$(nproc 2>/dev/null || echo 2)}
rm -rf "$work"
mkdir -p "$work" || exit 2
work=$(cd "$work" && pwd)
printf '%s\n' "$include" >"$work/include"

mapfile -t headers < <(cd "$include" && find . -name '*.h' -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ ${#headers[@]} -eq 0 ]; then
	echo "no headers under $include" >&2
	exit 1
fi

# A unit's name: the header's path with every character outside [A-Za-z0-9] turned into '_'.
unit_id() {
	printf '%s' "$1" | tr -c 'A-Za-z0-9' '_'
}

failures=0
declare -A failed_headers=()

# Include guards: the first two directives are #ifndef G and #define G, the last one #endif,
# and no two headers share G.
declare -A guard_owner=()
for h in "${headers[@]}"; do
	guard=$(awk '
		/^[ \t]*#/ {
			line = $0
			sub(/^[ \t]*#[ \t]*/, "", line)
			n++
			if (n == 1) { if (split(line, w, /[ \t]+/) == 2 && w[1] == "ifndef") g = w[2]; else bad = 1 }
			if (n == 2) { if (!(split(line, w, /[ \t]+/) == 2 && w[1] == "define" && w[2] == g)) bad = 1 }
			last = line
		}
		END {
			if (n < 3 || bad || last !~ /^endif([ \t]|$)/) print "-"; else print g
		}' "$include/$h")
	if [ "$guard" = "-" ]; then
		echo "FAIL guard     $h"
		echo "    does not open with #ifndef GUARD / #define GUARD and close with #endif"
		failures=$((failures + 1))
		failed_headers[$h]=1
	elif [ -n "${guard_owner[$guard]-}" ]; then
		echo "FAIL guard     $h"
		echo "    its guard $guard is also the guard of ${guard_owner[$guard]}"
		failures=$((failures + 1))
		failed_headers[$h]=1
	else
		guard_owner[$guard]=$h
	fi
done

passes=()
for spec in "$@"; do
	name=${spec%%:*}
	rest=${spec#*:}
	lang=${rest%%:*}
	cmd=${rest#*:}
	if [ "$name" = "$spec" ] || [ "$lang" = "$rest" ] || [ -z "$name" ] || [ -z "$cmd" ]; then
		echo "bad pass '$spec': want NAME:LANG:COMMAND" >&2
		exit 2
	fi
	case $lang in
	skip)
		echo "note: pass $name left out: $cmd"
		continue
		;;
	c | c++) ;;
	*)
		echo "bad pass '$spec': LANG is c, c++ or skip" >&2
		exit 2
		;;
	esac
	mkdir -p "$work/$name" || exit 2
	printf '%s\n' "$lang" >"$work/$name/lang"
	printf '%s\n' "$cmd" >"$work/$name/command"
	ext=c
	[ "$lang" = c ] || ext=cpp
	for h in "${headers[@]}"; do
		# A header of nothing but macros leaves the unit empty, which ISO C rejects: the unit
		# declares something of its own after the includes.
		printf '#include <%s>\n#include <%s>\ntypedef int oru_header_check_unit;\n' "$h" "$h" \
			>"$work/$name/$(unit_id "$h").$ext"
	done
	passes+=("$name")
done

if [ ${#passes[@]} -gt 0 ]; then
	for name in "${passes[@]}"; do
		for h in "${headers[@]}"; do
			printf '%s %s\n' "$name" "$(unit_id "$h")"
		done
	done | xargs -P "$jobs" -n 2 bash "$0" --one "$work"
fi

for name in "${passes[@]}"; do
	for h in "${headers[@]}"; do
		id=$(unit_id "$h")
		[ -e "$work/$name/$id.fail" ] || continue
		printf 'FAIL %-9s %s\n' "$name" "$h"
		log=$work/$name/$id.log
		if grep -q 'error:' "$log"; then
			grep -m 3 'error:' "$log"
		else
			head -n 5 "$log"
		fi | sed "s|$include/||; s|^|    |"
		failures=$((failures + 1))
		failed_headers[$h]=1
	done
done

summary="${#headers[@]} headers; passes: guard ${passes[*]}"
if [ $failures -eq 0 ]; then
	echo "ok: $summary; every header passed every pass"
	exit 0
fi
echo "FAILED: $summary; $failures failures in ${#failed_headers[@]} headers:" \
	"$(printf '%s\n' "${!failed_headers[@]}" | LC_ALL=C sort | tr '\n' ' ')"
echo "every other header ($((${#headers[@]} - ${#failed_headers[@]}))) passed every pass"
exit 1
