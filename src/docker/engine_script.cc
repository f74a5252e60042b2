/*
 * Writes shell text that suits either engine. inspect_each_present leaves @ENGINE@ in its result,
 * so that text must still pass through for_engine, which fills each placeholder by replace_all.
 */
#include "docker/engine_script.h"

namespace vantorel {

std::string inspect_each_present(std::string_view arguments, std::string_view ids) {
  const std::string inspect = "@ENGINE@ inspect " + std::string(arguments) + " ";
  // The batch is held in vt_batch and printed only on success; otherwise the loop would print the
  // same records twice.
  return "{ vt_batch=$(" + inspect + std::string(ids) + ") && printf '%s\\n' \"$vt_batch\"; } || " +
         "{ vt_none=1; for vt_id in " + std::string(ids) + "; do " + inspect +
         "\"$vt_id\" 2>/dev/null && vt_none=0; done; [ \"$vt_none\" = 0 ]; }";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop would never end.
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string for_engine(std::string_view script, ContainerEngine engine) {
  const bool podman = engine == ContainerEngine::podman;
  std::string text(script);
  replace_all(text, "@ENGINE@", engine_program(engine));
  replace_all(text, "@NAME@", podman ? "/{{.Name}}" : "{{.Name}}");
  replace_all(text, "@STARTED_AT@",
              podman ? "{{.State.StartedAt.UTC.Format \"2006-01-02T15:04:05.999999999Z07:00\"}}"
                     : "{{.State.StartedAt}}");
  return text;
}

}  // namespace vantorel
