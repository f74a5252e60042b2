// The call bridge's native end inside the window.
//
// Receives what the page posts to the "vantorel" message handler, checks its
// shape, hands command calls to the dispatcher, file requests to the file
// dialogs and notifications to the notifier, and settles each page promise
// exactly once.
//
// Thread rules: everything runs on the main (GTK) thread. Dispatcher replies
// of pool commands arrive on pool threads; they are carried to the main
// context before anything of WebKit is touched, and dropped if the bridge is
// gone by then. Calls that arrive before start_answering() wait, in arrival
// order, and are handled when it is called.
//
// Streams: the page starts a streaming call with a name of its own and then
// reads its events in batches, each read answered once something is there;
// the last batch carries the final reply. A stream's events and its final
// reply travel to the main thread through one queue, so they reach the page
// in the order the command sent them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>
#include <unordered_map>
#include <utility>

#include <webkit2/webkit2.h>

#include "lib/core.h"
#include "shell/bridge_message.h"
#include "shell/desktop_notifier.h"
#include "shell/file_dialog.h"
#include "shell/save_dialog.h"

namespace vantorel::shell {

inline constexpr const char* kBridgeHandlerName = "vantorel";

/// Routes page calls to native code and their results back to the page.
class Bridge {
 public:
  /// Registers the message handler on `content`; the bridge must outlive
  /// every view that uses `content`.
  Bridge(WebKitUserContentManager* content, FileOpenDialog& dialog, FileSaveDialog& save_dialog,
         DesktopNotifier& notifier);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  /// Begins answering calls, the waiting ones first. Called once, after
  /// the setup step; `core` must outlive the bridge's use of it.
  void start_answering(Core& core);

 private:
  /// A page promise still to be settled.
  class PendingReply {
   public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context);
    PendingReply(PendingReply&& other) noexcept;
    PendingReply& operator=(PendingReply&&) = delete;
    ~PendingReply();
    void settle(const Outcome& outcome);

   private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);
  void handle(std::uint64_t id, BridgeRequest request);
  void start_stream(std::uint64_t id, StreamRequest request);
  void read_stream(std::uint64_t id, const std::string& call_id);
  void stream_event(const std::string& call_id, Json event);
  void stream_ended(const std::string& call_id, Outcome outcome);
  void answer_stream_read(const std::string& call_id);
  void settle(std::uint64_t id, const Outcome& outcome);
  ReplyFn reply_for(std::uint64_t id);

  WebKitUserContentManager* content_;
  gulong handler_ = 0;
  FileOpenDialog& dialog_;
  FileSaveDialog& save_dialog_;
  DesktopNotifier& notifier_;
  Core* core_ = nullptr;
  const std::thread::id main_thread_;
  /// Points at this bridge until it is destroyed; replies check it.
  std::shared_ptr<Bridge*> alive_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, PendingReply> pending_;
  std::deque<std::pair<std::uint64_t, BridgeRequest>> waiting_for_setup_;

  /// A stream the page has started and not read to its end.
  struct OpenStream {
    std::vector<Json> events;
    std::optional<Outcome> final;
    std::optional<std::uint64_t> read;  ///< the page's read waiting for them
  };
  std::unordered_map<std::string, OpenStream> streams_;
  /// Carries stream deliveries from pool threads to the main thread in order.
  class Mailbox;
  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace vantorel::shell
