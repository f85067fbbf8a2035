# Settings shared by devpbx/start and devpbx/stop; sourced, not run.
# Every value can be overridden from the environment, so that tests can run
# several PBXs at once (other ports, or the same ports in another network
# namespace with another runtime folder).
pbx_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
pbx_host=${CORVANE_PBX_HOST:-127.0.0.1}
pbx_ws_port=${CORVANE_PBX_WS_PORT:-8080}
pbx_wss_port=${CORVANE_PBX_WSS_PORT:-8443}
pbx_login_port=${CORVANE_PBX_LOGIN_PORT:-8088}
# Plain SIP phones (desk phones, softphones) register over UDP here.
pbx_sip_port=${CORVANE_PBX_SIP_PORT:-5060}
# rtpengine, the media gateway: Kamailio drives it over the ng protocol on
# loopback, and it relays the calls' media on ports of its own range on the
# media address (an IP address, since rtpengine binds it).
pbx_ng_port=${CORVANE_PBX_NG_PORT:-2230}
# Phones reach the gateway over ICE, and neither browsers nor the shell use a
# loopback address for that while the machine has another one. So the media
# address is the PBX's own, unless that is loopback: then it is the machine's
# first global IPv4 address (in the tests' namespace, 10.66.0.1).
pbx_default_media_host() {
  local address
  case $pbx_host in
    127.* | ::1 | localhost) ;;
    *) echo "$pbx_host"; return ;;
  esac
  address=$(ip -4 -o addr show scope global 2>/dev/null | awk '{ split($4, a, "/"); print a[1]; exit }')
  echo "${address:-127.0.0.1}"
}
pbx_media_host=${CORVANE_PBX_MEDIA_HOST:-$(pbx_default_media_host)}
pbx_rtp_ports=${CORVANE_PBX_RTP_PORTS:-30000-30999}
pbx_domain=${CORVANE_PBX_DOMAIN:-pbx.corvane.test}
pbx_users=${CORVANE_PBX_USERS:-$pbx_dir/users}
pbx_run=${CORVANE_PBX_RUN:-/tmp/corvane-pbx-$(id -u)}

# URLs name IPv6 hosts in brackets.
if [[ $pbx_host == *:* ]]; then pbx_url_host="[$pbx_host]"; else pbx_url_host=$pbx_host; fi
pbx_login_url="http://$pbx_url_host:$pbx_login_port"
pbx_ws_url="ws://$pbx_url_host:$pbx_ws_port"
pbx_wss_url="wss://$pbx_url_host:$pbx_wss_port"

# True while pid runs. A process that ended but was not yet reaped by its
# new parent (these run detached) still answers kill -0, so zombies count as
# ended.
pbx_alive() {
  kill -0 "$1" 2>/dev/null || return 1
  ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Prints the pid recorded for a component when that process is still alive
# and is still the program we started (a stale pid may have been reused).
pbx_running_pid() {
  local name=$1 program=$2 pid
  [ -f "$pbx_run/$name.pid" ] || return 1
  pid=$(<"$pbx_run/$name.pid")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  pbx_alive "$pid" || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$program" || return 1
  echo "$pid"
}

pbx_check_port() {
  local name=$1 value=$2
  if ! [[ $value =~ ^[0-9]+$ ]] || ((value < 1 || value > 65535)); then
    echo "devpbx: $name must be a port number from 1 to 65535, not \"$value\"" >&2
    exit 2
  fi
}
pbx_check_port CORVANE_PBX_WS_PORT "$pbx_ws_port"
pbx_check_port CORVANE_PBX_WSS_PORT "$pbx_wss_port"
pbx_check_port CORVANE_PBX_LOGIN_PORT "$pbx_login_port"
pbx_check_port CORVANE_PBX_SIP_PORT "$pbx_sip_port"
pbx_check_port CORVANE_PBX_NG_PORT "$pbx_ng_port"
if ! [[ $pbx_rtp_ports =~ ^([0-9]+)-([0-9]+)$ ]] || ((BASH_REMATCH[1] < 1024 || BASH_REMATCH[2] > 65535 ||
  BASH_REMATCH[2] - BASH_REMATCH[1] < 3)); then
  echo "devpbx: CORVANE_PBX_RTP_PORTS must be a range LOW-HIGH of at least 4 ports within 1024-65535, not \"$pbx_rtp_ports\"" >&2
  exit 2
fi
pbx_rtp_min=${BASH_REMATCH[1]}
pbx_rtp_max=${BASH_REMATCH[2]}
if ! [[ $pbx_media_host =~ ^[0-9]+(\.[0-9]+){3}$ || $pbx_media_host == *:* ]]; then
  echo "devpbx: the media address \"$pbx_media_host\" is not an IP address; set CORVANE_PBX_MEDIA_HOST to one" >&2
  exit 2
fi
if ! [[ $pbx_host =~ ^[0-9A-Za-z.:-]+$ ]]; then
  echo "devpbx: CORVANE_PBX_HOST \"$pbx_host\" is not an address or host name" >&2
  exit 2
fi
if ! [[ $pbx_domain =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]]; then
  echo "devpbx: CORVANE_PBX_DOMAIN \"$pbx_domain\" is not a host name" >&2
  exit 2
fi

pbx_components() {
  case "${1:-all}" in
    all) echo "rtpengine kamailio login-server" ;;
    rtpengine) echo rtpengine ;;
    kamailio) echo kamailio ;;
    login|login-server) echo login-server ;;
    *) echo "devpbx: unknown part \"$1\" (rtpengine, kamailio, login or all)" >&2; exit 2 ;;
  esac
}
