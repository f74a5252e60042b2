#include "models/model_status_script.h"

#include "docker/engine_script.h"
#include "docker/inspect_template.h"
#include "docker/script_markers.h"
#include "models/api_key.h"
#include "models/model_rules.h"
#include "models/serving_choice.h"
#include "util/shell_quote.h"

namespace vantorel {

// The middle is the container listing's own record, so the parser reads the
// candidates by the listing's rule; the state fields lead and the /model
// source trails, where a "|" inside a command cannot shift them.
const std::string kModelStatusRecordTemplate =
    "{{.State.Status}}|@STARTED_AT@|{{.State.ExitCode}}|" + std::string(kInspectRecordTemplate) +
    "|{{range .Mounts}}{{if eq .Destination \"/model\"}}{{.Source}}{{end}}{{end}}";

namespace {

// Standard error joins standard output from the start, so an engine's
// complaint lands before its marker and nothing lands after the log.
constexpr std::string_view kHead = R"SH(exec 2>&1
command -v @ENGINE@ >/dev/null 2>&1 || { @NO_ENGINE@; exit 3; }
)SH";

// Sets probe to the line telling what the pick's API answers, when the
// pick runs. wget comes before curl because it starts in half the time.
// Neither may take a proxy from the server's login environment: the
// request is for the server itself. "-Y off" is the one form both GNU and
// BusyBox wget understand.
constexpr std::string_view kProbe = R"SH(
probe_pick() {
  probe=
  [ "$r" = true ] || return 0
  case $p in ''|*[!0-9]*) probe=probe-no-port; return 0 ;; esac
  u="http://127.0.0.1:$p/v1/models"
  if [ -f "$kf" ]; then
    # A model with a key answers only a request that carries it; curl
    # takes the header from its standard input, so no command line holds it.
    if command -v curl >/dev/null 2>&1; then
      probe="probe $(@BEARER@ | curl -q -s -K - --noproxy '*' --max-time 3 "$u" 2>/dev/null | tr '\r\n' '  ')"
    else
      probe=probe-no-client
    fi
  elif command -v wget >/dev/null 2>&1; then
    probe="probe $(wget -q -Y off -t 1 -T 3 -O - "$u" 2>/dev/null | tr '\r\n' '  ')"
  elif command -v curl >/dev/null 2>&1; then
    probe="probe $(curl -s --noproxy '*' --max-time 3 "$u" 2>/dev/null | tr '\r\n' '  ')"
  else
    probe=probe-no-client
  fi
}
)SH";

// A poll is mostly the engine's CLI starting up, and listing then
// inspecting would start it twice in a row. So while the listing runs, the
// container that start_model names first ($b) is inspected and probed;
// when the listing shows no other container that may serve the folder,
// that reading is the answer. The listing keeps every container that may
// serve the folder (EngineForms); the records then decide. A probe answer
// that plainly lists the folder's name means ready, and a ready
// container's log is not read. The log comes last and is closed by a
// marker, because a log may print anything.
constexpr std::string_view kMain = R"SH(
{
  @LISTING@
  echo "__LISTED__ $?"
  echo "__NOW__ $(date +%s)"
} | {
  spec=$(@ENGINE@ inspect --type container --format "{{.Id}} R|$t" "$b" </dev/null 2>/dev/null)
  records=${spec#* }
  pick
  probe_pick </dev/null
  ids= listed= now=
  while IFS= read -r l; do
    case $l in
      "__LISTED__ "*) listed=${l#* } ;;
      "__NOW__ "*) now=${l#* } ;;
      *) @KEEP@ ;;
    esac
  done
  [ "$listed" = 0 ] || { @ENGINE_FAILED@; exit 4; }
  if [ -z "$ids" ]; then
    records= n=
  elif [ "$ids" != " ${spec%% *}" ]; then
    seen="$n|$r|$p" seen_probe=$probe
    records=$(@INSPECT_IDS@) || { @ENGINE_FAILED@; exit 4; }
    pick
    if [ "$n|$r|$p" = "$seen" ]; then probe=$seen_probe; else probe_pick; fi
  fi
  @STATUS_SECTION@
  echo "now $now"
  [ -z "$records" ] || printf '%s\n' "$records"
  if [ -z "$n" ]; then
    echo "pick -"
    exit 0
  fi
  printf 'pick %s\n' "$n"
  [ -z "$probe" ] || printf '%s\n' "$probe"
  log=yes
  [ "$st" = created ] && log=
  case $probe in probe-no-client|"probe "*"\"id\":\"$m\""*) log= ;; esac
  if [ -n "$log" ]; then
    @LOG_START@
    @ENGINE@ logs --tail 400 "$n" 2>&1 | tail -c 262144
    echo
    @LOG_END@
  else
    echo "no-log"
  fi
})SH";

// What differs between the engines beyond the placeholders of
// engine_script.h: how the listing shows a container's mounts. Docker's filter finds the containers with a
// mount at /model and its listing shows their sources; a container is kept
// when a source names the folder or a volume is shown by its name rather
// than its path. Podman filters on sources only and shows destinations, so
// every container with a mount at /model is kept.
struct EngineForms {
  std::string_view listing;
  std::string_view keep;
};

constexpr EngineForms kDockerForms{
    "docker ps -a --filter volume=/model --no-trunc --format '{{.ID}}|{{.Mounts}}'",
    R"SH(case ",${l#*|}" in *"$m"*|*,[!/]*) ids="$ids ${l%%|*}" ;; esac)SH"};

constexpr EngineForms kPodmanForms{
    "podman ps -a --no-trunc --format '{{.ID}}|{{range .Mounts}} {{.}}{{end}} '",
    R"SH(case "${l#*|}" in *" /model "*) ids="$ids ${l%%|*}" ;; esac)SH"};

}  // namespace

std::string model_status_record_template(ContainerEngine engine) {
  return for_engine(kModelStatusRecordTemplate, engine);
}

std::string model_status_script(std::string_view model, ContainerEngine engine) {
  const EngineForms& forms = engine == ContainerEngine::podman ? kPodmanForms : kDockerForms;
  // The engine's pieces go in before the folder name, which may hold anything.
  auto filled = [&](std::string text) {
    replace_all(text, "@LISTING@", forms.listing);
    replace_all(text, "@KEEP@", forms.keep);
    replace_all(text, "@INSPECT_IDS@", inspect_each_present("--type container --format \"R|$t\"", "$ids"));
    replace_all(text, "@NO_ENGINE@", marker_echo(kNoEngineMarker));
    replace_all(text, "@ENGINE_FAILED@", marker_echo(kEngineFailedMarker));
    replace_all(text, "@STATUS_SECTION@", marker_echo(kModelStatusMarker));
    replace_all(text, "@LOG_START@", marker_echo(kLogStartMarker));
    replace_all(text, "@LOG_END@", marker_echo(kLogEndMarker));
    return for_engine(text, engine);
  };
  std::string probe(kProbe);
  replace_all(probe, "@BEARER@", bearer_config_script_of("\"$kf\""));
  return filled(std::string(kHead)) + "m=" + shell_quote(model) + "\nb=" + shell_quote(container_base_name(model)) +
         "\nkf=" + api_key_file_word(model) +
         "\nt=" + shell_quote(model_status_record_template(engine)) +
         serving_choice_shell() + filled(probe + std::string(kMain));
}

}  // namespace vantorel
