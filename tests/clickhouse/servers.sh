# Two ClickHouse servers on loopback ports, in a temporary folder, with a
# two-shard cluster `svt_two` over both. Sourced by the cluster test; also
# usable by hand:  source tests/clickhouse/servers.sh; ch_start; ...; ch_stop
#
# ch_start         starts both, waits (bounded) until each answers on HTTP
# ch_stop          stops both by their process ids (TERM, then KILL)
# ch_start_scratch makes CH_DIR, starts both, and on the caller's exit stops
#                  them and removes CH_DIR (for scripts that own no trap)
# ch_http N        HTTP URL of server N (1 or 2)
# ch_query N SQL   runs SQL on server N, TabSeparated on stdout
# ch_multi N       runs the statements on stdin on server N
# Needs CH_DIR (a temporary folder) set before ch_start.

ch_free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

ch_write_config() {  # N
  local n=$1 dir="$CH_DIR/server$1"
  mkdir -p "$dir/data" "$dir/tmp" "$dir/user_files" "$dir/format_schemas"
  cat >"$dir/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger>
    <level>warning</level>
    <log>$dir/server.log</log>
    <errorlog>$dir/server.err.log</errorlog>
    <size>10M</size>
    <count>1</count>
  </logger>
  <listen_host>127.0.0.1</listen_host>
  <http_port>${CH_HTTP[$n]}</http_port>
  <tcp_port>${CH_TCP[$n]}</tcp_port>
  <path>$dir/data/</path>
  <tmp_path>$dir/tmp/</tmp_path>
  <user_files_path>$dir/user_files/</user_files_path>
  <format_schema_path>$dir/format_schemas/</format_schema_path>
  <users_config>$CH_DIR/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>67108864</mark_cache_size>
  <uncompressed_cache_size>67108864</uncompressed_cache_size>
  <max_concurrent_queries>50</max_concurrent_queries>
  <remote_servers>
    <svt_two>
      <shard><replica><host>127.0.0.1</host><port>${CH_TCP[1]}</port></replica></shard>
      <shard><replica><host>127.0.0.1</host><port>${CH_TCP[2]}</port></replica></shard>
    </svt_two>
  </remote_servers>
</yandex>
XML
}

ch_start_scratch() {
  CH_DIR=$(mktemp -d)
  export CH_DIR
  trap 'ch_stop; rm -rf "$CH_DIR"' EXIT
  ch_start
}

ch_start() {
  CH_BIN=${CH_BIN:-$(command -v clickhouse-server)}
  CH_HTTP=() CH_TCP=() CH_PID=()
  for n in 1 2; do
    CH_HTTP[$n]=$(ch_free_port) || return 1
    CH_TCP[$n]=$(ch_free_port) || return 1
  done
  cat >"$CH_DIR/users.xml" <<'XML'
<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>2000000000</max_memory_usage></default></profiles>
  <users>
    <default>
      <password></password>
      <networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
    </default>
    <loader>
      <password>p/w@:x!%</password>
      <networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
    </loader>
  </users>
  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors>
    <result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time>
  </interval></default></quotas>
</yandex>
XML
  for n in 1 2; do
    ch_write_config "$n"
    "$CH_BIN" --config-file="$CH_DIR/server$n/config.xml" >"$CH_DIR/server$n/stdout.log" 2>&1 &
    CH_PID[$n]=$!
  done
  local deadline=$((SECONDS + 60))
  for n in 1 2; do
    until [ "$(curl -s --max-time 2 "$(ch_http "$n")ping" 2>/dev/null)" = "Ok." ]; do
      if ! kill -0 "${CH_PID[$n]}" 2>/dev/null; then
        echo "server $n exited during start-up:" >&2
        tail -n 20 "$CH_DIR/server$n/stdout.log" "$CH_DIR/server$n/server.err.log" >&2 2>/dev/null
        return 1
      fi
      if [ $SECONDS -ge $deadline ]; then
        echo "server $n did not answer within 60 s" >&2
        return 1
      fi
      sleep 0.2
    done
  done
}

ch_stop() {
  local n pid
  for n in 1 2; do
    pid=${CH_PID[$n]:-}
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  done
  for n in 1 2; do
    pid=${CH_PID[$n]:-}
    [ -z "$pid" ] && continue
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    CH_PID[$n]=
  done
}

ch_http() { echo "http://127.0.0.1:${CH_HTTP[$1]}/"; }

ch_query() {  # N SQL
  clickhouse-client --host 127.0.0.1 --port "${CH_TCP[$1]}" --format TabSeparated --query "$2"
}

ch_multi() {  # N < statements
  clickhouse-client --host 127.0.0.1 --port "${CH_TCP[$1]}" --multiquery
}

ch_kill() {  # N: the server dies at once, as in a crash
  kill -KILL "${CH_PID[$1]}" 2>/dev/null
  wait "${CH_PID[$1]}" 2>/dev/null || true
  CH_PID[$1]=
}

ch_restart() {  # N: starts a killed server again on its ports and data
  local n=$1 deadline=$((SECONDS + 60))
  "$CH_BIN" --config-file="$CH_DIR/server$n/config.xml" >>"$CH_DIR/server$n/stdout.log" 2>&1 &
  CH_PID[$n]=$!
  until [ "$(curl -s --max-time 2 "$(ch_http "$n")ping" 2>/dev/null)" = "Ok." ]; do
    kill -0 "${CH_PID[$n]}" 2>/dev/null || { echo "server $n did not start again" >&2; return 1; }
    [ $SECONDS -lt $deadline ] || { echo "server $n did not answer within 60 s" >&2; return 1; }
    sleep 0.2
  done
}
