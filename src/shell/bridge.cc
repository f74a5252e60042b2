/*
 * Turns messages posted by the page into native work and carries results back to the waiting
 * promises. receive() files each reply under a fresh id in pending_, and handle() routes the
 * request to a dialog, the notifier, the dispatcher or a stream; settle() later finds the reply by
 * that id. Pool threads touch none of this state: they queue closures for the main context, which
 * test the shared alive_ pointer before using the bridge. Requests are parked until
 * start_answering() supplies the core.
 */
#include "shell/bridge.h"

#include <deque>
#include <exception>
#include <mutex>
#include <string>

namespace vantorel::shell {

// Holds its own references because the answer may come long after the signal handler has returned;
// the context is needed then to build the value.
Bridge::PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(static_cast<JSCContext*>(g_object_ref(context))) {}

// Empties the source so that its destructor releases nothing; entries are moved into pending_ and
// out again in settle().
Bridge::PendingReply::PendingReply(PendingReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}

Bridge::PendingReply::~PendingReply() {
  if (reply_ != nullptr) webkit_script_message_reply_unref(reply_);
  if (context_ != nullptr) g_object_unref(context_);
}

// Must not be called on a moved-from object, whose reply is null. The value crosses into the page
// as JSON text parsed in the page's own context.
void Bridge::PendingReply::settle(const Outcome& outcome) {
  if (!outcome.ok()) {
    webkit_script_message_reply_return_error_message(reply_, outcome.error().c_str());
    return;
  }
  std::string text = to_compact_json(outcome.value());
  JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
  if (value == nullptr) {
    webkit_script_message_reply_return_error_message(reply_, "The reply could not be passed to the page.");
    return;
  }
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

/// Deliveries of streams, queued by pool threads and run on the main thread
/// in the order they were queued, by one idle source at a time.
class Bridge::Mailbox : public std::enable_shared_from_this<Bridge::Mailbox> {
 public:
  explicit Mailbox(std::shared_ptr<Bridge*> alive) : alive_(std::move(alive)) {}

  // Callable from a pool thread. Three posts made before the main loop gets round to draining
  // share one source and run in one drain, in queue order. The source holds a shared pointer to
  // the mailbox, so the mailbox survives the bridge while a drain is still due.
  void post(std::function<void(Bridge&)> delivery) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(delivery));
    if (scheduled_) return;
    scheduled_ = true;
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority; without this, replies would wait behind other
    // default-priority work.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          static_cast<Mailbox*>(data)->drain();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Mailbox>(shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<Mailbox>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }

 private:
  void drain() {
    std::deque<std::function<void(Bridge&)>> due;
    {
      // The queue is taken under the lock but run outside it, so a delivery or a pool thread can
      // post meanwhile. Clearing scheduled_ in the same step makes such a post attach a new source
      // instead of being stranded.
      std::lock_guard lock(mutex_);
      due.swap(queue_);
      scheduled_ = false;
    }
    for (auto& delivery : due) {
      // Tested before each delivery; what is left over once the bridge is gone is discarded.
      if (*alive_ != nullptr) delivery(**alive_);
    }
  }

  std::shared_ptr<Bridge*> alive_;
  std::mutex mutex_;
  std::deque<std::function<void(Bridge&)>> queue_;
  // True from attaching a source until its drain takes the queue; guarded by mutex_, as queue_ is.
  bool scheduled_ = false;
};

// Must run on the main thread, since the thread id stored here later decides which replies may
// touch WebKit directly.
Bridge::Bridge(WebKitUserContentManager* content, FileOpenDialog& dialog, FileSaveDialog& save_dialog,
               DesktopNotifier& notifier)
    : content_(static_cast<WebKitUserContentManager*>(g_object_ref(content))),
      dialog_(dialog),
      save_dialog_(save_dialog),
      notifier_(notifier),
      main_thread_(std::this_thread::get_id()),
      alive_(std::make_shared<Bridge*>(this)),
      mailbox_(std::make_shared<Mailbox>(alive_)) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandlerName,
                                                                         nullptr);
  // The detail after the colons limits the signal to messages for this handler name.
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  handler_ = g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);
}

// Clearing the shared pointer turns late replies and dialog answers into no-ops. The signal must
// be disconnected as well, because its handler holds a bare pointer to this bridge.
Bridge::~Bridge() {
  *alive_ = nullptr;
  g_signal_handler_disconnect(content_, handler_);
  webkit_user_content_manager_unregister_script_message_handler(content_, kBridgeHandlerName);
  g_object_unref(content_);
}

