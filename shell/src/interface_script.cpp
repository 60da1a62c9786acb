/*
 * Builds the JavaScript injected into pages. It joins a fixed core, one `group(...)` call per
 * granted command group, and a tail. The core defines invoke, listen, emit, emitTo and dispatch
 * over `window.__TEVO_IPC__` and returns early when `__TEVO__` already exists, so a second run
 * does nothing. Each group call adds a frozen object whose functions invoke
 * "plugin:<group>|<command>", the form `is_granted` accepts. The tail installs `__TEVO__` and
 * `__TEVO_DISPATCH__` as non-writable, non-configurable window properties.
 */
#include "tevo/shell/interface_script.hpp"

#include "tevo/shell/grants.hpp"

namespace tevo::shell {
namespace {

// The bridge primitive window.__TEVO_IPC__(command, argsJson, callback) is
// defined by the web-process extension in every frame; the extension tells
// the shell which frame called. The callback receives (ok, text): the
// answer's JSON on success, the error text otherwise.
constexpr const char* kCore = R"JS((function () {
  'use strict';
  if (window.__TEVO__) return;
  const ipc = window.__TEVO_IPC__;
  const listeners = new Map();
  let nextListener = 1;

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      if (typeof ipc !== 'function') {
        reject('The native bridge is not available in this frame');
        return;
      }
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e));
        return;
      }
      ipc(String(command), text === undefined ? '{}' : text, function (ok, answer) {
        if (!ok) {
          reject(answer);
          return;
        }
        try {
          resolve(JSON.parse(answer));
        } catch (e) {
          reject(String(e));
        }
      });
    });
  }

  function unlisten(event, id) {
    if (!listeners.delete(id)) return Promise.resolve();
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function listen(event, handler) {
    const id = nextListener++;
    // Known before the shell answers, so no event sent in between is lost.
    listeners.set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function () { return unlisten(event, id); };
    }, function (error) {
      listeners.delete(id);
      throw error;
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  function emitTo(label, event, payload) {
    return invoke('plugin:event|emit_to',
                  { target: label, event: event, payload: payload === undefined ? null : payload });
  }

  // The shell delivers an event to the listeners it knows for this page.
  function dispatch(ids, message) {
    for (const id of ids) {
      const handler = listeners.get(id);
      if (!handler) continue;
      try {
        handler(message);
      } catch (e) {
        console.error(e);
      }
    }
  }

  const api = { invoke: invoke, listen: listen, emit: emit, emitTo: emitTo };
  function group(name, commands) {
    const g = {};
    for (const c of commands) {
      g[c] = function (args) { return invoke('plugin:' + name + '|' + c, args); };
    }
    api[name] = Object.freeze(g);
  }
)JS";

// The tail closes the function opened in `kCore`, so core, groups and tail must be joined in this
// order to form a valid script.
constexpr const char* kTail = R"JS(
  Object.defineProperty(window, '__TEVO_DISPATCH__', { value: dispatch, writable: false, configurable: false });
  Object.defineProperty(window, '__TEVO__', { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";

}  // namespace

// For group "resources" this adds "  group('resources', ['close']);". The names are pasted as they
// stand between single quotes.
std::string interface_script() {
    std::string s = kCore;
    for (const auto& g : granted_groups()) {
        s += "  group('";
        s += g.name;
        s += "', [";
        // Puts ", " between names and never before the first.
        bool first = true;
        for (auto c : g.commands) {
            if (!first) s += ", ";
            first = false;
            s += '\'';
            s += c;
            s += '\'';
        }
        s += "]);\n";
    }
    s += kTail;
    return s;
}

}  // namespace tevo::shell
