#!/bin/sh
# Runs one bounded SIPp client against a SIP stack on loopback.
#
# usage: run.sh TRANSPORT PORT SCENARIO CALLS [OPTION ...]
#   TRANSPORT  u1 (UDP), t1 (TCP) or l1 (TLS)
#   PORT       the stack's port on 127.0.0.1
#   SCENARIO   scenario file
#   CALLS      number of calls to make
#   OPTION     more SIPp options: its own port (-p N), an error file
#              (-trace_err -error_file F), its TLS certificate and key
#              (-tls_cert C -tls_key K)
# Exits with SIPp's status (0: every call succeeded).
set -eu
tp=$1 port=$2 scenario=$3 calls=$4
shift 4
exec timeout 60 sipp 127.0.0.1:"$port" -sf "$scenario" -t "$tp" -i 127.0.0.1 \
	-m "$calls" -l 1 -r 10 -timeout 30s -timeout_error -recv_timeout 5000 -nostdin "$@"