void Bridge::start_answering(Core& core) {
  // Set before the loop because handle() dispatches through it.
  core_ = &core;
  while (!waiting_for_setup_.empty()) {
    auto [id, request] = std::move(waiting_for_setup_.front());
    waiting_for_setup_.pop_front();
    handle(id, std::move(request));
  }
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) {
  // An exception must not unwind through the C frames of the signal emission.
  try {
    static_cast<Bridge*>(self)->receive(message, reply);
  } catch (const std::exception&) {
    // Not even recorded (out of memory): answer at once.
    webkit_script_message_reply_return_error_message(reply, "The call could not be handled.");
  }
  return TRUE;
}

void Bridge::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  std::uint64_t id = next_id_++;
  // Recorded before the message is read, so that a later failure can be answered through settle()
  // by id.
  pending_.emplace(id, PendingReply(reply, jsc_value_get_context(message)));
  try {
    char* json = jsc_value_to_json(message, 0);
    auto read = read_bridge_message(json != nullptr ? json : "");
    g_free(json);
    if (auto* refusal = std::get_if<std::string>(&read)) {
      settle(id, Outcome::failure(*refusal));
      return;
    }
    BridgeRequest request = std::get<BridgeRequest>(std::move(read));
    if (core_ == nullptr) {
      waiting_for_setup_.emplace_back(id, std::move(request));
      return;
    }
    handle(id, std::move(request));
  } catch (const std::exception& error) {
    settle(id, Outcome::failure(std::string("The call could not be handled: ") + error.what()));
  }
}

void Bridge::handle(std::uint64_t id, BridgeRequest request) {
  // A dialog may answer after the bridge is gone, so the callback holds the shared pointer and the
  // id, not this. A choice without a path resolves to null rather than to an error.
  auto settle_choice = [alive = alive_, id](FileChoice choice) {
    if (*alive == nullptr) return;
    if (auto* failure = std::get_if<std::string>(&choice)) {
      (*alive)->settle(id, Outcome::failure(*failure));
      return;
    }
    const auto& path = std::get<std::optional<std::string>>(choice);
    (*alive)->settle(id, Outcome::success(path ? Json(*path) : Json(nullptr)));
  };
  if (auto* save = std::get_if<SaveFileRequest>(&request)) {
    save_dialog_.save(save->title, save->suggested_name, std::move(save->text), settle_choice);
    return;
  }
  if (auto* notice = std::get_if<NotifyRequest>(&request)) {
    // A notification that was not shown still counts as success; the page reads the flag.
    bool shown = notifier_.notify(notice->text, notice->view);
    settle(id, Outcome::success(Json{{"shown", shown}}));
    return;
  }
  if (auto* file = std::get_if<OpenFileRequest>(&request)) {
    dialog_.choose(file->title, settle_choice);
    return;
  }
  if (auto* stream = std::get_if<StreamRequest>(&request)) {
    start_stream(id, std::move(*stream));
    return;
  }
  if (auto* events = std::get_if<EventsRequest>(&request)) {
    read_stream(id, events->call_id);
    return;
  }
  // The other request kinds have returned above, so an invoke is what remains.
  auto& call = std::get<InvokeRequest>(request);
  try {
    core_->dispatch(call.command, call.args, reply_for(id));
  } catch (const std::exception& error) {
    // Only settles the call if the dispatcher had not replied already.
    settle(id, Outcome::failure("The command `" + call.command + "` failed: " + error.what()));
  }
}

void Bridge::start_stream(std::uint64_t id, StreamRequest request) {
  // Refused before streams_ is touched, so the stream already running under this name is not
  // disturbed.
  if (streams_.contains(request.call_id)) {
    settle(id, Outcome::failure("A call with this id is already running."));
    return;
  }
  const std::string call_id = request.call_id;
  // The starting call doubles as the first read: its promise is answered with the first batch, not
  // with an acknowledgement. It is entered before dispatch because a reply may arrive during
  // dispatch.
  streams_[call_id].read = id;
  CallOrigin origin{Json(call_id), [mailbox = mailbox_, call_id](Json event) {
                      mailbox->post([call_id, event = std::move(event)](Bridge& bridge) mutable {
                        bridge.stream_event(call_id, std::move(event));
                      });
                    }};
  // From a pool thread the final reply goes through the same mailbox as the events; sent another
  // way, it could overtake them and close the stream early.
  auto reply = [mailbox = mailbox_, alive = alive_, call_id, main_thread = main_thread_](Outcome outcome) {
    // A call refused before it ran replies on this thread, with no events.
    if (std::this_thread::get_id() == main_thread) {
      if (*alive != nullptr) (*alive)->stream_ended(call_id, std::move(outcome));
      return;
    }
    mailbox->post([call_id, outcome = std::move(outcome)](Bridge& bridge) mutable {
      bridge.stream_ended(call_id, std::move(outcome));
    });
  };
  try {
    core_->dispatch(std::move(origin), request.command, request.args, std::move(reply));
  } catch (const std::exception& error) {
    // Has no effect if the final reply is already recorded or the stream has been read to its end.
    stream_ended(call_id, Outcome::failure("The command `" + request.command + "` failed: " + error.what()));
  }
}

