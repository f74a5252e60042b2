#include "docker/engine_script.h"

namespace vantorel {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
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
