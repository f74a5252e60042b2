/*
 * Turns the JSON text of a page message into a typed request or a sentence saying why it is
 * refused. read_bridge_message() parses the text and picks a reader by its kind; each reader
 * checks field types before taking values, because reading a field as the wrong type would throw.
 * Invoke and stream calls share one envelope check, and streams and event reads share the call id
 * check. Nothing is kept between messages.
 */
#include "shell/bridge_message.h"

#include "lib/call_envelope.h"

namespace vantorel::shell {

namespace {

constexpr const char* kDefaultDialogTitle = "Open File";
constexpr const char* kDefaultSaveTitle = "Save File";

// The same envelope check as the headless tool's.
std::variant<BridgeRequest, std::string> read_invoke(const Json& message) {
  auto read = read_call_envelope(message);
  if (auto* refusal = std::get_if<std::string>(&read)) return std::move(*refusal);
  auto& call = std::get<CallEnvelope>(read);
  return BridgeRequest{InvokeRequest{std::move(call.command), std::move(call.args)}};
}

// The page names each stream it starts; the name is any non-empty text.
std::variant<std::string, std::string> read_call_id(const Json& message) {
  auto id = message.find("callId");
  if (id == message.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    // Both alternatives are strings, so the index tells them apart: 0 holds the id, 1 the refusal.
    // Callers must test index(), not the type.
    return std::variant<std::string, std::string>(std::in_place_index<1>, "A stream needs a call id.");
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, id->get<std::string>());
}

std::variant<BridgeRequest, std::string> read_stream(const Json& message) {
  auto id = read_call_id(message);
  // The id is checked before the envelope, so a message with both faults reports the missing id.
  if (id.index() == 1) return std::get<1>(std::move(id));
  auto read = read_call_envelope(message);
  if (auto* refusal = std::get_if<std::string>(&read)) return std::move(*refusal);
  auto& call = std::get<CallEnvelope>(read);
  return BridgeRequest{StreamRequest{std::move(call.command), std::move(call.args), std::get<0>(std::move(id))}};
}

std::variant<BridgeRequest, std::string> read_events(const Json& message) {
  auto id = read_call_id(message);
  if (id.index() == 1) return std::get<1>(std::move(id));
  return BridgeRequest{EventsRequest{std::get<0>(std::move(id))}};
}

// The page may only ever pick one file; a request for more or for a folder
// is a fault in the page and is refused rather than quietly narrowed.
std::variant<BridgeRequest, std::string> read_open_file(const Json& message) {
  auto options = message.find("options");
  if (options == message.end() || options->is_null()) {
    return BridgeRequest{OpenFileRequest{kDefaultDialogTitle}};
  }
  if (!options->is_object()) return std::string("The file dialog options must be an object.");
  // Absent, null and false count as off; anything else counts as on, so even "multiple": 0 is
  // refused.
  auto flag = [&](const char* key) {
    auto it = options->find(key);
    return it != options->end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>());
  };
  if (flag("multiple")) return std::string("The file dialog chooses one file only.");
  if (flag("directory")) return std::string("The file dialog chooses files, not folders.");
  OpenFileRequest request{kDefaultDialogTitle};
  auto title = options->find("title");
  if (title != options->end() && !title->is_null()) {
    if (!title->is_string()) return std::string("The file dialog title must be a text.");
    // An empty title keeps the default.
    if (!title->get_ref<const std::string&>().empty()) request.title = title->get<std::string>();
  }
  return BridgeRequest{std::move(request)};
}

// The suggested name is only a file name: the user picks the folder.
std::variant<BridgeRequest, std::string> read_save_file(const Json& message) {
  auto options = message.find("options");
  if (options == message.end() || !options->is_object()) {
    return std::string("The save dialog needs options with the text to save.");
  }
  SaveFileRequest request{kDefaultSaveTitle, "", ""};
  // Fails only on a value of the wrong type; an absent or null field leaves the output as it was.
  auto text_field = [&](const char* key, std::string& out) -> bool {
    auto it = options->find(key);
    if (it == options->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string title;
  if (!text_field("title", title)) return std::string("The save dialog title must be a text.");
  // Read into a separate string first, so that an empty title does not wipe out the default.
  if (!title.empty()) request.title = std::move(title);
  if (!text_field("suggestedName", request.suggested_name)) {
    return std::string("The suggested file name must be a text.");
  }
  // Keeps what follows the last slash: in "logs/web.log" it is at position 4, so the name becomes
  // "web.log". A name ending in a slash becomes empty.
  if (request.suggested_name.find('/') != std::string::npos) {
    request.suggested_name = request.suggested_name.substr(request.suggested_name.rfind('/') + 1);
  }
  auto text = options->find("text");
  // Unlike the title and the name, the text is required, though it may be empty.
  if (text == options->end() || !text->is_string()) return std::string("The text to save must be a text.");
  // Counts bytes, not characters, and is checked before the text is copied into the request.
  if (text->get_ref<const std::string&>().size() > kMaxSavedText) {
    return std::string("The text is too large to save: at most 64 MiB can be saved at once.");
  }
  request.text = text->get<std::string>();
  return BridgeRequest{std::move(request)};
}

// The view is handed back to the page when the notification is clicked, so
// it is held to the form of a view name.
bool is_view_name(const std::string& view) {
  // One to 32 characters, starting with a lowercase ASCII letter and continuing with such letters
  // or hyphens: "web-log" passes, "-log" and "log2" do not.
  if (view.empty() || view.size() > 32 || view[0] < 'a' || view[0] > 'z') return false;
  for (char c : view) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

std::variant<BridgeRequest, std::string> read_notify(const Json& message) {
  auto options = message.find("options");
  if (options == message.end() || !options->is_object()) {
    return std::string("A notification needs options with its text and view.");
  }
  auto text = options->find("text");
  if (text == options->end() || !text->is_string() || text->get_ref<const std::string&>().empty()) {
    return std::string("The notification text must be a text.");
  }
  // The limit is in bytes of UTF-8, so an é uses up two.
  if (text->get_ref<const std::string&>().size() > kMaxNotificationText) {
    return std::string("The notification text is too long.");
  }
  auto view = options->find("view");
  // The order matters: the type is tested before the value is read as a string.
  if (view == options->end() || !view->is_string() || !is_view_name(view->get<std::string>())) {
    return std::string("The notification must name a view.");
  }
  return BridgeRequest{NotifyRequest{text->get<std::string>(), view->get<std::string>()}};
}

}  // namespace

std::variant<BridgeRequest, std::string> read_bridge_message(std::string_view json_text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object, so it
  // gets the same refusal as a bare number or array.
  Json message = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::string("The bridge received a message that is not an object.");
  auto kind = message.find("kind");
  // A missing kind, one that is not a string and an unknown name all fall through to the last
  // refusal.
  if (kind != message.end() && kind->is_string()) {
    const auto& name = kind->get_ref<const std::string&>();
    if (name == "invoke") return read_invoke(message);
    if (name == "openFile") return read_open_file(message);
    if (name == "saveFile") return read_save_file(message);
    if (name == "notify") return read_notify(message);
    if (name == "stream") return read_stream(message);
    if (name == "events") return read_events(message);
  }
  return std::string("The bridge offers only command calls, the file dialogs and notifications.");
}

}  // namespace vantorel::shell
