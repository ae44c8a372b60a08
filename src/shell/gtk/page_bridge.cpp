#include "shell/gtk/page_bridge.h"

#include <nlohmann/json.hpp>

namespace vantrel::gtk {
namespace {

// The page side. The handler and JSON functions are taken before any page
// script runs, so a page can't intercept the secret by replacing them.
constexpr const char* kScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.vantrelShell;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify, parse = JSON.parse;
  const secret = __SECRET__;
  const call = (message) => {
    message.secret = secret;
    return post(stringify(message)).then((text) => {
      const answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };
  const invoke = (command, args) => {
    if (typeof command !== "string") return Promise.reject("command not found");
    let text;
    try { text = stringify(args === undefined ? {} : args); } catch (e) { return Promise.reject(String(e)); }
    return call({ command, args: text });
  };
  const listeners = new Map();
  let nextId = 1;
  const listen = (event, callback) =>
    invoke("shell:event.listen", { event }).then(() => {
      const id = nextId++;
      listeners.set(id, { event, callback });
      return () => {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke("shell:event.unlisten", { event }).catch(() => {});
      };
    });
  Object.defineProperty(window, "__vantrelShellEmit", {
    value: (event, payload) => {
      for (const l of Array.from(listeners.values())) {
        if (l.event === event) { try { l.callback({ event, payload }); } catch (e) { console.error(e); } }
      }
    },
  });
  Object.defineProperty(window, "vantrelShell", {
    value: Object.freeze({
      label: __LABEL__,
      invoke,
      listen,
      window: Object.freeze({
        startDragging: () => invoke("shell:window.start_dragging"),
        hide: () => invoke("shell:window.hide"),
      }),
    }),
  });
})();
)JS";

// Watches the widget's root element: its size (the bar form is as tall as
// its content) and its class (the form).
constexpr const char* kLayoutScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.vantrelLayout;
  const post = handler.postMessage.bind(handler);
  let last = -1, widget = null;
  const report = () => {
    const pill = widget && widget.isConnected && widget.classList.contains("mode-pill");
    const height = pill ? Math.ceil(widget.getBoundingClientRect().height) : 0;
    if (height !== last) { last = height; post(height); }
  };
  const sizes = new ResizeObserver(report);
  const forms = new MutationObserver(report);
  new MutationObserver(() => {
    const found = document.querySelector(".widget");
    if (!found || found === widget) return;
    if (widget) sizes.unobserve(widget);
    widget = found;
    sizes.observe(widget);
    forms.disconnect();
    forms.observe(widget, { attributes: true, attributeFilter: ["class"] });
    report();
  }).observe(document, { childList: true, subtree: true });
})();
)JS";

// The widget's way to hand its looping motions to the shell:
// draw(name, motion) with the description of shell/widget_motion.h,
// draw(name, null) to take it away.
constexpr const char* kMotionScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.vantrelMotion;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  Object.defineProperty(window, "vantrelWidgetMotion", {
    value: Object.freeze({
      draw: (name, motion) => post(stringify({ name, motion: motion === undefined ? null : motion })),
    }),
  });
})();
)JS";

