#include "framework/gtk/bridge_script.hpp"

namespace device_manager::framework {

std::string bridge_script(const std::string& token) {
    return R"JS((function () {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.korva;
  if (!channel || window.__KORVA__) return;
  const token = ")JS" + token + R"JS(";
  const marker = "\u001ekorva-json\u001e";
  const listeners = new Map();
  // Answers come as JSON text: a value handed across keeps no member order.
  const post = (kind, name, args) =>
    channel.postMessage({ token, kind, name, args: args === undefined ? {} : args }).then((text) => JSON.parse(text));
  const hub = {
    // A rejection that carries a JSON value reaches the page as that value.
    invoke: (name, args) => post("command", name, args).catch((e) => {
      const text = typeof e === "string" ? e : e && e.message;
      if (typeof text === "string" && text.startsWith(marker)) throw JSON.parse(text.slice(marker.length));
      throw e;
    }),
    call: (op, args) => post("facility", op, args),
    event: Object.freeze({
      async listen(event, callback) {
        await post("facility", "event.listen", { event });
        let set = listeners.get(event);
        if (!set) listeners.set(event, (set = new Set()));
        set.add(callback);
        return () => set.delete(callback);
      },
      emit: (event, payload) => post("facility", "event.emit", { event, payload }),
      emitTo: (target, event, payload) => post("facility", "event.emit_to", { target, event, payload }),
    }),
  };
  Object.defineProperty(window, "__KORVA__", { value: Object.freeze(hub) });
  Object.defineProperty(window, "__KORVA_DISPATCH__", {
    value(event, text) {
      const set = listeners.get(event);
      if (!set) return;
      const payload = JSON.parse(text);
      for (const callback of [...set]) {
        try { callback(payload); } catch (e) { console.error(e); }
      }
    },
  });
})();)JS";
}

}  // namespace device_manager::framework