void Bridge::read_stream(std::uint64_t id, const std::string& call_id) {
  auto it = streams_.find(call_id);
  if (it == streams_.end()) {
    settle(id, Outcome::failure("No call with this id is running."));
    return;
  }
  // One read at a time: overwriting the stored id would leave the earlier promise unanswered.
  if (it->second.read) {
    settle(id, Outcome::failure("The events of this call are already being read."));
    return;
  }
  it->second.read = id;
  // Events gathered since the last batch are handed over at once; otherwise the read waits.
  answer_stream_read(call_id);
}

void Bridge::stream_event(const std::string& call_id, Json event) {
  auto it = streams_.find(call_id);
  // Events after the final reply are dropped.
  if (it == streams_.end() || it->second.final) return;
  it->second.events.push_back(std::move(event));
  answer_stream_read(call_id);
}

void Bridge::stream_ended(const std::string& call_id, Outcome outcome) {
  auto it = streams_.find(call_id);
  if (it == streams_.end() || it->second.final) return;
  it->second.final = std::move(outcome);
  answer_stream_read(call_id);
}

// Answers when a read is waiting and there is something to tell. Say the stream starts as id 7:
// event A settles 7 with [A] and done false. B and C then arrive with no read waiting and are
// kept, so a read with id 9 gets [B, C] at once. With the final reply in place, the batch says
// done and adds the result or the error.
void Bridge::answer_stream_read(const std::string& call_id) {
  auto it = streams_.find(call_id);
  if (it == streams_.end()) return;
  OpenStream& stream = it->second;
  if (!stream.read || (stream.events.empty() && !stream.final)) return;
  Json batch = Json::object();
  batch["events"] = Json::array();
  for (auto& event : stream.events) batch["events"].push_back(std::move(event));
  stream.events.clear();
  batch["done"] = stream.final.has_value();
  if (stream.final) {
    if (stream.final->ok()) {
      batch["ok"] = stream.final->value();
    } else {
      // A failed command is reported inside the batch; the read's own promise still succeeds.
      batch["error"] = stream.final->error();
    }
  }
  // The id is copied out first because erasing the stream ends the life of the reference. After
  // that the name is free for a new stream.
  const std::uint64_t read = *stream.read;
  stream.read.reset();
  if (stream.final) streams_.erase(it);
  settle(read, Outcome::success(std::move(batch)));
}

void Bridge::settle(std::uint64_t id, const Outcome& outcome) {
  auto it = pending_.find(id);
  // A second answer for the same id finds no entry and is ignored; this is what keeps each promise
  // to one answer.
  if (it == pending_.end()) return;
  PendingReply reply = std::move(it->second);
  pending_.erase(it);
  reply.settle(outcome);
}

// Inline commands reply on this thread before dispatch() returns; pool
// commands reply on a pool thread and are handed to the main context. An
// idle source is attached rather than g_main_context_invoke() used, because
// invoke would run the reply on the pool thread itself whenever the main
// loop is not running (during shutdown).
ReplyFn Bridge::reply_for(std::uint64_t id) {
  return [alive = alive_, id, main_thread = main_thread_](Outcome outcome) {
    if (std::this_thread::get_id() == main_thread) {
      if (*alive != nullptr) (*alive)->settle(id, outcome);
      return;
    }
    /// A pool reply on its way to the main context.
    struct Delivery {
      // A share of its own, so the test still works after the bridge is destroyed.
      std::shared_ptr<Bridge*> alive;
      std::uint64_t id;
      Outcome outcome;
    };
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The delivery is freed together with its source, whether or not the callback ever ran.
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* delivery = static_cast<Delivery*>(data);
          if (*delivery->alive != nullptr) (*delivery->alive)->settle(delivery->id, delivery->outcome);
          return G_SOURCE_REMOVE;
        },
        new Delivery{std::move(alive), id, std::move(outcome)},
        [](gpointer data) { delete static_cast<Delivery*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  };
}

}  // namespace vantorel::shell