// The widget's repaint watcher: a change outside the page's opaque parts
// asks for one fresh paint once the page has been still for a moment (no
// further change, no transition or animation running; one that never ends
// is waited for only so long).
constexpr const char* kRepaintScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.vantrelRepaint;
  const post = handler.postMessage.bind(handler);
  const QUIET_MS = 120, LONGEST_WAIT_MS = 2000;
  let timer = 0, waited = 0;
  const running = () => document.getAnimations().some((a) => a.playState === "running");
  const settle = () => {
    timer = 0;
    waited += QUIET_MS;
    if (waited < LONGEST_WAIT_MS && running()) {
      timer = setTimeout(settle, QUIET_MS);
      return;
    }
    waited = 0;
    post(0);
  };
  const changed = () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(settle, QUIET_MS);
  };
  // Whether what `element` holds lies in an opaque part.
  const holds_opaque = (element) => !!element?.closest?.("[data-shell-opaque]");
  // What the page changes and puts back before it draws again (reading a
  // style) changes nothing; an empty class or style is none.
  const undone = (r) => {
    if (r.type !== "attributes") return r.target.data === r.oldValue;
    const now = r.target.getAttribute(r.attributeName);
    return now === r.oldValue || (!now && !r.oldValue && (r.attributeName === "class" || r.attributeName === "style"));
  };
  new MutationObserver((records) => {
    // A new size is painted afresh anyway; the page's answers to it (its
    // motions described again for their new place, made while the resize
    // is dispatched) are no change of its own. What comes in a later task,
    // however soon, is: it is painted after that fresh paint.
    if (window.event?.type === "resize") return;
    const first = new Map();
    for (const r of records) {
      if (r.type === "childList") {
        if (!holds_opaque(r.target)) return changed();
        continue;
      }
      const key = r.type === "attributes" ? r.attributeName : "#text";
      let seen = first.get(r.target);
      if (!seen) first.set(r.target, (seen = new Set()));
      if (seen.has(key)) continue;
      seen.add(key);
      if (!holds_opaque(r.target.parentElement) && !undone(r)) return changed();
    }
  }).observe(document, {
    childList: true, subtree: true, characterData: true, characterDataOldValue: true,
    // The attributes that change how the page looks (a status stamp does not).
    attributes: true, attributeOldValue: true,
    attributeFilter: ["class", "style", "hidden", "src", "disabled", "data-theme"],
  });
  // The width the page has now, told once the page has been painted at it
  // (a frame after the one the resize is dispatched in, whose paint has
  // gone to the program by then): a fresh paint goes back once it is there.
  // A page busy in its answer to the resize is waited for.
  window.addEventListener("resize", () => {
    const width = innerWidth;
    requestAnimationFrame(() => requestAnimationFrame(() => post(width)));
  }, true);
  for (const type of ["transitionend", "transitioncancel", "animationend", "animationcancel"])
    window.addEventListener(type, changed, true);
})();
)JS";

void replace(std::string& text, const std::string& what, const std::string& with) {
  text.replace(text.find(what), what.size(), with);
}

}  // namespace

std::string bridge_script(const std::string& label, const std::string& secret) {
  std::string script = kScript;
  replace(script, "__SECRET__", nlohmann::json(secret).dump());
  replace(script, "__LABEL__", nlohmann::json(label).dump());
  return script;
}

std::string widget_layout_script() { return kLayoutScript; }

std::string widget_motion_script() { return kMotionScript; }

std::string widget_repaint_script() { return kRepaintScript; }

std::optional<BridgeCall> read_bridge_call(const std::string& message, const std::string& secret) {
  const nlohmann::json m = nlohmann::json::parse(message, nullptr, false);
  if (!m.is_object()) return std::nullopt;
  const auto s = m.find("secret"), c = m.find("command"), a = m.find("args");
  if (s == m.end() || !s->is_string() || s->get<std::string>() != secret) return std::nullopt;
  if (c == m.end() || !c->is_string() || a == m.end() || !a->is_string()) return std::nullopt;
  BridgeCall call;
  std::string command = c->get<std::string>();
  if (command.rfind("shell:", 0) == 0) {
    call.shell_operation = true;
    command.erase(0, 6);
  }
  call.name = std::move(command);
  call.args_json = a->get<std::string>();
  return call;
}

// Both keep the order of the command's keys: the status and the settings
// reach the page in the order they were written.
std::string bridge_answer(bool ok, const std::string& json) {
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(json, nullptr, false);
  if (value.is_discarded()) value = json;  // not JSON: hand it over as text
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["ok"] = ok;
  answer[ok ? "value" : "error"] = std::move(value);
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string bridge_emit_script(const std::string& event, const std::string& payload_json) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  const auto dump = [](const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  return std::string("window.") + kBridgeEmit + " && window." + kBridgeEmit + "(" + dump(event) + ", " +
         dump(payload) + ");";
}

}  // namespace vantrel::gtk
