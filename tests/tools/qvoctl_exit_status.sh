#!/bin/sh
# qvoctl's exit status: 0 only when the driver carried the request out,
# 1 when it refused it or the request failed, 2 for a bad command line.
qvoctl="$1"
fail=0
expect() {
    want="$1"
    shift
    "$qvoctl" "$@" >/dev/null 2>&1
    got=$?
    if [ "$got" -ne "$want" ]; then
        echo "qvoctl $*: exit $got, expected $want"
        fail=1
    fi
}
expect 0 help
expect 0 mac-address
expect 1 recovery-test 9
expect 1 raw 0x12345678 4
expect 1 raw 0xFFFCF105 1
expect 2 no-such-request
expect 2 read-reg 0x100000000
exit $fail
