#!/usr/bin/env bash
# The updater most people would write instead: curl for each call, jq for the JSON. It does the
# same calls and the same selection as zonepoint (type exactly "A", content compared as text, one
# edit per name with the last id, in order of first appearance).
set -euo pipefail

curl_opts=(-sS --fail-with-body --proto "=https" --tlsv1.2 --max-time 60)
if [ -n "${SSL_CERT_FILE:-}" ]; then curl_opts+=(--cacert "$SSL_CERT_FILE"); fi
if [ -n "${HTTPS_PROXY:-}" ]; then curl_opts+=(--proxy "$HTTPS_PROXY"); fi
api="https://api.porkbun.com/api/json/v3/dns"

secret=$(jq -er .secretapikey .env)
key=$(jq -er .apikey .env)
ip=$(curl "${curl_opts[@]}" https://api.ipify.org)
echo "SERVER IP: $ip"
auth=$(jq -nc --arg s "$secret" --arg k "$key" '{apikey: $k, secretapikey: $s}')

jq -r '.domains[]' .env | while IFS= read -r domain; do
  echo "checking $domain"
  records=$(printf '%s' "$auth" | curl "${curl_opts[@]}" -H 'Content-Type: application/json' \
    --data-binary @- "$api/retrieve/$domain")
  stale=$(jq -r --arg ip "$ip" '
    reduce .records[] as $r ({}; if $r.type == "A" and $r.content != $ip then .[$r.name] = $r.id else . end)
    | to_entries[] | "\(.key)\t\(.value)"' <<<"$records")
  if [ -z "$stale" ]; then
    echo "$domain is up to date"
    continue
  fi
  while IFS=$'\t' read -r name id; do
    if [ "$name" = "$domain" ]; then sub=""; else sub="${name%".$domain"}"; fi
    body=$(jq -nc --arg s "$secret" --arg k "$key" --arg ip "$ip" --arg n "$sub" \
      '{apikey: $k, content: $ip, name: $n, secretapikey: $s, ttl: "600", type: "A"}')
    echo "$api/edit/$domain/$id"
    printf '%s' "$body" | curl "${curl_opts[@]}" -H 'Content-Type: application/json' \
      --data-binary @- "$api/edit/$domain/$id"
    echo
    echo "UPDATED $name"
  done <<<"$stale"
done
