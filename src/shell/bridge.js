// The page's only way to the native side, injected before any page script.
// Every call becomes one message to the "vantorel" handler; the native side
// answers with the JSON value or an error whose message is the text to show.
// Promises reject with that text as a plain string, never an Error object.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.vantorel;
  if (!handler) return;

  const textOf = (error) =>
    error && typeof error.message === 'string' ? error.message : String(error);

  const post = (message) =>
    new Promise((resolve) => resolve(handler.postMessage(message)))
      .catch((error) => { throw textOf(error); });

  // Streams are named here: a prefix of this document's own, so a stream
  // still running from a page that was reloaded is never confused with one
  // of this page.
  const streamPrefix = `s${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}`;
  let streamCount = 0;

  // Reads the stream's event batches until the one that ends it; an
  // exception in onEvent is reported and does not stop the reading.
  const follow = async (first, callId, onEvent) => {
    let batch = await first;
    for (;;) {
      for (const event of batch.events) {
        try {
          if (onEvent) onEvent(event);
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
      if (batch.done) {
        if ('error' in batch) throw batch.error;
        return batch.ok;
      }
      batch = await post({ kind: 'events', callId });
    }
  };

  const bridge = Object.freeze({
    invoke(command, args) {
      return post({ kind: 'invoke', command, args: args === undefined ? {} : args });
    },
    // { done, cancel }: onEvent gets each event in order, done is the
    // promise of the final reply, cancel() asks cancel_call for this call.
    stream(command, args, onEvent) {
      streamCount += 1;
      const callId = `${streamPrefix}-${streamCount}`;
      const first = post({ kind: 'stream', command, args: args === undefined ? {} : args, callId });
      return Object.freeze({
        done: follow(first, callId, onEvent),
        cancel: () => post({ kind: 'invoke', command: 'cancel_call', args: { callId } }),
      });
    },
    openFile(options) {
      return post({ kind: 'openFile', options: options === undefined ? null : options });
    },
    saveFile(options) {
      return post({ kind: 'saveFile', options: options === undefined ? null : options });
    },
    // { text, view }: shown by the desktop only while the window lacks the
    // focus; resolves to { shown }. A click brings the window forward and
    // fires a "vantorel-show-view" event whose detail is the view.
    notify(options) {
      return post({ kind: 'notify', options: options === undefined ? null : options });
    },
  });

  Object.defineProperty(window, 'vantorel', {
    value: bridge, enumerable: false, configurable: false, writable: false,
  });
})();
