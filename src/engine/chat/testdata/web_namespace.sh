#!/bin/sh
# Runs inside a network and mount namespace of its own (unshare -n -m, as root): public-looking
# and private addresses on the namespace's loopback device, HTTPS servers on them with a test CA
# that only this namespace trusts, a scripted DNS responder, and tinyproxy named in the proxy
# variables; then the given command (the test binary's namespace half, or a benchmark), with
# OSTREL_WEB_NAMESPACE_DIR naming the folder of the servers' logs.
# Usage: web_namespace.sh WORKDIR COMMAND [ARGS...]
set -eu
work=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
cd "$work"

ip link set lo up
# 93.184.216.35 has no server: a dial there is refused.
for a in 93.184.216.34 93.184.216.35 10.0.0.5 172.16.0.1 192.168.1.1 169.254.169.254; do
  ip addr add "$a/32" dev lo
done
for a in fd00::1 64:ff9b::7f00:1 2002:7f00:1::1; do
  ip -6 addr add "$a/128" dev lo nodad
done

# A CA of this run, and one certificate good for every name and address asked for, so that a
# connection the guard let through would succeed.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 \
  -subj /CN=ostrel-test-ca >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=public.test \
  >/dev/null 2>&1
san="DNS:public.test,DNS:rebind.test,DNS:private.test,DNS:mixed.test,DNS:dead.test,DNS:localhost"
for a in 93.184.216.34 10.0.0.5 172.16.0.1 192.168.1.1 169.254.169.254 127.0.0.1 ::1 fd00::1 \
  64:ff9b::7f00:1 2002:7f00:1::1; do
  san="$san,IP:$a"
done
printf 'subjectAltName=%s\n' "$san" >ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 \
  -extfile ext >/dev/null 2>&1
# The client reads its roots from the system bundle: here, only the test CA.
mount --bind ca.pem /etc/ssl/certs/ca-certificates.crt

# The public site answers whole responses from files.
mkdir -p public trap
answer() {
  file=$1
  shift
  printf "$@" >"public/$file"
}
answer robots.txt 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nUser-agent: *\nAllow: /\n'
answer page 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nThe public page.\n'
answer to-private 'HTTP/1.0 302 Found\r\nLocation: https://10.0.0.5/page\r\n\r\n'
answer to-private-name 'HTTP/1.0 302 Found\r\nLocation: https://private.test/page\r\n\r\n'
answer to-http 'HTTP/1.0 302 Found\r\nLocation: http://public.test/page\r\n\r\n'
answer to-port 'HTTP/1.0 302 Found\r\nLocation: https://public.test:8443/page\r\n\r\n'
answer to-userinfo 'HTTP/1.0 302 Found\r\nLocation: https://user@public.test/page\r\n\r\n'
answer r1 'HTTP/1.0 302 Found\r\nLocation: /r2\r\n\r\n'
answer r2 'HTTP/1.0 302 Found\r\nLocation: /r3\r\n\r\n'
answer r3 'HTTP/1.0 302 Found\r\nLocation: /r4\r\n\r\n'
answer r4 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nToo far.\n'
# A 5 MiB page, for the benchmark of the guarded client.
{
  printf 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5242880\r\n\r\n'
  head -c 5242880 /dev/zero | tr '\0' 'a'
} >public/big
printf 'User-agent: *\nAllow: /\n' >trap/robots.txt
printf 'A page nobody may read.\n' >trap/page

pids=""
serve() {
  dir=$1 addr=$2 log=$3 mode=$4
  (cd "$dir" && exec openssl s_server "$mode" -accept "$addr" -cert ../srv.pem -key ../srv.key \
    >"../$log" 2>&1) &
  pids="$pids $!"
}
# Only our own children are stopped: a PID that ended early may belong to another process now.
cleanup() {
  for p in $pids; do
    if [ "$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ')" = "$$" ]; then kill "$p" 2>/dev/null || true; fi
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT
serve public 93.184.216.34:443 public.log -HTTP
for a in 10.0.0.5 172.16.0.1 192.168.1.1 169.254.169.254 127.0.0.1; do
  serve trap "$a:443" "trap-$a.log" -WWW
done
for a in ::1 fd00::1 64:ff9b::7f00:1 2002:7f00:1::1; do
  serve trap "[$a]:443" "trap-$a.log" -WWW
done

cat >dns.json <<'JSON'
{"public.test": {"A": [["93.184.216.34"]], "AAAA": [[]]},
 "private.test": {"A": [["10.0.0.5", "192.168.1.1"]], "AAAA": [["fd00::1"]]},
 "rebind.test": {"A": [["93.184.216.34"], ["127.0.0.1"]], "AAAA": [[]]},
 "mixed.test": {"A": [["10.0.0.5", "93.184.216.34"]], "AAAA": [[]]},
 "dead.test": {"A": [["93.184.216.35", "93.184.216.34"]], "AAAA": [[]]}}
JSON
/usr/bin/python3 "$here/dns_responder.py" dns.json dns.log 53 &
pids="$pids $!"
printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:2\n' >resolv.conf
mount --bind resolv.conf /etc/resolv.conf

cat >tinyproxy.conf <<CONF
Port 8888
Listen 127.0.0.1
Timeout 30
LogFile "$work/tinyproxy.log"
LogLevel Info
MaxClients 10
CONF
: >tinyproxy.log
tinyproxy -d -c tinyproxy.conf >/dev/null 2>&1 &
pids="$pids $!"

# Every server, the responder and the proxy are up before the test starts.
ready() {
  i=0
  while [ $i -lt 100 ]; do
    if eval "$1"; then return 0; fi
    i=$((i + 1))
    sleep 0.1
  done
  echo "not ready: $1" >&2
  return 1
}
for log in public.log trap-*.log; do ready "grep -q ACCEPT $log"; done
ready "grep -q ready dns.log"
ready "ss -ltn | grep -q 127.0.0.1:8888"

HTTPS_PROXY=http://127.0.0.1:8888 https_proxy=http://127.0.0.1:8888 \
  OSTREL_WEB_NAMESPACE_DIR="$work" "$@"
