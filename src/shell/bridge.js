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

  const bridge = Object.freeze({
    invoke(command, args) {
      return post({ kind: 'invoke', command, args: args === undefined ? {} : args });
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
