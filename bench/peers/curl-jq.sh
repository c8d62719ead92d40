#!/usr/bin/env bash
# The updater most people would write instead: curl for each call, jq for the JSON. It does the
# same calls and the same selection as zonepoint (type exactly "A", content compared as text, one
# edit per name with the last id, in order of first appearance).
#
# With arguments "A AAAA" it keeps AAAA records too, as zonepoint does for entries given as
# objects with those "types": it also asks the IPv6 address service, keys its edits by type and
# name, and sends back each record's own prio and notes (the zones it is run on hold no tabs).
set -euo pipefail

curl_opts=(-sS --fail-with-body --proto "=https" --tlsv1.2 --max-time 60)
if [ -n "${SSL_CERT_FILE:-}" ]; then curl_opts+=(--cacert "$SSL_CERT_FILE"); fi
if [ -n "${HTTPS_PROXY:-}" ]; then curl_opts+=(--proxy "$HTTPS_PROXY"); fi
api="https://api.porkbun.com/api/json/v3/dns"
dual=false
if [ "$*" = "A AAAA" ]; then dual=true; fi

secret=$(jq -er .secretapikey .env)
key=$(jq -er .apikey .env)
ip=$(curl "${curl_opts[@]}" https://api.ipify.org)
echo "SERVER IP: $ip"
ip6=""
if $dual; then
  ip6=$(curl "${curl_opts[@]}" https://api6.ipify.org)
  echo "SERVER IPv6: $ip6"
fi
auth=$(jq -nc --arg s "$secret" --arg k "$key" '{apikey: $k, secretapikey: $s}')

jq -r '.domains[] | .domain? // .' .env | while IFS= read -r domain; do
  echo "checking $domain"
  records=$(printf '%s' "$auth" | curl "${curl_opts[@]}" -H 'Content-Type: application/json' \
    --data-binary @- "$api/retrieve/$domain")
  if $dual; then
    stale=$(jq -r --arg ip "$ip" --arg ip6 "$ip6" '
      reduce .records[] as $r ({};
        if ($r.type == "A" and $r.content != $ip) or ($r.type == "AAAA" and $r.content != $ip6)
        then .[$r.type + " " + $r.name] = $r else . end)
      | to_entries[] | .value | "\(.name)\t\(.id)\t\(.type)\t\(.prio)\t\(.notes)"' <<<"$records")
  else
    stale=$(jq -r --arg ip "$ip" '
      reduce .records[] as $r ({}; if $r.type == "A" and $r.content != $ip then .[$r.name] = $r.id else . end)
      | to_entries[] | "\(.key)\t\(.value)"' <<<"$records")
  fi
  if [ -z "$stale" ]; then
    echo "$domain is up to date"
    continue
  fi
  while IFS=$'\t' read -r name id type prio notes; do
    if [ "$name" = "$domain" ]; then sub=""; else sub="${name%".$domain"}"; fi
    if $dual; then
      if [ "$type" = AAAA ]; then address="$ip6"; else address="$ip"; fi
      body=$(jq -nc --arg s "$secret" --arg k "$key" --arg ip "$address" --arg n "$sub" --arg t "$type" \
        --arg p "$prio" --arg o "$notes" \
        '{apikey: $k, content: $ip, name: $n, notes: $o, prio: $p, secretapikey: $s, ttl: "600", type: $t}')
    else
      body=$(jq -nc --arg s "$secret" --arg k "$key" --arg ip "$ip" --arg n "$sub" \
        '{apikey: $k, content: $ip, name: $n, secretapikey: $s, ttl: "600", type: "A"}')
    fi
    echo "$api/edit/$domain/$id"
    printf '%s' "$body" | curl "${curl_opts[@]}" -H 'Content-Type: application/json' \
      --data-binary @- "$api/edit/$domain/$id"
    echo
    echo "UPDATED $name"
  done <<<"$stale"
done
