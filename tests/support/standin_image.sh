# Sourced by the engines' start scripts: writes the root of the stand-in
# model-server image, which each engine imports under its own name.
# shellcheck shell=bash

# The stand-in for the vLLM image: takes --model, --served-model-name and
# any other options, logs a few lines, and answers GET /v1/models on port
# 8000 with the served name. TERM ends it at once, so "docker stop" is quick.
# Tests play a slow or failing model load through the extra arguments:
#   --standin-load-seconds N   nothing listens on port 8000 for N seconds,
#                              as while a real server loads its weights
#   --standin-fail-line TEXT   after the load time, log TEXT and exit
#   --standin-exit-code N      the exit code of that failure (default 1)
#   --standin-fail-log FILE    after the load time, log FILE's text and exit
#                              (a whole failure log, kept in the model folder)
write_image_root() {
  local root=$1
  mkdir -p "$root/bin" "$root/tmp" "$root/model"
  cp "$(command -v busybox)" "$root/bin/busybox"
  for applet in sh nc cat echo printf sleep wget head ls date; do
    ln -sf busybox "$root/bin/$applet"
  done
  cat >"$root/serve" <<'EOF'
#!/bin/sh
model= served=
load_seconds=0 fail_line= fail_log= exit_code=1
while [ $# -gt 0 ]; do
  case "$1" in
    --model) shift; model=${1-} ;;
    --model=*) model=${1#*=} ;;
    --served-model-name) shift; served=${1-} ;;
    --served-model-name=*) served=${1#*=} ;;
    # Chat completions: --chat-delay S before the first chunk; --chat-mode
    # error (HTTP 400 with a JSON error), plain (HTTP 500 with text), broken
    # (the stream stops before [DONE]) or deaf (nothing listens); --list-as N
    # lists N instead of the served name.
    --chat-delay) shift; export CHAT_DELAY=${1-0} ;;
    --chat-mode) shift; export CHAT_MODE=${1-} ;;
    --list-as) shift; list_as=${1-} ;;
    --standin-load-seconds) shift; load_seconds=${1-0} ;;
    --standin-fail-line) shift; fail_line=${1-} ;;
    --standin-exit-code) shift; exit_code=${1-1} ;;
    --standin-fail-log) shift; fail_log=${1-} ;;
    *) echo "ignoring option: $1" ;;
  esac
  [ $# -gt 0 ] && shift
done
[ -n "$served" ] || served=${model:-model}
echo "loading model from ${model:-(none)}"
echo "serving $served on port 8000"
export SERVED_MODEL_NAME="$served"
[ -z "${list_as-}" ] || export SERVED_MODEL_NAME="$list_as"
trap 'echo "shutting down"; exit 0' TERM INT
if [ "$load_seconds" != 0 ]; then
  echo "loading weights for $load_seconds s"
  # In the background, so TERM is not held up until the sleep ends.
  sleep "$load_seconds" &
  wait $!
fi
if [ -n "$fail_line" ]; then
  echo "$fail_line"
  exit "$exit_code"
fi
if [ -n "$fail_log" ]; then
  cat "$fail_log"
  exit "$exit_code"
fi
if [ "${CHAT_MODE-}" = deaf ]; then sleep 2147483647 & wait; exit 0; fi
nc -ll -p 8000 -e /answer &
wait
EOF
  cat >"$root/answer" <<'EOF'
#!/bin/sh
read -r method path version
cr=$(printf '\r')
length=0 auth=
while read -r header && [ "$header" != "$cr" ] && [ -n "$header" ]; do
  case "$header" in
    [Cc]ontent-[Ll]ength:*) length=${header#*:}; length=${length%"$cr"}; length=${length# } ;;
    [Aa]uthorization:*) auth=${header#*:}; auth=${auth%"$cr"}; auth=${auth# } ;;
  esac
done
# As vLLM does with VLLM_API_KEY: every /v1 route wants the key as a bearer.
# A case pattern, not test(1), so the key is on no command line here either.
if [ -n "${VLLM_API_KEY-}" ]; then
  case "$path" in
    /v1/*)
      case "$auth" in
        "Bearer $VLLM_API_KEY") ;;
        *)
          body='{"error":"Unauthorized"}'
          printf 'HTTP/1.0 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s' "${#body}" "$body"
          exit 0 ;;
      esac ;;
  esac
fi
case "$path" in
  /v1/chat/completions*) exec /chat "$length" ;;
  /v1/models*) status="200 OK"; body="{\"object\":\"list\",\"data\":[{\"id\":\"$SERVED_MODEL_NAME\",\"object\":\"model\"}]}" ;;
  *) status="404 Not Found"; body='{"error":"not found"}' ;;
esac
printf 'HTTP/1.0 %s\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s' "$status" "${#body}" "$body"
EOF
  # A streamed chat completion whose content echoes the request body as
  # it arrived, so tests can check the prompt byte for byte.
  ln -sf busybox "$root/bin/sed"
  cat >"$root/chat" <<'EOF'
#!/bin/sh
body=$(head -c "$1")
escaped=$(printf '%s' "$body" | sed 's/\\/\\\\/g; s/"/\\"/g')
reply() { printf 'HTTP/1.0 %s\r\nContent-Type: %s\r\nConnection: close\r\n\r\n' "$1" "$2"; }
chunk() { printf 'data: {"id":"chat-1","object":"chat.completion.chunk","choices":%s}\n\n' "$1"; }
case "${CHAT_MODE-}" in
  error)
    body='{"object":"error","message":"This model'"'"'s maximum context length is 8 tokens.","type":"BadRequestError","code":400}'
    printf 'HTTP/1.0 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s' "${#body}" "$body"
    exit 0 ;;
  plain) reply "500 Internal Server Error" text/plain; printf '\n  Internal Server Error\n'; exit 0 ;;
esac
reply "200 OK" text/event-stream
sleep "${CHAT_DELAY-0}"
chunk '[{"index":0,"delta":{"role":"assistant","content":""}}]'
chunk '[{"index":0,"delta":{"content":"Echo: "}}]'
[ "${CHAT_MODE-}" = broken ] && exit 0
chunk "[{\"index\":0,\"delta\":{\"content\":\"$escaped\"}}]"
chunk '[{"index":0,"delta":{},"finish_reason":"stop"}]'
printf 'data: {"id":"chat-1","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}}\n\n'
printf 'data: [DONE]\n\n'
EOF
  chmod 755 "$root/serve" "$root/answer" "$root/chat"
}
