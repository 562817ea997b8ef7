#!/bin/sh
# Runs one bounded SIPp client against a SIP stack on loopback.
#
# usage: run.sh TRANSPORT PORT SCENARIO CALLS LOCAL_PORT [CERT KEY]
#   TRANSPORT  u1 (UDP), t1 (TCP) or l1 (TLS)
#   PORT       the stack's port on 127.0.0.1
#   SCENARIO   scenario file
#   CALLS      number of calls to make
#   LOCAL_PORT SIPp's own port
#   CERT KEY   SIPp's certificate and key (TLS only)
# Exits with SIPp's status (0: every call succeeded).
set -eu
tp=$1 port=$2 scenario=$3 calls=$4 lport=$5
shift 5
tls=""
if [ "$tp" = "l1" ]; then
	tls="-tls_cert $1 -tls_key $2"
fi
# shellcheck disable=SC2086
exec timeout 60 sipp 127.0.0.1:"$port" -sf "$scenario" -t "$tp" -i 127.0.0.1 -p "$lport" \
	-m "$calls" -l 1 -r 10 -timeout 30s -timeout_error -recv_timeout 5000 -nostdin -trace_err \
	-error_file /dev/stderr $tls
