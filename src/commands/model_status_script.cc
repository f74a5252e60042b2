#include "commands/model_status_script.h"

#include "util/shell_quote.h"

namespace vantorel {

// The middle is the container listing's own record, so the parser reads the
// candidates by the listing's rule; the state fields lead and the /model
// source trails, where a "|" inside a command cannot shift them.
const std::string_view kModelStatusRecordTemplate =
    "{{.State.Status}}|{{.State.StartedAt}}|{{.State.ExitCode}}|"
    "{{.Name}}|{{.State.Running}}|{{.Config.Image}}|"
    "{{range $p, $c := .HostConfig.PortBindings}}{{range $c}}{{.HostPort}},{{end}}{{end}}|"
    "{{range .Mounts}}{{.Source}}>{{.Destination}};{{end}}|{{json .Config.Cmd}}|"
    "{{range .Mounts}}{{if eq .Destination \"/model\"}}{{.Source}}{{end}}{{end}}";

namespace {

// Standard error joins standard output from the start, so an engine's
// complaint lands before its marker and nothing lands after the log.
constexpr std::string_view kHead = R"SH(exec 2>&1
command -v docker >/dev/null 2>&1 || { echo "__NO_DOCKER__"; exit 3; }
)SH";

// The filter keeps the inspect to the containers that can serve a folder
// at all. The pick repeats start_model's choice (running first, then byte
// order of the name) so that the probe and the log concern that one
// container; the parser checks that both sides chose the same. wget comes
// before curl because it starts in half the time. A probe that plainly
// lists the folder's name means ready, and a ready container's log is not
// read. The log comes last and is closed by a marker, because a log may
// print anything.
constexpr std::string_view kBody = R"SH(
ids=$(docker ps -aq --filter volume=/model) || { echo "__DOCKER_FAILED__"; exit 4; }
records=
if [ -n "$ids" ]; then
  records=$(docker inspect --format "R|$t" $ids) || { echo "__DOCKER_FAILED__"; exit 4; }
fi
echo "__MODEL_STATUS__"
echo "now $(date +%s)"
pick=
if [ -n "$records" ]; then
  printf '%s\n' "$records"
  pick=$(printf '%s\n' "$records" | while IFS='|' read -r tag st at ec n r img p rest; do
      s=${rest##*|}
      while [ "${s%/}" != "$s" ]; do s=${s%/}; done
      [ "$tag" = R ] && [ -n "$s" ] && [ "${s##*/}" = "$m" ] || continue
      if [ "$r" = true ]; then k=0; else k=1; fi
      printf '%s|%s|%s|%s|%s\n' "$k" "${n#/}" "$r" "$st" "${p%%,*}"
    done)
  case $pick in
    *"
"*) pick=$(printf '%s\n' "$pick" | LC_ALL=C sort -t '|' -k1,1 -k2,2 | head -n 1) ;;
  esac
fi
if [ -z "$pick" ]; then
  echo "pick -"
else
  IFS='|' read -r k n r st p <<EOF
$pick
EOF
  printf 'pick %s\n' "$n"
  log=yes
  [ "$st" = created ] && log=
  if [ "$r" = true ]; then
    u="http://127.0.0.1:$p/v1/models"
    case $p in
      ''|*[!0-9]*) echo "probe-no-port" ;;
      *) c=
         if command -v wget >/dev/null 2>&1; then c=wget; elif command -v curl >/dev/null 2>&1; then c=curl; fi
         case $c in
           wget) a=$(wget -q -t 1 -T 3 -O - "$u" 2>/dev/null | tr '\r\n' '  ') ;;
           curl) a=$(curl -s --max-time 3 "$u" 2>/dev/null | tr '\r\n' '  ') ;;
         esac
         if [ -z "$c" ]; then
           echo "probe-no-client"
           log=
         else
           printf 'probe %s\n' "$a"
           case $a in *"\"id\":\"$m\""*) log= ;; esac
         fi ;;
    esac
  fi
  if [ -n "$log" ]; then
    echo "__LOG__"
    docker logs --tail 40 "$n" 2>&1 | tail -c 65536
    echo
    echo "__END_LOG__"
  else
    echo "no-log"
  fi
fi)SH";

}  // namespace

std::string model_status_script(std::string_view model) {
  return std::string(kHead) + "m=" + shell_quote(model) + "\nt=" + shell_quote(kModelStatusRecordTemplate) +
         std::string(kBody);
}

}  // namespace vantorel
